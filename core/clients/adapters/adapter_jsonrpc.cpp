/*
 * Writes the request text that both Unix-socket adapters send, and turns the text of an answer
 * into a result or an Ipc error. The writer reports no failure, since params that do not parse go
 * out as a string. The reader looks for a JSON fault first, then an error member, then a result.
 */
#include "core/clients/adapters/adapter_jsonrpc.hpp"

#include <iterator>

#include <fmt/format.h>

#include "core/codec/json.hpp"

namespace dravolumen::core {

std::string adapter_jsonrpc_request(std::string_view method, std::string_view args, std::optional<std::uint64_t> id) {
  // The members in ascending key order, as a sorted writer would put them, without building
  // a tree around the params.
  std::string out;
  // An estimate only: escaping may lengthen the text, and the string then grows.
  out.reserve(args.size() + method.size() + 64);
  out += '{';
  if (id) fmt::format_to(std::back_inserter(out), "\"id\":{},", *id);
  out += "\"jsonrpc\":\"2.0\",\"method\":";
  json::append_string(out, method);
  out += ",\"params\":";
  // For example, {"b":1,"a":2} goes out as {"a":2,"b":1}, while the bare word hi goes out as the
  // string "hi".
  if (auto params = json::parse(args, kAdapterParamsDepth)) {
    json::append(out, *params);
  } else {
    json::append_string(out, args);
  }
  out += '}';
  return out;
}

std::expected<std::string, CoreError> parse_jsonrpc_response(std::string_view body) {
  auto value = json::parse(body);
  if (!value) {
    return std::unexpected(
        CoreError{error::Ipc{ipc_phase::InvalidJson{}, fmt::format("parse failed: {}", value.error().text())}});
  }
  const boost::json::object* object = value->if_object();
  if (object != nullptr) {
    if (const boost::json::value* failure = object->if_contains("error")) {
      // These defaults stay when a field is absent or of another type: both {"error":"down"} and
      // {"error":null,"result":1} give -1 and "Unknown error".
      std::int64_t code = -1;
      std::string message = "Unknown error";
      if (const boost::json::object* details = failure->if_object()) {
        // An integer that fits int64 is always held as int64 (json.hpp).
        if (const boost::json::value* c = details->if_contains("code"); c && c->is_int64()) code = c->get_int64();
        if (const boost::json::value* m = details->if_contains("message"); m && m->is_string()) {
          message = std::string(m->get_string());
        }
      }
      return std::unexpected(CoreError{error::Ipc{ipc_phase::JsonRpcError{code}, std::move(message)}});
    }
    if (const boost::json::value* result = object->if_contains("result")) return json::serialize(*result);
  }
  // A top-level array or number ends here too, since object is null for it.
  return std::unexpected(CoreError{error::Ipc{ipc_phase::NoResult{}, "response missing 'result' field"}});
}

}  // namespace dravolumen::core
