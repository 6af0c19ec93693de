/*
 * Checks the texts that errors and identifiers turn into, and the bit layout of generated session
 * ids. The message table uses two fixed identifiers, one parsed from text and one with counting
 * bytes, so each expected string can be written out in full. Generated ids differ from run to run,
 * so they are checked by their fields and a time window instead.
 */
#include "core/model/core_error.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace core_error_test {

SessionId example_session() {
  return {boost::uuids::string_generator()("01234567-89ab-7def-8123-456789abcdef")};
}

// Each byte equals its position, so a shortened text shows which bytes it was taken from.
VertexId counting_id() {
  VertexId id;
  for (int i = 0; i < 32; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Payloads of the same type get different values, such as "a" and "b", so that swapping them would
// change the text. Vertex ids appear in their short form of 16 digits, session ids in full.
TEST(CoreError, MessagesInsertPayloadsInOrder) {
  const std::pair<CoreError, std::string_view> cases[] = {
      {error::SessionNotFound{example_session()}, "session not found: 01234567-89ab-7def-8123-456789abcdef"},
      {error::VertexNotFound{counting_id()}, "vertex not found: 0001020304050607"},
      {error::ParentNotFound{counting_id()}, "parent vertex not found: 0001020304050607"},
      {error::Ipc{ipc_phase::HttpStatus{404}, "not found"}, "IPC error (http_404): not found"},
      {error::Ipc{ipc_phase::JsonRpcError{-32601}, "Method not found"},
       "IPC error (jsonrpc_-32601): Method not found"},
      {error::Ipc{ipc_phase::InvalidJson{}, "x"}, "IPC error (invalid_json): x"},
      {error::Timeout{0}, "operation timed out after 0 ms"},
      {error::Cancelled{}, "operation was cancelled"},
      {error::InvalidConfig{"port", "not a number"}, "invalid configuration value for 'port': not a number"},
      {error::SessionLimitExceeded{example_session(), "L", 7},
       "session 01234567-89ab-7def-8123-456789abcdef exceeded L: 7"},
      {error::SessionNotActive{example_session(), "Paused"},
       "session 01234567-89ab-7def-8123-456789abcdef is not active: Paused"},
      {error::HashMismatch{"a", "b"}, "vertex hash mismatch: expected a, got b"},
      {error::RootMismatch{"a", "b"}, "Merkle root mismatch: expected a, got b"},
      {error::SliceModeNotAllowed{"Copy", "transfer"}, "slice mode 'Copy' does not allow transfer"},
      {error::CapabilityProvider{"crypto:signing", "down"}, "capability provider error (crypto:signing): down"},
      {error::Internal{"vertex CBOR serialization: x"}, "internal error: vertex CBOR serialization: x"},
      {error::InvalidProof{"position 7 out of bounds (len: 3)"},
       "invalid Merkle proof: position 7 out of bounds (len: 3)"},
      {error::SliceExpired{"s-1"}, "slice has expired: s-1"},
      {error::MissingAttestation{"did:a"}, "missing required attestation from: did:a"},
      {error::StoreLimitExceeded{268435712, 268435456}, "store limit exceeded: 268435712 of 268435456 bytes"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

TEST(Identifiers, TextForms) {
  EXPECT_EQ(counting_id().short_hex(), "0001020304050607");
  EXPECT_EQ(counting_id().to_hex().size(), 64u);
  EXPECT_EQ(example_session().to_string(), "01234567-89ab-7def-8123-456789abcdef");
}

// The version is the high half of byte 6 and the variant the top two bits of byte 8. In
// 01234567-89ab-7def-8123-456789abcdef these bytes are 0x7d and 0x81, giving 7 and binary 10.
TEST(Identifiers, Version7UuidsCarryTimeVersionAndVariant) {
  // Read before the ids are generated, so it is a lower bound for their time.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const SessionId a = SessionId::generate();
  const SessionId b = SessionId::generate();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.uuid.data[6] >> 4, 7);
  EXPECT_EQ(a.uuid.data[8] >> 6, 0b10);
  std::uint64_t millis = 0;
  // Bytes 0 to 5 hold the milliseconds, most significant byte first.
  for (int i = 0; i < 6; ++i) millis = millis << 8 | a.uuid.data[i];
  EXPECT_GE(millis, before);
  // One minute of slack keeps a slow run from failing.
  EXPECT_LE(millis, before + 60'000);
}

}  // namespace core_error_test
}  // namespace dravolumen::core
