#pragma once

// What every JSON-RPC method handler is given, and the one way a handler calls the facade.
// Asio: include from handler sources and the dispatcher only.
//
// A handler is a coroutine `HandlerTask handle_x(const HandlerContext&, boost::json::value)`:
// it reads its params, awaits at most the facade operations it needs, and returns the result
// value or a HandlerError. It never blocks its thread: facade operations may block, so they
// run on the worker pool (`call_facade`) while the handler is suspended, unless the facade
// calls the operation inline-safe (it never waits), which then runs at once.

// GCC names the frame of a coroutine defined in an included file (every source of a unity batch
// is one) a type "without linkage" when it holds a lambda; the frame never crosses a
// translation unit, so the warning says nothing here.
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/codec/json.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/jsonrpc/params.hpp"
#include "rpc/net/blocking_call.hpp"
#include "rpc/net/provider_share.hpp"
#include "rpc/service/call_placement.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

// GCC names the frame of a coroutine defined in an included file (every source of a unity batch
// is one) a type "without linkage" when it holds a lambda; the frame never crosses a
// translation unit, so the warning says nothing here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace dravolumen::rpc {

struct HandlerContext {
  std::shared_ptr<DravoLumenRpcServer> server;  // jobs on a pool keep their own copy
  CallPools pools;
  const MethodGate& gate;
  const CallerContext& caller;
};

using HandlerTask = boost::asio::awaitable<HandlerResult>;
using HandlerFn = HandlerTask (*)(const HandlerContext&, boost::json::value);

// The at-once half of a hot handler, without a coroutine frame: when the facade places its
// operation on the loop it reads the params and answers here, on this thread; otherwise it
// gives none before looking at anything, and the handler itself, awaited, answers the same.
// It is given the facade alone: an answer at once needs neither the pools nor a reference of
// its own to the facade (taking one per request writes a count every loop shares).
using AtOnceFn = std::optional<HandlerResult> (*)(DravoLumenRpcServer& server, boost::json::value& params);

// Runs `op(server, fresh request context)` where the facade places it and resumes with its
// value; its RpcError becomes HandlerError Rpc unchanged. `op` is moved into the job, which owns what it
// captures and may outlive the suspended handler's frame.
//
// `op` is taken by reference and the job handed on as a named value: GCC 12 destroys a
// temporary passed to a coroutine's by-value parameter twice. The caller's temporary lambda
// lives until the end of its `co_await call_facade(...)` expression, which spans the call.
// The job of one facade call: a plain struct rather than a lambda with init-captures, which
// GCC 12 mis-captures inside a coroutine.
template <class Op>
struct FacadeJob {
  std::shared_ptr<DravoLumenRpcServer> server;
  Op op;
  ShareLeases places;  // the provider pool's places it holds while it runs, given back with the job
  auto operator()() {
    const RequestContext request_context{};
    return op(*server, request_context);
  }
};

template <class Op>
using FacadeOpResult = std::invoke_result_t<std::decay_t<Op>&, DravoLumenRpcServer&, const RequestContext&>;

// What a handler gets from one facade call: the operation's value, or its RpcError as HandlerError Rpc.
template <class Op>
using FacadeValue = std::expected<typename FacadeOpResult<Op>::value_type, HandlerError>;

template <class Op>
using FacadeCallResult = boost::asio::awaitable<FacadeValue<Op>>;

template <class Op>
FacadeValue<Op> facade_value(FacadeOpResult<Op>&& result) {
  if (!result) return std::unexpected(HandlerError(handler_error::Rpc{std::move(result.error())}));
  if constexpr (std::is_void_v<typename FacadeOpResult<Op>::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// For a job that calls the facade operation of index `operation` (kRpcOperationIndex) and
// whatever else has the same place (the job of an operation that first ensures its session,
// say, or that builds the answer's tree of a read that grows with a session): at once on this
// loop when the facade places the operation there, saving two thread hand-overs, else on the
// pool of its place, on the provider pool once it holds a place in each share it needs
// (call_shares; a wait past their limit is answered as RpcError Timeout). The answer is the
// same either way, an exception included.
template <class Op>
FacadeCallResult<Op> call_facade(const HandlerContext& context, std::size_t operation, Op&& op) {
  std::optional<FacadeOpResult<Op>> result;
  const CallPlace place = context.server->placement(operation);
  if (place == CallPlace::Loop) {
    const RequestContext request_context{};
    result.emplace(op(*context.server, request_context));
  } else {
    ShareLeases places;
    if (place == CallPlace::ProviderPool && context.pools.shares != nullptr) {
      auto entering = context.pools.shares->enter(call_shares(operation));
      auto entered = co_await std::move(entering);
      if (!entered) co_return std::unexpected(HandlerError(handler_error::Rpc{RpcError{RpcErrorKind::Timeout, std::move(entered.error())}}));
      places = std::move(*entered);
    }
    FacadeJob<std::decay_t<Op>> job{context.server, std::forward<Op>(op), std::move(places)};
    // Named before the co_await, as every awaitable here: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto running = run_blocking(context.pools.at(place), std::move(job));
    result.emplace(co_await std::move(running));
  }
  co_return facade_value<Op>(std::move(*result));
}

// A facade operation, the JSON tree of its value and that tree's text as one job: a read whose
// answer grows with a session builds and writes its answer where the operation ran, on its
// pool, and the loop only copies the bytes. The one step where a pooled answer is made. A tree
// the writer refuses is handed on as a tree, so the transport answers it as it answers any
// such tree.
template <class Op, class ToJson>
struct AnswerBuildingOp {
  Op op;
  ToJson to_json;
  RpcResult<HandlerValue> operator()(DravoLumenRpcServer& server, const RequestContext& request_context) {
    auto value = op(server, request_context);
    if (!value) return std::unexpected(std::move(value.error()));
    boost::json::value tree = to_json(*value);
    try {
      return HandlerValue(WrittenResult{core::json::serialize(tree)});
    } catch (const std::exception&) {
      return HandlerValue(std::move(tree));
    }
  }
};

template <class Op, class ToJson>
AnswerBuildingOp(Op, ToJson) -> AnswerBuildingOp<Op, ToJson>;

}  // namespace dravolumen::rpc

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
