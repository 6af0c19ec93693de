/*
 * Checks the decisions taken from the first bytes of a UDS connection: the wire form to use,
 * whether the bytes are a signal, whether a second byte is needed to tell, and where an offer line
 * ends. The functions are given bytes and flags directly, so no socket is involved.
 */
#include "rpc/jsonrpc/uds_routing.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace {

TEST(UdsRouting, FirstBytesChooseTheWireForm) {
  // The row with two zero bytes passes its length, as a plain literal would end at the first zero
  // and give an empty string. A lone "P" is already enough for Negotiation.
  const struct {
    std::string bytes;
    bool after_signal;
    bool handshake;
    UdsRoute route;
  } cases[] = {
      {"{\"", false, false, UdsRoute::NewlineJsonRpc},
      {"[{", false, false, UdsRoute::NewlineJsonRpc},
      {"PR", false, false, UdsRoute::Negotiation},
      {"P", false, false, UdsRoute::Negotiation},
      {"he", false, false, UdsRoute::NewlineJsonRpc},
      {std::string("\0\0", 2), false, false, UdsRoute::NewlineJsonRpc},
      {"", false, false, UdsRoute::NewlineJsonRpc},
      // After the signal an offer is only a line like any other.
      {"PR", true, false, UdsRoute::NewlineJsonRpc},
      // A family id sends everything to the handshake, JSON and offers included.
      {"{\"", false, true, UdsRoute::Handshake},
      {"[{", false, true, UdsRoute::Handshake},
      {"PR", false, true, UdsRoute::Handshake},
      {"", true, true, UdsRoute::Handshake},
      {"", false, true, UdsRoute::Handshake},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_uds_connection(c.bytes, c.after_signal, c.handshake), c.route)
        << c.bytes << " signal=" << c.after_signal << " handshake=" << c.handshake;
  }
}

TEST(UdsRouting, SignalIsTwoBytesOpeningWithEcOrEd) {
  EXPECT_TRUE(starts_with_signal("\xED\x01"));
  EXPECT_TRUE(starts_with_signal("\xEC\xFF{"));
  EXPECT_FALSE(starts_with_signal("\xEC"));  // a lone byte followed by the end is no signal
  EXPECT_FALSE(starts_with_signal("\xEE\x01"));
  EXPECT_FALSE(starts_with_signal("\xFD\x01"));
  EXPECT_TRUE(routing_needs_second_byte("\xEC"));
  EXPECT_TRUE(routing_needs_second_byte("\xED"));
  EXPECT_FALSE(routing_needs_second_byte("{"));
  EXPECT_FALSE(routing_needs_second_byte("P"));
  // With two bytes at hand the question is settled, so no further byte is asked for.
  EXPECT_FALSE(routing_needs_second_byte("\xED\x01"));
}

TEST(UdsRouting, OfferLineEndsAtItsLineFeedWithinTheLimit) {
  const std::string long_line(kMaxOfferLineBytes - 1, 'P');
  // "PROTOCOLS: jsonrpc" has 18 characters and the line feed makes 19; the bytes after it are not
  // counted. Without a line feed the answer is nullopt, meaning read on, unless the flag says the
  // input has ended.
  EXPECT_EQ(offer_line_length("PROTOCOLS: jsonrpc\n{\"id\"", false), 19u);
  EXPECT_EQ(offer_line_length("PROTOCOLS: jsonrpc", false), std::nullopt);
  EXPECT_EQ(offer_line_length("PROTOCOLS: jsonrpc", true), 18u);
  // The line feed counts towards the limit, so this line just fits. One more 'P' in its place
  // fills the limit with no end in sight, and 0 reports the line as too long.
  EXPECT_EQ(offer_line_length(long_line + "\n", false), kMaxOfferLineBytes);
  EXPECT_EQ(offer_line_length(long_line + "P", false), 0u);
  EXPECT_EQ(offer_line_length(long_line + "P\n", false), 0u);
  EXPECT_EQ(offer_line_length(long_line + "P", true), 0u);
}

}  // namespace
}  // namespace dravolumen::rpc
