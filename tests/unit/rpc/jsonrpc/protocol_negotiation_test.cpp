/*
 * Checks the line with which a client offers its protocols, from parsing to the choice, the reply
 * and the text for the log. A line that is no offer and an offer without a known name are kept
 * apart, as nullopt and as an empty list.
 */
#include "rpc/jsonrpc/protocol_negotiation.hpp"

#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace protocol_negotiation_test {

using enum ProtocolChoice;

TEST(ProtocolsOffer, ParsesTheClientsListInOrder) {
  struct Case { std::string_view line; std::optional<std::vector<ProtocolChoice>> offered; };
  // The prefix must be in upper case, while protocol names match in any case. Only a comma
  // separates names, so "binrpc;jsonrpc" is a single unknown name and is dropped. Repeats are
  // kept, and an empty name after a trailing comma adds nothing.
  const Case cases[] = {
      {"PROTOCOLS: binrpc, jsonrpc\n", std::vector{Binrpc, JsonRpc}},
      {"PROTOCOLS: jsonrpc,binrpc", std::vector{JsonRpc, Binrpc}},
      {"PROTOCOLS:binrpc", std::vector{Binrpc}},
      {"PROTOCOLS: JSONRPC", std::vector{JsonRpc}},
      {"PROTOCOLS: \tJsonrpc \t", std::vector{JsonRpc}},
      {"PROTOCOLS: x, binrpc", std::vector{Binrpc}},
      {"PROTOCOLS: x", std::vector<ProtocolChoice>{}},
      {"PROTOCOLS:", std::vector<ProtocolChoice>{}},
      {"PROTOCOLS: binrpc;jsonrpc", std::vector<ProtocolChoice>{}},
      {"PROTOCOLS: binrpc jsonrpc", std::vector<ProtocolChoice>{}},
      {"PROTOCOLS: jsonrpc,jsonrpc,", std::vector{JsonRpc, JsonRpc}},
      {"   PROTOCOLS: binrpc\r\n", std::vector{Binrpc}},
      {"Protocols: binrpc", std::nullopt},
      {"protocols: binrpc", std::nullopt},
      {"PROTOCOLS binrpc", std::nullopt},
      {"PROTOCOL", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_protocols_offer(c.line), c.offered) << c.line;
}

TEST(ProtocolsOffer, ChoiceReplyAndLogNames) {
  // An offer with no known name still gets an answer, JsonRpc.
  EXPECT_EQ(choose_protocol({}), JsonRpc);
  EXPECT_EQ(choose_protocol({Binrpc, JsonRpc}), Binrpc);
  EXPECT_EQ(protocol_reply_line(Binrpc), "PROTOCOL: binrpc\n");
  EXPECT_EQ(protocol_reply_line(JsonRpc), "PROTOCOL: jsonrpc\n");
  EXPECT_EQ(protocol_names({Binrpc, JsonRpc}), R"(["binrpc", "jsonrpc"])");
  EXPECT_EQ(protocol_names({JsonRpc, JsonRpc}), R"(["jsonrpc", "jsonrpc"])");
  EXPECT_EQ(protocol_names({}), "[]");
  EXPECT_EQ(protocol_from_name("  "), std::nullopt);
}

}  // namespace protocol_negotiation_test
}  // namespace dravolumen::rpc
