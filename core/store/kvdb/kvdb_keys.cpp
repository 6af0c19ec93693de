/*
 * Lays out row keys by copying a session's UUID bytes, the separator and a vertex id's bytes to
 * fixed offsets, and reads id-set values back as consecutive 32-byte ids. decode_id_set runs
 * check_id_set before it reads; id_at and set_contains check nothing, so their callers must have
 * done so.
 */
#include "core/store/kvdb/kvdb_keys.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace dravolumen::core::kvdb {

SessionKey session_key(const SessionId& session) {
  SessionKey key;
  std::copy(session.uuid.begin(), session.uuid.end(), key.begin());
  return key;
}

SessionPrefix session_prefix(const SessionId& session) {
  SessionPrefix prefix;
  std::copy(session.uuid.begin(), session.uuid.end(), prefix.begin());
  prefix[kSessionKeySize] = kKeySeparator;
  return prefix;
}

SessionVertexKey session_vertex_key(const SessionId& session, const VertexId& id) {
  SessionVertexKey key;
  std::copy(session.uuid.begin(), session.uuid.end(), key.begin());
  key[kSessionKeySize] = kKeySeparator;
  // The id fills offsets 17 to 48, after the 16 UUID bytes and the separator.
  std::copy(id.bytes.begin(), id.bytes.end(), key.begin() + kSessionPrefixSize);
  return key;
}

bool has_prefix(ByteView key, const SessionPrefix& prefix) {
  // The size test must come first: std::equal reads 17 bytes of `key`, past the end of a bare
  // 16-byte session key.
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

VertexId id_at(ByteView value, std::size_t index) {
  VertexId id;
  // Index 2 copies bytes 64 to 95; the index is not checked against the value's size.
  std::memcpy(id.bytes.data(), value.data() + index * id.bytes.size(), id.bytes.size());
  return id;
}

bool set_contains(ByteView value, const VertexId& id) {
  // Steps by whole ids, so equal bytes straddling two neighbouring ids are no match.
  for (std::size_t offset = 0; offset + id.bytes.size() <= value.size(); offset += id.bytes.size()) {
    if (std::memcmp(value.data() + offset, id.bytes.data(), id.bytes.size()) == 0) return true;
  }
  return false;
}

std::expected<void, CoreError> check_id_set(ByteView value, std::string_view table) {
  // An empty value passes and stands for the empty set.
  if (value.size() % sizeof(Hash32) == 0) return {};
  return std::unexpected(
      CoreError{error::Storage{fmt::format("Corrupt id set in {} table: {} bytes", table, value.size())}});
}

std::expected<std::vector<VertexId>, CoreError> decode_id_set(ByteView value, std::string_view table) {
  if (auto checked = check_id_set(value, table); !checked) return std::unexpected(std::move(checked.error()));
  const std::size_t count = value.size() / sizeof(Hash32);
  std::vector<VertexId> ids;
  ids.reserve(count);
  // Fewer than two ids cannot repeat, so the hash set is skipped.
  if (count <= 1) {
    if (count == 1) ids.push_back(id_at(value, 0));
    return ids;
  }
  // This store never writes an id twice; a repeat can only come from another writer, and the
  // readers treat the value as a set.
  std::unordered_set<VertexId, VertexIdHash> seen;
  seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    VertexId id = id_at(value, i);
    // Stored ids A, B, A come out as A, B.
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

}  // namespace dravolumen::core::kvdb
