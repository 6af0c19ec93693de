#pragma once

// A provider's family-handshake server as the service meets it in strict mode (JSON-line form):
// it reads the ClientHello line, answers a ServerHello with the script's challenge, reads the
// ChallengeResponse line, answers HandshakeComplete (or the script's failure object, then
// closes), then reads the request line and answers it. It checks nothing: the test reads what
// the client proved from the recorded bytes.

#include <string>

#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::fake_siblings {

struct FakeZelqScript {
  std::string challenge = std::string(16, '\x2a');  // the raw challenge bytes (sent as Base64)
  bool reject = false;  // answer the ChallengeResponse with the failure object and close
  std::string answer = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"recorded\":true}}\n";
};

inline constexpr std::string_view kFakeZelqRejection =
    "{\"error\":\"handshake_failed\",\"reason\":\"family_verification\"}\n";

// Serves one connection as above.
void serve_zelq_provider(Connection& connection, const FakeZelqScript& script);

// Base64 of `bytes` (standard alphabet, padded), as the handshake carries byte strings.
std::string fake_base64(std::string_view bytes);

}  // namespace dravolumen::fake_siblings
