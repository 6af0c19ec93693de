#pragma once

// The explicit protocol offer a client of the Unix socket may open with:
//   client: "PROTOCOLS: binrpc, jsonrpc\n"   server: "PROTOCOL: binrpc\n"
// The client's order decides; names are trimmed and compared in ASCII lower case, and names
// not known are skipped. An offer without a known name chooses jsonrpc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravolumen::rpc {

enum class ProtocolChoice : std::uint8_t { Binrpc, JsonRpc };

// "binrpc", "jsonrpc".
std::string_view protocol_name(ProtocolChoice choice);

// Trimmed of Unicode white space, ASCII lower-cased: "jsonrpc" or "binrpc"; none otherwise.
std::optional<ProtocolChoice> protocol_from_name(std::string_view name);

// None unless `line` (valid UTF-8), trimmed of Unicode white space, begins with exactly
// "PROTOCOLS:"; else the known names of its comma-separated list in order, duplicates kept.
std::optional<std::vector<ProtocolChoice>> parse_protocols_offer(std::string_view line);

// The first offered protocol, JsonRpc for an empty list.
ProtocolChoice choose_protocol(const std::vector<ProtocolChoice>& offered);

// "PROTOCOL: {name}\n".
std::string protocol_reply_line(ProtocolChoice choice);

// The names as a list for the log: ["binrpc", "jsonrpc"].
std::string protocol_names(const std::vector<ProtocolChoice>& choices);

}  // namespace dravolumen::rpc
