/*
 * Answers the four health methods. Three of them await a facade operation through call_facade and
 * shape its value into JSON, while liveness builds its answer on the spot from the start time and
 * the clock, so a busy worker pool does not hold it up. The health check and readiness run the
 * same Health operation and differ in how much of its status they give back.
 */
#include "rpc/jsonrpc/handler/health.hpp"

#include <chrono>

#include "rpc/jsonrpc/self_description.hpp"
#include "rpc/method_table.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// With the in-memory store, its budget too: "store_bytes" held of "max_store_bytes"; with a
// budget of answers in flight, "answer_bytes" held now and "answer_peak_bytes" the most ever
// held at once, of "max_answer_bytes".
bj::value health_record_to_json(const HealthStatus& status, const core::DagEngine& engine,
                                const AnswerBudget* answers) {
  bj::object health{{"active_sessions", status.active_sessions},
                    {"healthy", status.healthy},
                    {"state", status.state},
                    {"total_vertices", status.total_vertices},
                    {"uptime_seconds", status.uptime_seconds}};
  // Without a budget the two members are left out, not sent as 0, so a client must test for them.
  // They come after "uptime_seconds", as the object keeps insertion order.
  if (const auto budget = engine.store_budget()) {
    health["store_bytes"] = budget->held_bytes;
    health["max_store_bytes"] = budget->max_bytes;
  }
  if (answers != nullptr) {
    health["answer_bytes"] = answers->held();
    health["answer_peak_bytes"] = answers->peak();
    health["max_answer_bytes"] = answers->max_bytes();
  }
  return health;
}

}  // namespace

bj::object liveness_object(const DravoLumenRpcServer& server, DravoLumenRpcServer::Clock::time_point now) {
  const auto started = server.started_at();
  // The order is tested before subtracting, since a negative difference cast to unsigned would
  // become a huge uptime. The cast to seconds drops the fraction: 59.9 s after the start gives 59.
  const std::uint64_t uptime =
      now > started ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count())
                    : 0;
  return bj::object{{"status", "alive"},
                    {"tarvel", core::kServiceName},
                    {"uptime_s", uptime},
                    {"version", core::kServiceVersion}};
}

HandlerTask handle_health_check(const HandlerContext& context, bj::value) {
  auto status_op = [](DravoLumenRpcServer& server, const RequestContext& rc) { return server.health(rc); };
  auto status = co_await call_facade(context, kRpcOperationIndex<request::Health>, std::move(status_op));
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The budgets are read here, after the status has come back, so they can be slightly newer than
  // the counts beside them.
  co_return health_record_to_json(*status, *context.server->engine(), context.pools.answers);
}

HandlerTask handle_liveness(const HandlerContext& context, bj::value) { co_return liveness_object(*context.server); }

HandlerTask handle_readiness(const HandlerContext& context, bj::value) {
  auto status_op = [](DravoLumenRpcServer& server, const RequestContext& rc) { return server.health(rc); };
  auto status = co_await call_facade(context, kRpcOperationIndex<request::Health>, std::move(status_op));
  if (!status) co_return std::unexpected(std::move(status.error()));
  // An unhealthy server is still a successful call, its answer built from the false flag; only a
  // failed Health operation gives an error.
  co_return core::niche_readiness(status->healthy);
}

HandlerTask handle_health_metrics(const HandlerContext& context, bj::value) {
  auto metrics_op = [](DravoLumenRpcServer& server, const RequestContext& rc) { return server.metrics(rc); };
  auto metrics = co_await call_facade(context, kRpcOperationIndex<request::Metrics>, std::move(metrics_op));
  if (!metrics) co_return std::unexpected(std::move(metrics.error()));
  co_return bj::object{{"dehydrations_completed", metrics->dehydrations_completed},
                       {"queries_executed", metrics->queries_executed},
                       {"sessions_created", metrics->sessions_created},
                       {"sessions_resolved", metrics->sessions_resolved},
                       {"slices_checked_out", metrics->slices_checked_out},
                       {"vertices_appended", metrics->vertices_appended}};
}

}  // namespace dravolumen::rpc
