#pragma once

// How a connection of the Unix JSON-RPC socket is served, decided from its first bytes.
//
//   - Two bytes of which the first is 0xEC or 0xED are a signal: both are consumed, nothing
//     is answered, and what follows is routed without an offer being possible.
//   - With a family id configured every connection (after a signal, with the bytes read) goes
//     to the family handshake, whatever its first byte: nothing is served unauthenticated.
//   - Otherwise a first byte "P" opens a protocol offer ("PROTOCOLS: …\n"), and everything
//     else ("{", "[", any byte, or nothing at all) is newline JSON-RPC with the bytes read in
//     front of its input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravolumen::rpc {

enum class UdsRoute : std::uint8_t { NewlineJsonRpc, Negotiation, Handshake };

// An offer line is at most this long, its line feed included.
inline constexpr std::size_t kMaxOfferLineBytes = 257;

// Whether `first_bytes` (two or more) open with the signal.
bool starts_with_signal(std::string_view first_bytes);

// Whether more bytes are needed before routing: only a lone 0xEC/0xED might be a signal.
bool routing_needs_second_byte(std::string_view first_bytes);

// The route for the bytes read so far (the signal already removed when `after_signal`).
UdsRoute route_uds_connection(std::string_view first_bytes, bool after_signal, bool handshake_required);

// Where an offer line collected so far ends: the length of the line with its line feed when
// one stands within the first kMaxOfferLineBytes bytes; the whole text when the stream ended
// (`at_end`) before a line feed; none while more bytes are needed. Zero means no offer can be
// made of it (kMaxOfferLineBytes bytes without a line feed).
std::optional<std::size_t> offer_line_length(std::string_view collected, bool at_end);

}  // namespace dravolumen::rpc
