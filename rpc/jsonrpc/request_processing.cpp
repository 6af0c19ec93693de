#include "rpc/jsonrpc/request_processing.hpp"

#include <fmt/format.h>

#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/codec/json_read_error.hpp"
#include "rpc/jsonrpc/append_line.hpp"
#include "rpc/jsonrpc/method_dispatcher.hpp"
#include "rpc/jsonrpc/params.hpp"
#include "rpc/jsonrpc/token_verifier.hpp"

namespace dravolumen::rpc {
namespace {

namespace bj = boost::json;

constexpr std::string_view kProcessingExpectedRequest = "struct JsonRpcRequest";
constexpr std::string_view kProcessingBadId = "data did not match any variant of untagged enum JsonRpcId";

// An id is an integer that fits int64 or a string; null (or absence) is no id.
std::expected<bj::value, std::string> processing_read_id(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return bj::value{};
    case bj::kind::int64:
    case bj::kind::string:
      return value;
    default:
      // uint64 only holds integers above the int64 range; doubles include 1.0.
      return std::unexpected(std::string{kProcessingBadId});
  }
}

}  // namespace

// Named, not anonymous: the coroutine frame of process_jsonrpc_message, an exported function,
// holds one.
namespace processing_detail {

// The envelope as read, its texts viewing the message's, which outlives it: the method's
// name, longer than a string keeps inline, is not copied per request.
struct EnvelopeView {
  std::string_view jsonrpc;
  std::string_view method;
  boost::json::value id;
};

}  // namespace processing_detail

namespace {

namespace bj = boost::json;
using processing_detail::EnvelopeView;

std::expected<std::string_view, std::string> processing_read_text(const bj::value& value) {
  if (const bj::string* text = value.if_string()) return std::string_view{text->data(), text->size()};
  return std::unexpected(core::invalid_type(core::describe_json_value(value), "a string").message);
}

std::expected<EnvelopeView, std::string> processing_read_object(const bj::object& object, std::uint32_t repeated) {
  EnvelopeView request;
  bool has_jsonrpc = false;
  bool has_method = false;
  const auto members = find_members(object, kEnvelopeMembers);
  // Members are read in the byte order of their names, so the first malformed one in that
  // order names the failure; a repeat fails at the place of its name.
  for (std::size_t i = 0; i < kEnvelopeMembers.size(); ++i) {
    if ((repeated & (std::uint32_t{1} << i)) != 0) {
      return std::unexpected(core::duplicate_field(kEnvelopeMembers[i]).message);
    }
    const bj::value* member = members[i];
    if (member == nullptr) continue;
    switch (i) {
      case 0: {
        auto id = processing_read_id(*member);
        if (!id) return std::unexpected(std::move(id.error()));
        request.id = std::move(*id);
        break;
      }
      case 1: {
        auto text = processing_read_text(*member);
        if (!text) return std::unexpected(std::move(text.error()));
        request.jsonrpc = *text;
        has_jsonrpc = true;
        break;
      }
      case 2: {
        auto text = processing_read_text(*member);
        if (!text) return std::unexpected(std::move(text.error()));
        request.method = *text;
        has_method = true;
        break;
      }
      default:
        break;  // params: taken by the caller, never refused
    }
  }
  if (!has_jsonrpc) return std::unexpected(core::missing_field("jsonrpc").message);
  if (!has_method) return std::unexpected(core::missing_field("method").message);
  return request;
}

std::expected<EnvelopeView, std::string> processing_read_array(const bj::array& array) {
  const auto too_short = [&] {
    return std::unexpected(core::invalid_length(array.size(), "struct JsonRpcRequest with 4 elements").message);
  };
  EnvelopeView request;
  if (array.size() < 1) return too_short();
  auto jsonrpc = processing_read_text(array[0]);
  if (!jsonrpc) return std::unexpected(std::move(jsonrpc.error()));
  request.jsonrpc = *jsonrpc;
  if (array.size() < 2) return too_short();
  auto method = processing_read_text(array[1]);
  if (!method) return std::unexpected(std::move(method.error()));
  request.method = *method;
  if (array.size() < 4) return too_short();
  auto id = processing_read_id(array[3]);
  if (!id) return std::unexpected(std::move(id.error()));
  request.id = std::move(*id);
  if (array.size() > 4) {
    return std::unexpected(core::invalid_length(array.size(), "fewer elements in array").message);
  }
  return request;
}

bj::value processing_handler_error_response(bj::value id, const HandlerError& error) {
  const std::string text = error.message();
  return std::visit(
      [&](const auto& e) -> bj::value {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, handler_error::InvalidParams>) {
          return jsonrpc_error_response(std::move(id), -32602, e.text, text);
        } else if constexpr (std::is_same_v<E, handler_error::MethodNotFound>) {
          return jsonrpc_error_response(std::move(id), -32601, fmt::format("Method not found: {}", e.method), text);
        } else if constexpr (std::is_same_v<E, handler_error::Rpc>) {
          return jsonrpc_error_response(std::move(id), -32603, e.error.message(), text);
        } else if constexpr (std::is_same_v<E, handler_error::NotReady>) {
          return jsonrpc_error_response(std::move(id), -32002, "not ready", text);
        } else {
          return jsonrpc_error_response(std::move(id), -32001, text, text);
        }
      },
      error.value);
}

