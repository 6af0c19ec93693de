/*
 * Turns a listener's bind error into one line of text the user can act on. The errno picks a
 * remedy from one switch per transport, and bind_failure_text joins place, message and remedy. An
 * empty remedy is the signal to add nothing.
 */
#include "service/bind_failure.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace dravolumen::service {
namespace {

std::string_view bind_failure_unix_way_out(int os_error) {
  switch (os_error) {
    case EADDRINUSE: return "stop that server, or pass --unix PATH to run a second one";
    case EEXIST: return "remove it, or pass --unix PATH";
    case ENAMETOOLONG: return "pass a shorter --unix PATH";
    case EINVAL: return "pass --unix PATH";
    default: return kUdsDirectoryWayOut;
  }
}

std::string_view bind_failure_tcp_way_out(BindTarget target, int os_error) {
  // The two TCP listeners differ only for EADDRINUSE, where a separate variable can move the
  // JSON-RPC port alone.
  const bool jsonrpc = target == BindTarget::JsonRpcTcp;
  switch (os_error) {
    case EADDRINUSE:
      return jsonrpc ? "another process holds the JSON-RPC port: set DRAVOLUMEN_JSONRPC_PORT to a free one, or pass "
                       "another --port (JSON-RPC takes the port after it; --port 0 lets the system pick both)"
                     : "another process holds the port: pass another --port, or --port 0 to let the system pick";
    case EACCES:
      // The range stops at 65534 because JSON-RPC takes the next port, and 65535 has none after
      // it.
      return "ports below 1024 need privileges: pass a --port from 1024 to 65534";
    case EADDRNOTAVAIL:
      return "the host is no address of this machine: pass --host 127.0.0.1 or another of its addresses";
    default: return {};
  }
}

}  // namespace

std::string bind_failure_text(BindTarget target, std::string_view where, const rpc::ListenError& error) {
  // A message that already names the place gets no prefix, so the path isn't printed twice.
  std::string text = error.message.find(where) != std::string::npos ? error.message
                                                                     : fmt::format("{}: {}", where, error.message);
  const std::string_view way_out = target == BindTarget::UnixSocket ? bind_failure_unix_way_out(error.os_error)
                                                                    : bind_failure_tcp_way_out(target, error.os_error);
  if (!way_out.empty()) fmt::format_to(std::back_inserter(text), "; {}", way_out);
  return text;
}

}  // namespace dravolumen::service
