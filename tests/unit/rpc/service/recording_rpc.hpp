/*
 * Serves as a fake RPC backend in which the overridden operations funnel into one private
 * template, whose index selects both the request type to record and the response slot to answer
 * from. The recordings, the responses and the hook share one mutex; the loop placement is a
 * separate atomic mask that can be read without it. A call is recorded first, then the hook runs
 * with the mutex released, and the answer is read last, so a response replaced while a call is
 * blocked in its hook is the one that call returns. Recordings pile up for as long as the object
 * lives.
 */
#pragma once

// A DravoLumenRpc for tests: every member records the request it was called with (rebuilt as
// the request variant of its index) and answers the Ok example of its index, or what a test
// scripts. A hook runs inside each call, on the calling thread, so tests can block a call,
// count effects or throw.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "rpc/service/dravolumen_rpc.hpp"
#include "unit/rpc/binrpc/binrpc_examples.hpp"

namespace dravolumen::rpc::testing {

// The literal indices in the overrides must match the order of both the request and the response
// variant, so reordering either one means renumbering here. Arguments are passed in the field
// order of the request, because it is rebuilt by brace initialisation.
class RecordingRpc : public DravoLumenRpc {
 public:
  // Slot i must hold alternative i, or std::get in answer throws std::bad_variant_access.
  RecordingRpc() : responses_(all_ok_responses()) {}

  // Runs inside every call with the operation's index, before the answer is taken.
  void set_hook(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mutex_);
    // Takes effect for calls that have not yet copied the hook; a call already inside the old one
    // finishes with it.
    hook_ = std::move(hook);
  }
  // Replaces the answer of the operation with `response`'s index.
  void set_response(DravoLumenRpcResponse response) {
    std::lock_guard lock(mutex_);
    // Storing a response under its own index keeps slot and alternative in step, which answer
    // relies on.
    const std::size_t index = response.index();
    responses_[index] = std::move(response);
  }

  // The operations the fake places on the connection's loop (none unless set; the others go
  // to the request pool); set before serving.
  void set_on_loop(std::initializer_list<std::size_t> operations) {
    // Each operation sets the bit of its number: {1, 4} gives binary 10010, which is 18. The
    // numbers must be below 64, as a wider shift is undefined. The new mask replaces the old one
    // and is not added to it.
    std::uint64_t mask = 0;
    for (std::size_t operation : operations) mask |= std::uint64_t{1} << operation;
    on_loop_.store(mask, std::memory_order_relaxed);
  }
  CallPlace placement(std::size_t operation) const override {
    // The range test comes first so that the shift stays defined; 64 and above go to the request
    // pool. With mask 18, operation 4 gives 18 >> 4 = 1 and runs on the loop, while operation 3
    // gives 2, whose low bit is 0.
    const bool on_loop = operation < 64 && ((on_loop_.load(std::memory_order_relaxed) >> operation) & 1) != 0;
    return on_loop ? CallPlace::Loop : CallPlace::RequestPool;
  }
  // Every operation on the loop (true) or none (false).
  void set_all_on_loop(bool all) { on_loop_.store(all ? ~std::uint64_t{0} : 0, std::memory_order_relaxed); }

