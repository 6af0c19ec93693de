/*
 * Classifies the opening bytes of a Unix socket connection with pure functions that read nothing
 * themselves, so the caller collects bytes and asks again.
 */
#include "rpc/jsonrpc/uds_routing.hpp"

#include <algorithm>

namespace dravolumen::rpc {
namespace {

// The mask drops the lowest bit, so 0xEC and 0xED both compare equal to 0xEC.
bool uds_routing_is_signal_byte(char c) { return (static_cast<unsigned char>(c) & 0xFE) == 0xEC; }

}  // namespace

bool starts_with_signal(std::string_view first_bytes) {
  return first_bytes.size() >= 2 && uds_routing_is_signal_byte(first_bytes[0]);
}

bool routing_needs_second_byte(std::string_view first_bytes) {
  return first_bytes.size() == 1 && uds_routing_is_signal_byte(first_bytes[0]);
}

UdsRoute route_uds_connection(std::string_view first_bytes, bool after_signal, bool handshake_required) {
  if (handshake_required) return UdsRoute::Handshake;
  if (!after_signal && !first_bytes.empty() && first_bytes.front() == 'P') return UdsRoute::Negotiation;
  return UdsRoute::NewlineJsonRpc;
}

std::optional<std::size_t> offer_line_length(std::string_view collected, bool at_end) {
  const std::string_view window = collected.substr(0, std::min(collected.size(), kMaxOfferLineBytes));
  if (const auto newline = window.find('\n'); newline != std::string_view::npos) return newline + 1;
  // This comes before the end-of-stream test, so an overlong text is rejected even when complete.
  // A line feed at index 256 gives 257; one at index 257 lies outside the window and gives 0.
  if (window.size() >= kMaxOfferLineBytes) return 0;
  if (at_end) return collected.size();
  return std::nullopt;
}

}  // namespace dravolumen::rpc
