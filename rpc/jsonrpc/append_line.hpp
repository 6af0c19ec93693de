#pragma once

// The request line most clients send most often, a single "dag.event.append", read straight
// from its bytes into the facade's request record, without a value tree. Only one shape is
// taken, the one this reader reads exactly as the general path (parse, envelope, token, params)
// would:
//   - one object, members "id", "jsonrpc", "method", "params" once each in any order, nothing
//     else; "jsonrpc" is "2.0", "method" is "dag.event.append", "id" an integer or a string;
//   - params an object of "session_id" (a UUID text parse_session_id reads), "event_type"
//     (any value the event kind reader accepts), and optionally "agent" and "payload_ref" (a
//     text or null), "parents" (null, or an array of 64-digit hex texts), "metadata" (null, or
//     an array of objects of exactly a "key" and a "value" text), each once;
//   - every text plain (json_cursor.hpp); an id text of at most kAppendLineIdBytes.
// Any other line — a batch, a bearer token, another member, a repeat, an escape, a byte-array
// id, a field that would be refused — is not taken, and the general path answers it.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "rpc/binrpc/binrpc_request.hpp"

namespace dravolumen::rpc {

// The longest text id taken: the answer of a line taken stays small (far below the answers
// the answer budget counts).
inline constexpr std::size_t kAppendLineIdBytes = 256;

struct AppendLine {
  // The id as read: the integer's digits (as the writer writes them) or the text's bytes
  // (which need no escape); `id()` is its value for an error answer's tree.
  std::string_view id_text;
  bool id_is_text = false;
  std::int64_t id_integer = 0;
  AppendEventRequest request;

  boost::json::value id() const;
};

// What a connection keeps from one line taken to the next: the agent its last line named, and
// the room of the metadata pairs its last line read. A client names the same agent line after
// line, and a Did is immutable with one text for all its copies, so a line naming it again
// takes a copy of it instead of a new text; and its lines carry about as many pairs each, so
// a line reads them into the array the last one had, handed back once its vertex was built
// (answer_append_line), instead of allocating one.
struct AppendLineMemory {
  std::optional<core::Did> agent;
  MetadataPairs metadata_room;  // empty; only its capacity counts
};

// The line read, or none when it is not of the shape above; `memory` is the connection's.
std::optional<AppendLine> read_append_line(std::string_view line, AppendLineMemory& memory);

}  // namespace dravolumen::rpc