  // Returns a copy made under the lock, so a test can inspect it while other threads keep calling.
  std::vector<DravoLumenRpcRequest> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Entry i belongs to entry i of calls(), since both are pushed under the same lock. Two separate
  // reads may still differ in length if a call arrives between them.
  std::vector<RequestContext> contexts() const {
    std::lock_guard lock(mutex_);
    return contexts_;
  }
  // Counts calls that are still blocked in the hook too, because recording comes first. A test can
  // therefore poll this to learn that a call has begun.
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  // clang-format off
  RpcResult<core::SessionId> create_session(const RequestContext& c, CreateSessionRequest r) override { return answer<0>(c, std::move(r)); }
  RpcResult<core::SessionInfo> get_session(const RequestContext& c, core::SessionId s) override { return answer<1>(c, s); }
  RpcResult<std::vector<core::SessionInfo>> list_sessions(const RequestContext& c) override { return answer<2>(c); }
  RpcResult<void> discard_session(const RequestContext& c, core::SessionId s) override { return answer<3>(c, s); }
  RpcResult<core::VertexId> append_event(const RequestContext& c, AppendEventRequest r) override { return answer<4>(c, std::move(r)); }
  RpcResult<std::vector<core::VertexId>> append_batch(const RequestContext& c, std::vector<AppendEventRequest> r) override { return answer<5>(c, std::move(r)); }
  RpcResult<core::Vertex> get_vertex(const RequestContext& c, core::SessionId s, core::VertexId v) override { return answer<6>(c, s, v); }
  RpcResult<std::vector<core::VertexId>> get_frontier(const RequestContext& c, core::SessionId s) override { return answer<7>(c, s); }
  RpcResult<std::vector<core::VertexId>> get_genesis(const RequestContext& c, core::SessionId s) override { return answer<8>(c, s); }
  RpcResult<std::vector<core::Vertex>> query_vertices(const RequestContext& c, core::SessionId s, VertexQuery q) override { return answer<9>(c, s, std::move(q)); }
  RpcResult<std::vector<core::VertexId>> get_children(const RequestContext& c, core::SessionId s, core::VertexId v) override { return answer<10>(c, s, v); }
  RpcResult<core::MerkleHash> get_merkle_root(const RequestContext& c, core::SessionId s) override { return answer<11>(c, s); }
  RpcResult<core::MerkleHash> session_tree_hash(const RequestContext& c, core::SessionId s) override { return answer<12>(c, s); }
  RpcResult<core::MerkleProof> get_merkle_proof(const RequestContext& c, core::SessionId s, core::VertexId v) override { return answer<13>(c, s, v); }
  RpcResult<bool> verify_proof(const RequestContext& c, core::MerkleHash root, core::MerkleProof p) override { return answer<14>(c, root, std::move(p)); }
  RpcResult<core::SliceId> checkout_slice(const RequestContext& c, CheckoutSliceRequest r) override { return answer<15>(c, std::move(r)); }
  RpcResult<core::Slice> get_slice(const RequestContext& c, core::SliceId s) override { return answer<16>(c, s); }
  RpcResult<std::vector<core::Slice>> list_slices(const RequestContext& c) override { return answer<17>(c); }
  RpcResult<void> resolve_slice(const RequestContext& c, core::SliceId s, core::SessionId session) override { return answer<18>(c, s, session); }
  RpcResult<BranchResult> branch_session(const RequestContext& c, core::SessionId s, core::VertexId v, std::optional<std::string> n, std::optional<std::string> d) override { return answer<19>(c, s, v, std::move(n), std::move(d)); }
  RpcResult<DiffResult> diff_sessions(const RequestContext& c, core::SessionId a, core::SessionId b) override { return answer<20>(c, a, b); }
  RpcResult<core::VertexId> merge_branches(const RequestContext& c, MergeRequest r) override { return answer<21>(c, std::move(r)); }
  RpcResult<FederateResult> federate(const RequestContext& c, core::SessionId s, std::vector<core::Vertex> v, std::optional<std::string> g, bool verify) override { return answer<22>(c, s, std::move(v), std::move(g), verify); }
  RpcResult<PartialDehydrateResult> partial_dehydrate(const RequestContext& c, core::SessionId s, std::vector<core::VertexId> v) override { return answer<23>(c, s, std::move(v)); }
  RpcResult<core::MerkleHash> dehydrate(const RequestContext& c, core::SessionId s) override { return answer<24>(c, s); }
  RpcResult<core::DehydrationStatus> get_dehydration_status(const RequestContext& c, core::SessionId s) override { return answer<25>(c, s); }
  RpcResult<std::vector<BatchDehydrationEntry>> dehydrate_batch(const RequestContext& c, std::vector<core::SessionId> s) override { return answer<26>(c, std::move(s)); }
  RpcResult<PipelineIngestResult> pipeline_ingest(const RequestContext& c, PipelineIngestRequest r) override { return answer<27>(c, std::move(r)); }
  RpcResult<HealthStatus> health(const RequestContext& c) override { return answer<28>(c); }
  RpcResult<core::ServiceMetrics> metrics(const RequestContext& c) override { return answer<29>(c); }
  RpcResult<std::vector<core::MethodDescriptor>> list_capabilities(const RequestContext& c) override { return answer<30>(c); }
  // clang-format on

 private:
  // The return type is that of the result field of response alternative I, so an override wired to
  // an index with an unrelated result type does not compile.
  template <std::size_t I, class... Fields>
  decltype(std::variant_alternative_t<I, DravoLumenRpcResponse>::result) answer(const RequestContext& context, Fields&&... fields) {
    using Request = std::variant_alternative_t<I, DravoLumenRpcRequest>;
    // The hook is copied under the lock and run after it is released. A blocking hook thus holds
    // up its own call and no other, and a hook may call set_response or calls() without
    // deadlocking on the non-recursive mutex.
    std::function<void(std::size_t)> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(std::in_place_index<I>, Request{std::forward<Fields>(fields)...});
      contexts_.push_back(context);
      hook = hook_;
    }
    // If the hook throws, the exception passes to the caller; the call stays recorded but gives no
    // answer.
    if (hook) hook(I);
    std::lock_guard lock(mutex_);
    // The result is copied and stays in its slot, so one scripted response answers repeated calls.
    return std::get<I>(responses_[I]).result;
  }

  // Guards the four members that follow it but not on_loop_; mutable so that the const readers can
  // lock it.
  mutable std::mutex mutex_;
  std::vector<DravoLumenRpcResponse> responses_;
  std::vector<DravoLumenRpcRequest> calls_;
  std::vector<RequestContext> contexts_;
  std::function<void(std::size_t)> hook_;
  // Bit n set means operation n runs on the loop. Relaxed access is enough because no other data
  // is published through the mask.
  std::atomic<std::uint64_t> on_loop_{0};
};

}  // namespace dravolumen::rpc::testing
