#pragma once

// One JSON-RPC 2.0 message in, one response out. Every JSON-RPC transport ends here: it
// frames and parses the text and splits batches; this module reads the envelope, checks it,
// takes the bearer token out of the params, has it verified, calls the dispatcher and turns the
// dispatcher's result or error into the response. The transports write responses with
// append_jsonrpc_response, so members come out sorted by name at every level:
//   {"error":{"code":…,"data":…,"message":…},"id":…,"jsonrpc":"2.0"}
//   {"id":…,"jsonrpc":"2.0","result":…}

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/codec/json.hpp"
#include "rpc/jsonrpc/append_line.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/net/answer_budget.hpp"

namespace dravolumen::rpc {

class DravoLumenRpcServer;
class MethodDispatcher;

// The envelope members in reading order; a repeat of any of them in a message object fails the
// read. Bit i of a repeat mask stands for kEnvelopeMembers[i].
inline constexpr std::array<std::string_view, 4> kEnvelopeMembers = {"id", "jsonrpc", "method", "params"};

// What a connection (or HTTP router) hands to each of its messages.
struct JsonRpcScope {
  MethodDispatcher& dispatcher;
  const std::shared_ptr<DravoLumenRpcServer>& server;
  const MethodGate& gate;
  const CallerContext& caller;  // the connection's: its origin and peer are copied per request
};

// The request envelope as read. `id` is null when absent or null, else an int64 or a string.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  boost::json::value params;  // null when absent or null
  boost::json::value id;
};

// Reads the envelope from an object (members by name, `repeated` the repeat mask of its
// envelope members) or a four-element array (jsonrpc, method, params, id). Fails with the
// reader's text, e.g. "missing field `method`", "duplicate field `id`",
// "data did not match any variant of untagged enum JsonRpcId",
// "invalid type: integer `5`, expected struct JsonRpcRequest".
std::expected<JsonRpcRequest, std::string> read_jsonrpc_request(const boost::json::value& message,
                                                                std::uint32_t repeated);

// {"error":{"code","message"[,"data"]},"id","jsonrpc":"2.0"}; `id` null when there is none.
boost::json::value jsonrpc_error_response(boost::json::value id, std::int32_t code, std::string_view message,
                                          std::optional<std::string_view> data = std::nullopt);

// The -32700 "Parse error" answer: data is `ParseError::text()`, or the bare message when the
// failure has no position.
boost::json::value jsonrpc_parse_error_response(const core::json::ParseError& error);
std::string jsonrpc_parse_error_text(const core::json::ParseError& error);

// One response as a transport writes it: a value tree, or — for a result its pooled job
// already wrote as text (WrittenResult) — that text behind the envelope's members. Either way
// it is written as the same bytes core::json::append writes for the tree. A large answer is
// moved on, never copied, until its bytes go into the transport's buffer.
class JsonRpcResponse {
 public:
  JsonRpcResponse() = default;
  JsonRpcResponse(boost::json::value tree) : tree_(std::move(tree)) {}  // NOLINT: implicit, as a tree
  // {"id":{id},"jsonrpc":"2.0","result":{result}}
  static JsonRpcResponse with_written_result(boost::json::value id, std::string result);
  // Frees the tree or the text.
  JsonRpcResponse& operator=(std::nullptr_t) { return *this = JsonRpcResponse(); }

  // Appends the response's compact text to `out`; a tree that cannot be written throws as
  // core::json::append does (`out` may then hold part of it).
  void append_to(std::string& out) const;
  // The response's "id" (null when it has none).
  boost::json::value id() const;
  // The tree (null for a written result), for tests and the readers of error answers.
  const boost::json::value& tree() const { return tree_; }

 private:
  boost::json::value tree_;
  std::string head_;    // a written result: the members before it and "\"result\":"
  std::string result_;  // a written result: its text
};

// response.append_to(out).
void append_jsonrpc_response(std::string& out, const JsonRpcResponse& response);

// The "id" of a response (null when it has none), kept when its tree is freed.
boost::json::value jsonrpc_response_id(const boost::json::value& response);
boost::json::value jsonrpc_response_id(const JsonRpcResponse& response);

// The answer written in place of one of `bytes` that found no room in `budget` within
// `limit`: -32603 with answer_budget_refusal's text, logged at WARN "JSON-RPC answer refused".
boost::json::value jsonrpc_answer_refused(boost::json::value id, std::uint64_t bytes, const AnswerBudget& budget,
                                          std::chrono::milliseconds limit);

// -32600 "Batch request must not be empty", id null.
boost::json::value jsonrpc_empty_batch_response();

// The bytes a transport sets aside for the tree of one message: a request of up to about 1 KB
// of text is built there without an allocation; larger trees go on in blocks from the heap.
inline constexpr std::size_t kJsonRpcArenaBytes = 4096;

// Processes one message (a whole request, or one element of a batch) to its response. Never
// fails; every problem is an error response. The params reach the dispatcher moved, not
// copied, in the message's storage: the transports parse each text into a
// `boost::json::monotonic_resource` of their own frame, which outlives the processing, so the
// tree is never freed node by node. The response never uses that storage.
boost::asio::awaitable<JsonRpcResponse> process_jsonrpc_message(boost::json::value message,
                                                                   std::uint32_t repeated,
                                                                   const JsonRpcScope& scope);

// A line that is one "dag.event.append" of the plain shape read_append_line takes, answered
// without its tree when the dispatcher runs it at once: its answer is appended to `out` (the
// same bytes process_jsonrpc_message would give the parsed line; no "\n") and true is returned.
// False, with `out` and everything else untouched, for every other line, which the caller
// then serves as usual. `memory` is the connection's, kept from one line to the next.
bool answer_append_line(std::string_view line, const JsonRpcScope& scope, AppendLineMemory& memory, std::string& out);

// The repeat mask `watch` recorded for the whole text (element = RepeatedKeys::kWholeText) or
// for one element of a top-level array.
std::uint32_t repeated_envelope_members(const core::json::RepeatedKeyWatch& watch, std::size_t element);

}  // namespace dravolumen::rpc
