// libFuzzer target: arbitrary text through every reader of the family handshake's messages,
// both sides: the server's ClientHello, ChallengeResponse and client failure readers in both
// forms, the negotiation's params, and the client's ServerHello, failure and HandshakeComplete.
// A reader may refuse; it must not crash, leak or read out of bounds, and every refusal of the
// streaming readers names its position.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/clients/transport/zelq_client_messages.hpp"
#include "rpc/handshake/zelq_messages.hpp"
#include "rpc/handshake/zelq_phase3.hpp"

namespace {

template <class Read>
void zelq_messages_fuzz_check(const Read& read) {
  if (!read && read.error().find(" at line ") == std::string::npos && !read.error().starts_with("unknown variant") &&
      read.error() != "out of memory") {
    std::fprintf(stderr, "zelq_messages_fuzz: a refusal without its position: %s\n", read.error().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravolumen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zelq_messages_fuzz_check(rpc::read_zelq_client_hello_wire(text));
  zelq_messages_fuzz_check(rpc::read_zelq_client_hello(text));
  zelq_messages_fuzz_check(rpc::read_zelq_challenge_response_wire(text));
  zelq_messages_fuzz_check(rpc::read_zelq_challenge_response(text));
  zelq_messages_fuzz_check(rpc::read_zelq_handshake_error_wire(text));
  zelq_messages_fuzz_check(core::read_zelq_server_hello(text));
  zelq_messages_fuzz_check(core::read_zelq_handshake_error(text));
  zelq_messages_fuzz_check(core::read_zelq_handshake_complete(text));
  (void)rpc::read_negotiate_params(text);
  return 0;
}
