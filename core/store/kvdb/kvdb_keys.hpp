#pragma once

// Keys and values of the vertex database file. Every key starts with the session's 16 UUID
// bytes, so one session's rows sort together and its removal scans one range per table.
//
//   session key         16 bytes: the session UUID in its own byte order (text order)
//   session vertex key  49 bytes: session key, 0x3A (":"), the 32 raw bytes of a VertexId
//   session prefix      17 bytes: the first 17 bytes of every session vertex key of a session
//
// An id-set value (children, genesis, frontiers) is the 32-byte ids one after another, in
// insertion order, each once; a set of n ids is exactly 32 * n bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/model/core_error.hpp"
#include "core/model/ids.hpp"

namespace dravolumen::core::kvdb {

inline constexpr std::size_t kSessionKeySize = 16;
inline constexpr std::size_t kSessionPrefixSize = kSessionKeySize + 1;
inline constexpr std::size_t kSessionVertexKeySize = kSessionPrefixSize + 32;
inline constexpr std::uint8_t kKeySeparator = 0x3A;

using SessionKey = std::array<std::uint8_t, kSessionKeySize>;
using SessionPrefix = std::array<std::uint8_t, kSessionPrefixSize>;
using SessionVertexKey = std::array<std::uint8_t, kSessionVertexKeySize>;

SessionKey session_key(const SessionId& session);
SessionPrefix session_prefix(const SessionId& session);
SessionVertexKey session_vertex_key(const SessionId& session, const VertexId& id);

// Whether `key` begins with `prefix`.
bool has_prefix(ByteView key, const SessionPrefix& prefix);

// The id stored at `index` of a value whose size the caller has checked.
VertexId id_at(ByteView value, std::size_t index);

// Whether `id` is one of the ids of a checked value.
bool set_contains(ByteView value, const VertexId& id);

// Refuses a value whose length is not a multiple of 32: Storage "Corrupt id set in {table}
// table: {n} bytes". Such a value was not written by this store, and trimming it would hide
// the damage.
std::expected<void, CoreError> check_id_set(ByteView value, std::string_view table);

// The ids of a value in stored order, an id stored twice kept at its first place.
std::expected<std::vector<VertexId>, CoreError> decode_id_set(ByteView value, std::string_view table);

}  // namespace dravolumen::core::kvdb
