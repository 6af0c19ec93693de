// DravoLumenRpcServer: sessions, frontier and genesis, slices, the dehydration entry points,
// health, metrics and the capability catalogue.
#include "rpc/service/dravolumen_rpc_server.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/hex.hpp"
#include "core/engine/lifecycle.hpp"
#include "rpc/method_table.hpp"
#include "rpc/service/call_placement.hpp"

namespace dravolumen::rpc {

namespace {

// T appears only in the return type, so it cannot be deduced and each caller names its own result
// type.
template <class T>
RpcResult<T> server_core_failure(const core::CoreError& error) {
  return std::unexpected(RpcError::from(error));
}

// checked_out_at plus whole seconds, saturating at the largest timestamp.
core::Timestamp server_expiry(core::Timestamp from, std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  // Dividing the room that is left avoids the overflow that multiplying first could cause. From
  // timestamp 0 the limit is 18,446,744,073 seconds: that many still fits in 64 bits, and one more
  // gives kMax. The division rounds down, so the sum on the next line cannot wrap.
  if (seconds > (kMax - from.nanos) / kNanosPerSecond) return core::Timestamp{kMax};
  return core::Timestamp{from.nanos + seconds * kNanosPerSecond};
}

}  // namespace

// The engine pointer is taken by value and moved in, so a caller can either share its reference or
// hand it over.
DravoLumenRpcServer::DravoLumenRpcServer(std::shared_ptr<core::DagEngine> engine, Clock::time_point started_at)
    : engine_(std::move(engine)), started_at_(started_at) {}

// Worked out afresh on each call, so an append's place follows the discovery registry as it stands
// at that moment. Without an engine the answer is the interface's own default.
CallPlace DravoLumenRpcServer::placement(std::size_t operation) const {
  return engine_ ? call_place(operation, *engine_) : CallPlace::ProviderPool;
}

// An empty optional means the caller may go on; otherwise it holds the error to return.
std::optional<RpcError> DravoLumenRpcServer::not_running() const {
  if (engine_->running()) return std::nullopt;
  return RpcError::from(core::engine_not_running());
}

// ---- sessions ----------------------------------------------------------------------------

RpcResult<core::SessionId> DravoLumenRpcServer::create_session(const RequestContext&, CreateSessionRequest request) {
  core::SessionConfig config = core::SessionConfig::make(std::move(request.session_type));
  // Each optional field overrides the config only when the request carries it, so an absent one
  // keeps the value SessionConfig::make gave it.
  if (request.description) config.description = std::move(request.description);
  if (request.max_vertices) config.max_vertices = *request.max_vertices;
  if (request.ttl_seconds) config.ttl = core::Duration::from_secs(*request.ttl_seconds);
  // parent_session travels but is not used: a created session never names a parent.
  auto id = engine_->create_session(std::move(config));
  if (!id) return server_core_failure<core::SessionId>(id.error());
  return *id;
}

RpcResult<core::SessionInfo> DravoLumenRpcServer::get_session(const RequestContext&, core::SessionId session_id) {
  auto info = engine_->session_info(session_id);
  if (!info) return server_core_failure<core::SessionInfo>(info.error());
  // Dereferencing the named expected gives an lvalue, so without the move the whole record would
  // be copied into the result.
  return std::move(*info);
}

// Has no failure path: with no sessions the result is an empty list. Entries keep the engine's
// order.
RpcResult<std::vector<core::SessionInfo>> DravoLumenRpcServer::list_sessions(const RequestContext&) {
  std::vector<core::Session> sessions = engine_->list_sessions();
  std::vector<core::SessionInfo> infos;
  infos.reserve(sessions.size());
  for (const core::Session& session : sessions) infos.push_back(core::SessionInfo::from_session(session));
  return infos;
}

RpcResult<void> DravoLumenRpcServer::discard_session(const RequestContext&, core::SessionId session_id) {
  // Checked first, so outside the running state the engine is never asked to discard anything.
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  auto discarded = engine_->discard_session(session_id);
  if (!discarded) return server_core_failure<void>(discarded.error());
  return {};
}

RpcResult<std::vector<core::VertexId>> DravoLumenRpcServer::get_frontier(const RequestContext&,
                                                                        core::SessionId session_id) {
  auto frontier = engine_->session_frontier(session_id);
  if (!frontier) return server_core_failure<std::vector<core::VertexId>>(frontier.error());
  return std::move(*frontier);
}

RpcResult<std::vector<core::VertexId>> DravoLumenRpcServer::get_genesis(const RequestContext&,
                                                                       core::SessionId session_id) {
  auto genesis = engine_->session_genesis(session_id);
  if (!genesis) return server_core_failure<std::vector<core::VertexId>>(genesis.error());
  return std::move(*genesis);
}

// ---- slices ------------------------------------------------------------------------------

RpcResult<core::SliceId> DravoLumenRpcServer::checkout_slice(const RequestContext&, CheckoutSliceRequest request) {
  // Gives both kinds of bad hash the same error kind and prefix. A text of 62 hex digits decodes
  // to 31 bytes and is answered "invalid entry_hash hex: expected 32 bytes, got 31".
  auto invalid = [](std::string text) -> RpcResult<core::SliceId> {
    return std::unexpected(RpcError{RpcErrorKind::InvalidRequest, fmt::format("invalid entry_hash hex: {}", text)});
  };
  auto decoded = core::decode_hex(request.entry_hash);
  if (!decoded) return invalid(std::move(decoded.error()));
  // An entry hash is a 32-byte digest; a shorter or longer text names no entry.
  if (decoded->size() != 32) return invalid(fmt::format("expected 32 bytes, got {}", decoded->size()));

  core::SliceCheckoutRequest checkout;
  // std::copy does not check the destination's size; the length test above is what fixes the count
  // at 32.
  std::copy(decoded->begin(), decoded->end(), checkout.entry_hash.begin());
  checkout.spine_id = std::move(request.spine_id);
  checkout.entry_index = request.entry_index;
  checkout.certificate_id = std::move(request.certificate_id);
  checkout.owner = std::move(request.owner);
  checkout.holder = std::move(request.holder);
  checkout.session_id = request.session_id;
  checkout.checkout_vertex = request.checkout_vertex;
  checkout.mode = std::move(request.mode);
  core::Slice slice = core::Slice::make(std::move(checkout));
  // Has to follow make, because the expiry counts from the slice's own checked_out_at. A duration
  // of 60 adds 60,000,000,000 nanoseconds; without a duration, expires_at stays as make left it.
  if (request.duration_seconds) slice.expires_at = server_expiry(slice.checked_out_at, *request.duration_seconds);
  auto id = engine_->insert_session_slice(std::move(slice));
  if (!id) return server_core_failure<core::SliceId>(id.error());
  return *id;
}

RpcResult<core::Slice> DravoLumenRpcServer::get_slice(const RequestContext&, core::SliceId slice_id) {
  auto slice = engine_->get_slice(slice_id);
  if (!slice) return server_core_failure<core::Slice>(slice.error());
  return std::move(*slice);
}

RpcResult<std::vector<core::Slice>> DravoLumenRpcServer::list_slices(const RequestContext&) {
  return engine_->list_slices();
}

RpcResult<void> DravoLumenRpcServer::resolve_slice(const RequestContext&, core::SliceId slice_id,
                                                   core::SessionId session_id) {
  // Only the session that holds the slice may resolve it; to any other the slice is unknown.
  auto slice = engine_->get_slice(slice_id);
  if (!slice) return server_core_failure<void>(slice.error());
  if (slice->session_id != session_id) return server_core_failure<void>(core::CoreError{core::error::SliceNotFound{slice_id}});
  // The request carries no outcome, so a slice resolved through this call is always recorded as
  // returned unchanged. This is a second engine call after the lookup, so its own failure is
  // passed on too.
  auto resolved = engine_->resolve_slice(slice_id, core::resolution_outcome::ReturnedUnchanged{});
  if (!resolved) return server_core_failure<void>(resolved.error());
  return {};
}

// ---- dehydration -------------------------------------------------------------------------

std::expected<core::MerkleHash, core::CoreError> DravoLumenRpcServer::dehydrate_session(const core::SessionId& session) const {
  // Keeps the engine's CoreError, leaving the conversion to an RpcError to the caller.
  return engine_->dehydrate(session);
}

RpcResult<core::MerkleHash> DravoLumenRpcServer::dehydrate(const RequestContext&, core::SessionId session_id) {
  auto root = dehydrate_session(session_id);
  if (!root) return server_core_failure<core::MerkleHash>(root.error());
  return *root;
}

RpcResult<core::DehydrationStatus> DravoLumenRpcServer::get_dehydration_status(const RequestContext&,
                                                                               core::SessionId session_id) {
  // The status is passed on as the engine gives it, with no error branch here.
  return engine_->get_dehydration_status(session_id);
}

// The call itself succeeds even when sessions fail: each run becomes one entry with its own
// outcome. An entry has either the root as hex text or the error message, never both, and success
// tells which.
RpcResult<std::vector<BatchDehydrationEntry>> DravoLumenRpcServer::dehydrate_batch(
    const RequestContext&, std::vector<core::SessionId> session_ids) {
  std::vector<BatchDehydrationEntry> entries;
  for (core::SessionDehydration& run : engine_->dehydrate_batch(session_ids)) {
    BatchDehydrationEntry entry;
    entry.session_id = run.session_id;
    entry.success = run.result.has_value();
    if (run.result) {
      entry.merkle_root = core::to_hex(*run.result);
    } else {
      entry.error = run.result.error().message();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- health, metrics, capabilities -------------------------------------------------------

RpcResult<HealthStatus> DravoLumenRpcServer::health(const RequestContext&) {
  // Read once, so that the healthy flag and the state text below cannot disagree if the engine
  // changes state meanwhile. The two counts come from separate engine calls and may belong to
  // slightly different moments.
  const core::LifecycleState state = engine_->state();
  HealthStatus status;
  status.healthy = state == core::LifecycleState::Running;
  status.state = std::string(core::lifecycle_state_text(state));
  status.active_sessions = engine_->session_count();
  status.total_vertices = engine_->total_vertex_count();
  // Clock is steady, so changes to the system time do not affect the uptime.
  const Clock::time_point now = Clock::now();
  status.uptime_seconds =
      now > started_at_ ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_at_).count())
                        : 0;
  return status;
}

RpcResult<core::ServiceMetrics> DravoLumenRpcServer::metrics(const RequestContext&) { return engine_->metrics(); }

// Does not consult engine_, so the catalogue does not depend on the engine's state.
RpcResult<std::vector<core::MethodDescriptor>> DravoLumenRpcServer::list_capabilities(const RequestContext&) {
  return core::method_descriptor_list();
}

}  // namespace dravolumen::rpc
