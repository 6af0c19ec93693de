/*
 * Turns the line a client may open with into a protocol and the text that answers it. The offer
 * line is split at its commas and each piece is looked up by name, which yields a list that may be
 * empty; the first entry, or JsonRpc without one, is the choice, and the reply names it. The
 * functions share no state.
 */
#include "rpc/jsonrpc/protocol_negotiation.hpp"

#include <fmt/format.h>

#include "core/config/env_config.hpp"

namespace dravolumen::rpc {

std::string_view protocol_name(ProtocolChoice choice) {
  return choice == ProtocolChoice::Binrpc ? "binrpc" : "jsonrpc";
}

std::optional<ProtocolChoice> protocol_from_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  std::string lowered{trimmed};
  // Only A to Z change, whatever the locale; the bytes of a multi-byte UTF-8 character pass
  // through untouched.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "jsonrpc") return ProtocolChoice::JsonRpc;
  if (lowered == "binrpc") return ProtocolChoice::Binrpc;
  return std::nullopt;
}

std::optional<std::vector<ProtocolChoice>> parse_protocols_offer(std::string_view line) {
  constexpr std::string_view kKeyword = "PROTOCOLS:";
  const std::string_view trimmed = core::trim_white_space(line);
  if (!trimmed.starts_with(kKeyword)) return std::nullopt;
  std::vector<ProtocolChoice> offered;
  std::string_view rest = trimmed.substr(kKeyword.size());
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the piece runs to the end, so the last name is read before the loop
    // ends. "PROTOCOLS: foo, BINRPC" gives [Binrpc]; "PROTOCOLS:" alone gives one empty piece,
    // hence an empty list and not nullopt.
    if (auto choice = protocol_from_name(rest.substr(0, comma))) offered.push_back(*choice);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return offered;
}

ProtocolChoice choose_protocol(const std::vector<ProtocolChoice>& offered) {
  return offered.empty() ? ProtocolChoice::JsonRpc : offered.front();
}

std::string protocol_reply_line(ProtocolChoice choice) { return fmt::format("PROTOCOL: {}\n", protocol_name(choice)); }

std::string protocol_names(const std::vector<ProtocolChoice>& choices) {
  std::string out = "[";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", protocol_name(choices[i]));
  }
  out += "]";
  return out;
}

}  // namespace dravolumen::rpc
