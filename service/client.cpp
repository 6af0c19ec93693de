/*
 * Makes one RPC call to a server over TCP and prints the answer as indented JSON. run_client
 * parses the address, connects, and picks by command both the call and the words that introduce
 * its failure. client_result_json flattens the call's two layers of failure into a JSON text or an
 * error text. The output stream is written only after the earlier steps have succeeded.
 */
#include "service/client.hpp"

#include <ostream>

#include <fmt/format.h>

#include "core/clients/socket_address.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_indent.hpp"
#include "core/records/forms/session_json.hpp"
#include "rpc/binrpc/dravolumen_rpc_client.hpp"

namespace dravolumen::service {
namespace {

// The names given here are the keys the user sees in the printed JSON, in this order.
std::string client_health_json(const rpc::HealthStatus& health) {
  std::string text;
  core::json::ObjectWriter writer{text};
  writer.field("healthy", health.healthy)
      .field("state", std::string_view(health.state))
      .field("active_sessions", health.active_sessions)
      .field("total_vertices", health.total_vertices)
      .field("uptime_seconds", health.uptime_seconds)
      .finish();
  return text;
}

std::string client_metrics_json(const core::ServiceMetrics& metrics) {
  std::string text;
  core::json::ObjectWriter writer{text};
  writer.field("sessions_created", metrics.sessions_created)
      .field("sessions_resolved", metrics.sessions_resolved)
      .field("vertices_appended", metrics.vertices_appended)
      .field("queries_executed", metrics.queries_executed)
      .field("slices_checked_out", metrics.slices_checked_out)
      .field("dehydrations_completed", metrics.dehydrations_completed)
      .finish();
  return text;
}

// The likely cause of a channel failure, named with the peer, after the framework's text: a peer
// that closes on the first frame or answers with bytes that are no frame is most often the
// JSON-RPC port beside the binary RPC one.
std::string client_channel_failure_text(rpc::RpcClientError error, const core::SocketAddress& address) {
  // The text goes through RpcError so that message() words it as a transport failure.
  const rpc::RpcError failure{rpc::RpcErrorKind::Transport, std::string(rpc::rpc_client_error_text(error))};
  switch (error) {
    case rpc::RpcClientError::Disconnected:
    case rpc::RpcClientError::ServerAborted:
      return fmt::format(
          "{} ({} is not answering as binary RPC: the server's binary RPC listens on its --port, JSON-RPC on the "
          "port after it)",
          failure.message(), address.text());
    case rpc::RpcClientError::DeadlineExceeded:
      return fmt::format("{} ({} accepted the connection but did not answer)", failure.message(), address.text());
    case rpc::RpcClientError::AlreadyShutdown:
    // These two say nothing about how the peer behaved, so they get the plain text and the
    // address.
    case rpc::RpcClientError::BufferFailed: break;
  }
  return fmt::format("{} ({})", failure.message(), address.text());
}

// The call's value as compact JSON, or the failure's text for the command's template.
template <class T, class Write>
std::expected<std::string, std::string> client_result_json(
    const std::expected<rpc::RpcResult<T>, rpc::RpcClientError>& result, const core::SocketAddress& address,
    Write write) {
  // The outer expected fails when the channel broke, so the text gets the likely cause and the
  // peer. The inner one carries an error that came back as the call's result, and its message is
  // passed on as it is.
  if (!result) return std::unexpected(client_channel_failure_text(result.error(), address));
  if (!*result) return std::unexpected(result->error().message());
  // Both layers hold a value by now, and the double dereference depends on the two tests above.
  return write(**result);
}

}  // namespace

std::expected<void, ServiceError> run_client(const std::string& address, ClientCommand command, std::ostream& out,
                                             std::chrono::milliseconds connect_timeout) {
  auto parsed = core::parse_socket_address(address);
  // A bad address ends here, before any connection is tried.
  if (!parsed) return std::unexpected(ServiceError::addr_parse(parsed.error()));
  auto client = rpc::DravoLumenRpcClient::connect(rpc::TcpAddress{parsed->ip, parsed->port}, connect_timeout);
  if (!client) {
    // The server opens TCP only when asked to, so a refusal most often means a server on its
    // Unix sockets alone.
    const rpc::RpcError error{rpc::RpcErrorKind::Connection, fmt::format("{}: {}", parsed->text(), client.error())};
    return std::unexpected(ServiceError::config(
        fmt::format("Failed to connect: {} (is a server listening there? `dravolumen server` listens on TCP only "
                    "with --port PORT or DRAVOLUMEN_PORT, binary RPC on PORT)",
                    error.message())));
  }
  const auto context = rpc::DravoLumenRpcClient::default_context();
  std::expected<std::string, std::string> json;
  // Each case sets the template that goes with its call; it is used only if that call fails.
  std::string_view failure;
  switch (command) {
    case ClientCommand::Health:
      failure = "Health check failed: {}";
      json = client_result_json(client->health(context), *parsed, client_health_json);
      break;
    case ClientCommand::ListSessions:
      failure = "List sessions failed: {}";
      json = client_result_json(client->list_sessions(context), *parsed, [](const std::vector<core::SessionInfo>& sessions) {
        return core::session_info_list_json_text(sessions);
      });
      break;
    case ClientCommand::Metrics:
      failure = "Metrics failed: {}";
      json = client_result_json(client->metrics(context), *parsed, client_metrics_json);
      break;
  }
  // fmt::runtime is needed because the format string is chosen at run time, so each template must
  // keep exactly one `{}` for the error text.
  if (!json) return std::unexpected(ServiceError::config(fmt::format(fmt::runtime(failure), json.error())));
  out << core::json::indent_json_text(*json) << "\n" << std::flush;
  return {};
}

}  // namespace dravolumen::service
