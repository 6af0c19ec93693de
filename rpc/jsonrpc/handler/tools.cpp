/*
 * Answers the identity and tool list straight from core and runs tool calls through a fixed table
 * of handler functions. A tool call goes through name lookup, then the gate, then argument
 * extraction, then the handler. Lookup comes first, so an unknown name is reported as not found
 * whatever the caller's rights.
 */
#include "rpc/jsonrpc/handler/tools.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "rpc/jsonrpc/handler/capabilities.hpp"
#include "rpc/jsonrpc/handler/dehydration.hpp"
#include "rpc/jsonrpc/handler/events.hpp"
#include "rpc/jsonrpc/handler/health.hpp"
#include "rpc/jsonrpc/handler/merkle.hpp"
#include "rpc/jsonrpc/handler/session.hpp"
#include "rpc/jsonrpc/self_description.hpp"
#include "rpc/method_table.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// Not every listed tool can be called: the batch, batch-dehydration and pipeline tools answer
// "tool not found", which callers rely on.
constexpr std::array<std::pair<std::string_view, HandlerFn>, 9> kCallableTools{{
    {"status", &handle_health_check},
    {"health.check", &handle_health_check},
    {"dag.session.create", &handle_session_create},
    {"dag.event.append", &handle_event_append},
    {"dag.merkle.root", &handle_merkle_root},
    {"dag.session.tree_hash", &handle_tree_hash},
    {"dag.dehydrate", &handle_dehydration_trigger},
    {"dag.dehydration.trigger", &handle_dehydration_trigger},
    {"capabilities.list", &handle_capabilities_list},
}};

}  // namespace

HandlerTask handle_identity_get(const HandlerContext&, bj::value) { co_return core::niche_self_description(); }

HandlerTask handle_tools_list(const HandlerContext&, bj::value) { co_return core::niche_tool_descriptors(); }

HandlerTask handle_tools_call(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto name = require_str_param(**object, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));
  // The canonical name serves both the table lookup and the gate check below, so an alias cannot
  // be looked up as one method and judged as another.
  const std::string_view tool = core::canonical_method_name(*name);
  HandlerFn handler = nullptr;
  for (const auto& [tool_name, fn] : kCallableTools) {
    // No early exit is needed: the names in the table are distinct, so at most one entry matches.
    if (tool_name == tool) handler = fn;
  }
  if (handler == nullptr) {
    co_return std::unexpected(HandlerError(handler_error::MethodNotFound{fmt::format("tool not found: {}", *name)}));
  }
  // The handler is called directly below, so the gate has to be asked here about the tool's own
  // method.
  if (auto refused = check_method_access(context.gate.mode(), tool, context.caller)) {
    co_return std::unexpected(HandlerError(handler_error::PermissionDenied{std::move(*refused)}));
  }
  bj::value arguments = bj::object{};
  // params is this coroutine's own copy, so the member can be moved out, and as_object cannot
  // throw after the check above. An explicit null is handed on as null; {} stands in for an absent
  // member alone.
  if (bj::value* member = params.as_object().if_contains("arguments")) arguments = std::move(*member);
  co_return co_await handler(context, std::move(arguments));
}

}  // namespace dravolumen::rpc
