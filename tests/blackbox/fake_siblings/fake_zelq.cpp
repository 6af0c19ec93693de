/*
 * Plays the server side of the handshake on one connection as a strict alternation of line reads
 * and line writes, and gives up at the first one that fails.
 */
#include "blackbox/fake_siblings/fake_zelq.hpp"

#include <openssl/evp.h>

namespace dravolumen::fake_siblings {

std::string fake_base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // so 16 bytes need 4 * 6 + 1 = 25. Its return value leaves the NUL out, and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void serve_zelq_provider(Connection& connection, const FakeZelqScript& script) {
  if (!connection.read_line()) return;
  const std::string hello = "{\"version\":1,\"server_ephemeral_pub\":\"" + fake_base64(std::string(32, '\x11')) +
                            "\",\"challenge\":\"" + fake_base64(script.challenge) +
                            "\",\"session_id\":\"0123456789abcdef0123456789abcdef\"}\n";
  if (!connection.write(hello) || !connection.read_line()) return;
  if (script.reject) {
    connection.write(kFakeZelqRejection);
    connection.close();
    return;
  }
  if (!connection.write("{\"cipher\":\"chacha20_poly1305\",\"session_id\":\"0123456789abcdef0123456789abcdef\"}\n")) {
    return;
  }
  if (!connection.read_line()) return;
  connection.write(script.answer);
}

}  // namespace dravolumen::fake_siblings
