/*
 * Turns the handshake's cipher and error values into the fixed texts used on the wire and in
 * messages; the kind alone decides which of the error's other fields is read.
 */
#include "rpc/handshake/zelq_error.hpp"

#include <fmt/format.h>

namespace dravolumen::rpc {

std::string_view zelq_cipher_name(ZelqCipher cipher) {
  switch (cipher) {
    case ZelqCipher::ChaChaPoly: return "chacha20_poly1305";
    case ZelqCipher::HmacPlain: return "hmac_plain";
    case ZelqCipher::Null: return "null";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "null";
}

std::string ZelqError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("ZELQ I/O error: {}", detail);
    case Kind::VersionMismatch: return fmt::format("ZELQ version mismatch: expected 1, got {}", got);
    case Kind::FamilyVerification: return "ZELQ handshake failed: family verification";
    case Kind::Serialization: return fmt::format("ZELQ serialization error: {}", detail);
    case Kind::KeyDerivation: return fmt::format("ZELQ key derivation error: {}", detail);
  }
  return detail;
}

}  // namespace dravolumen::rpc