// The envelope without its params, which no reading refuses.
std::expected<EnvelopeView, std::string> processing_read_envelope(const bj::value& message, std::uint32_t repeated) {
  if (const bj::object* object = message.if_object()) return processing_read_object(*object, repeated);
  if (const bj::array* array = message.if_array()) return processing_read_array(*array);
  return std::unexpected(core::invalid_type(core::describe_json_value(message), kProcessingExpectedRequest).message);
}

// The params of a message that read as an envelope (member "params" or the third element),
// none when absent.
const bj::value* processing_params(const bj::value& message) {
  if (const bj::object* object = message.if_object()) return object->if_contains("params");
  return &message.as_array()[2];
}

// The same params moved out, not copied: they keep the message's storage (its arena) on their
// way to the handler. Null when absent.
bj::value processing_take_params(bj::value& message) {
  bj::value* params = nullptr;
  if (bj::object* object = message.if_object()) {
    params = object->if_contains("params");
  } else {
    params = &message.as_array()[2];
  }
  if (params == nullptr) return bj::value(message.storage());
  return bj::value(std::move(*params));
}

}  // namespace

std::expected<JsonRpcRequest, std::string> read_jsonrpc_request(const bj::value& message, std::uint32_t repeated) {
  auto envelope = processing_read_envelope(message, repeated);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  JsonRpcRequest request{std::string(envelope->jsonrpc), std::string(envelope->method), nullptr,
                         std::move(envelope->id)};
  if (const bj::value* params = processing_params(message)) request.params = *params;
  return request;
}

