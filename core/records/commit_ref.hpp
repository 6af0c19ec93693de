#pragma once

// Where permanent storage put a committed session: the spine, the entry's hash and its index.
// Kept in the session state Committed and in the dehydration status Completed.
//
// JSON value form: {"entry_hash": [32 numbers], "index": n, "spine_id": text}.
// The readers here read JSON text (a provider's "commit.session" result), not value trees, so
// that duplicate keys, trailing characters and array lengths are seen as written.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/value.hpp>

#include "core/base/bytes.hpp"
#include "core/model/ids.hpp"
#include "core/base/blake3_hash.hpp"
#include "core/base/reflect.hpp"
#include "core/codec/flat_record_reader.hpp"

namespace dravolumen::core {

struct CommitRef {
  static constexpr std::string_view kName = "CommitRef";

  std::string spine_id;
  Hash32 entry_hash{};
  std::uint64_t index = 0;

  static constexpr auto fields() {
    return std::tuple{reflect::field("spine_id", &CommitRef::spine_id),
                      reflect::field("entry_hash", &CommitRef::entry_hash),
                      reflect::field("index", &CommitRef::index)};
  }

  // The reference a dehydration makes when no permanent storage is reachable:
  // spine "local-{session id}", the session's Merkle root, index 0.
  static CommitRef local_only(const SessionId& session, const Hash32& merkle_root);

  friend bool operator==(const CommitRef&, const CommitRef&) = default;
};

// The result record of "commit.session".
struct CommitResponse {
  static constexpr std::string_view kName = "CommitResponse";
  CommitRef commit_ref;
  static constexpr auto fields() {
    return std::tuple{reflect::field("commit_ref", &CommitResponse::commit_ref)};
  }
  friend bool operator==(const CommitResponse&, const CommitResponse&) = default;
};

boost::json::value commit_ref_to_json(const CommitRef& ref);

// Why a JSON text is not a CommitRef / CommitResponse (the flat record reader's rules).
using CommitReadError = FlatReadError;

// The whole of `text` as one CommitRef (white space around it allowed).
std::expected<CommitRef, CommitReadError> read_commit_ref(std::string_view text);
// The whole of `text` as one CommitResponse; anything but white space after it is
// "trailing characters".
std::expected<CommitResponse, CommitReadError> read_commit_response(std::string_view text);

}  // namespace dravolumen::core
