/*
 * Parses one reply line into a typed record. The exported functions only pick the record type; one
 * shared template does the reading.
 */
#include "core/clients/transport/zelq_client_messages.hpp"

#include "core/codec/flat_record_reader.hpp"

namespace dravolumen::core {
namespace {

template <class T>
std::expected<T, std::string> zelq_client_read(std::string_view text) {
  auto read = read_flat_record<T>(text);
  // Flattens the positioned error to plain text, which the handshake puts after a prefix such as
  // "parse ServerHello: ".
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace

std::expected<ZelqServerHello, std::string> read_zelq_server_hello(std::string_view text) {
  return zelq_client_read<ZelqServerHello>(text);
}

std::expected<ZelqHandshakeError, std::string> read_zelq_handshake_error(std::string_view text) {
  return zelq_client_read<ZelqHandshakeError>(text);
}

std::expected<ZelqHandshakeComplete, std::string> read_zelq_handshake_complete(std::string_view text) {
  return zelq_client_read<ZelqHandshakeComplete>(text);
}

}  // namespace dravolumen::core