bj::value jsonrpc_error_response(bj::value id, std::int32_t code, std::string_view message,
                                 std::optional<std::string_view> data) {
  bj::object error;
  error["code"] = code;
  error["message"] = message;
  if (data) error["data"] = *data;
  bj::object response;
  response["error"] = std::move(error);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

std::string jsonrpc_parse_error_text(const core::json::ParseError& error) {
  return error.line == 0 ? error.message : error.text();
}

bj::value jsonrpc_parse_error_response(const core::json::ParseError& error) {
  return jsonrpc_error_response(nullptr, -32700, "Parse error", jsonrpc_parse_error_text(error));
}

bj::value jsonrpc_response_id(const bj::value& response) {
  if (const bj::object* object = response.if_object()) {
    if (const bj::value* id = object->if_contains("id")) return *id;
  }
  return nullptr;
}

JsonRpcResponse JsonRpcResponse::with_written_result(bj::value id, std::string result) {
  JsonRpcResponse response;
  response.head_.reserve(48);
  response.head_.append("{\"id\":");
  core::json::append(response.head_, id);
  response.head_.append(",\"jsonrpc\":\"2.0\",\"result\":");
  response.result_ = std::move(result);
  response.tree_ = std::move(id);  // kept for id(); never written
  return response;
}

void JsonRpcResponse::append_to(std::string& out) const {
  if (head_.empty()) return core::json::append(out, tree_);
  out.reserve(out.size() + head_.size() + result_.size() + 1);
  out.append(head_);
  out.append(result_);
  out.push_back('}');
}

bj::value JsonRpcResponse::id() const { return head_.empty() ? jsonrpc_response_id(tree_) : tree_; }

void append_jsonrpc_response(std::string& out, const JsonRpcResponse& response) { response.append_to(out); }

bj::value jsonrpc_response_id(const JsonRpcResponse& response) { return response.id(); }

bj::value jsonrpc_answer_refused(bj::value id, std::uint64_t bytes, const AnswerBudget& budget,
                                 std::chrono::milliseconds limit) {
  const std::string refusal = answer_budget_refusal(bytes, budget.max_bytes(), limit);
  core::log::kJsonRpc.warn("JSON-RPC answer refused", {{"error", refusal}});
  return jsonrpc_error_response(std::move(id), -32603, refusal);
}

bj::value jsonrpc_empty_batch_response() {
  return jsonrpc_error_response(nullptr, -32600, "Batch request must not be empty");
}

std::uint32_t repeated_envelope_members(const core::json::RepeatedKeyWatch& watch, std::size_t element) {
  for (const core::json::RepeatedKeys& found : watch.found) {
    if (found.element == element) return found.keys;
  }
  return 0;
}

namespace {

// The connection's caller, before any token of the request is read.
CallerContext processing_connection_caller(const JsonRpcScope& scope) {
  CallerContext context;
  context.peer = scope.caller.peer;
  context.origin = scope.caller.origin;
  return context;
}

}  // namespace

bool answer_append_line(std::string_view line, const JsonRpcScope& scope, AppendLineMemory& memory, std::string& out) {
  std::optional<AppendLine> read = read_append_line(line, memory);
  if (!read) return false;
  // A line taken carries no token: the caller is the connection's, unverified.
  const CallerContext context = processing_connection_caller(scope);
  auto outcome = scope.dispatcher.append_at_once(read->request, scope.server, scope.gate, context);
  // The pairs were taken out of the request; their array goes back for the next line.
  memory.metadata_room = std::move(read->request.metadata);
  if (!outcome) return false;
  if (!*outcome) {
    core::json::append(out, processing_handler_error_response(read->id(), outcome->error()));
    return true;
  }
  // {"id":…,"jsonrpc":"2.0","result":"<64 hex digits>"}, as the tree of the result writes.
  constexpr std::string_view kOpen = "{\"id\":";
  constexpr std::string_view kAfterId = ",\"jsonrpc\":\"2.0\",\"result\":\"";
  constexpr std::string_view kClose = "\"}";
  out.append(kOpen);
  if (read->id_is_text) {
    core::json::append_string(out, read->id_text);
  } else {
    out.append(read->id_text);
  }
  out.append(kAfterId);
  core::append_hex(out, (*outcome)->bytes);
  out.append(kClose);
  return true;
}

boost::asio::awaitable<JsonRpcResponse> process_jsonrpc_message(bj::value message, std::uint32_t repeated,
                                                                const JsonRpcScope& scope) {
  auto read = processing_read_envelope(message, repeated);
  if (!read) co_return jsonrpc_error_response(nullptr, -32600, "Invalid Request", read.error());
  EnvelopeView& request = *read;
  bj::value params = processing_take_params(message);
  if (request.jsonrpc != "2.0") {
    co_return jsonrpc_error_response(std::move(request.id), -32600, "jsonrpc must be \"2.0\"");
  }
  if (request.id.is_null()) {
    co_return jsonrpc_error_response(nullptr, -32600, "id is required (notifications not supported)");
  }

  CallerContext context = processing_connection_caller(scope);
  context.bearer_token = bearer_token_from_params(params);
  // Every token is verified, also for exempt methods and unknown names: the answer of
  // "auth.check" depends on it.
  if (context.bearer_token && scope.gate.verifier() != nullptr) {
    TokenVerification verification = co_await scope.gate.verifier()->verify(*context.bearer_token);
    // Not a refusal: the token was never judged. "not ready" is what a caller of a service that
    // cannot serve yet (or any more) is told.
    if (verification.stopping) {
      co_return jsonrpc_error_response(std::move(request.id), -32002, "not ready", core::kServiceStoppingText);
    }
    context.claims = std::move(verification.claims);
    context.token_unchecked = verification.unchecked;
  }

  // A call that needs no wait (an append into memory) is answered here, without awaiting a
  // frame of the dispatcher's.
  MethodDispatcher::Begun begun =
      scope.dispatcher.begin_dispatch(request.method, std::move(params), scope.server, scope.gate, context);
  if (begun.index() == 1) {
    // Named values around the co_await: GCC 12 destroys temporaries of a co_await expression
    // twice.
    auto rest = std::move(std::get<1>(begun));
    HandlerResult awaited = co_await std::move(rest);
    begun.emplace<0>(std::move(awaited));
  }
  HandlerResult& outcome = std::get<0>(begun);
  if (!outcome) co_return processing_handler_error_response(std::move(request.id), outcome.error());
  if (auto* written = std::get_if<WrittenResult>(&*outcome)) {
    co_return JsonRpcResponse::with_written_result(std::move(request.id), std::move(written->text));
  }
  bj::object response(3);
  response.emplace("id", std::move(request.id));
  response.emplace("jsonrpc", "2.0");
  response.emplace("result", std::move(std::get<bj::value>(*outcome)));
  co_return bj::value(std::move(response));
}

}  // namespace dravolumen::rpc
