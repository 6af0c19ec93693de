// libFuzzer target: arbitrary bytes through the server side of a binary RPC connection.
//
// The input is cut into reads (its first byte picks the read size), framed, decoded and
// admitted as a connection does it; every admitted call runs on a service that answers each
// operation with an error, and its reply frame must decode back to the call's id and index.
// A mismatch aborts, so libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rpc/binrpc/binrpc_dispatch.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/binrpc/binrpc_request_stream.hpp"
#include "rpc/binrpc/binrpc_response_codec.hpp"
#include "core/base/log.hpp"

namespace {

using namespace dravolumen;
using namespace dravolumen::rpc;

// Every operation fails the same way; what is fuzzed is the way in and the way back.
class RefusingRpc final : public DravoLumenRpc {
 public:
  // clang-format off
  RpcResult<core::SessionId> create_session(const RequestContext& c, CreateSessionRequest r) override { return refuse(0); }
  RpcResult<core::SessionInfo> get_session(const RequestContext& c, core::SessionId s) override { return refuse(1); }
  RpcResult<std::vector<core::SessionInfo>> list_sessions(const RequestContext& c) override { return refuse(2); }
  RpcResult<void> discard_session(const RequestContext& c, core::SessionId s) override { return refuse(3); }
  RpcResult<core::VertexId> append_event(const RequestContext& c, AppendEventRequest r) override { return refuse(4); }
  // The refusal is the error of the whole call, not a vector with one failed entry per event.
  RpcResult<std::vector<core::VertexId>> append_batch(const RequestContext& c, std::vector<AppendEventRequest> r) override { return refuse(5); }
  RpcResult<core::Vertex> get_vertex(const RequestContext& c, core::SessionId s, core::VertexId v) override { return refuse(6); }
  RpcResult<std::vector<core::VertexId>> get_frontier(const RequestContext& c, core::SessionId s) override { return refuse(7); }
  RpcResult<std::vector<core::VertexId>> get_genesis(const RequestContext& c, core::SessionId s) override { return refuse(8); }
  RpcResult<std::vector<core::Vertex>> query_vertices(const RequestContext& c, core::SessionId s, VertexQuery q) override { return refuse(9); }
  RpcResult<std::vector<core::VertexId>> get_children(const RequestContext& c, core::SessionId s, core::VertexId v) override { return refuse(10); }
  RpcResult<core::MerkleHash> get_merkle_root(const RequestContext& c, core::SessionId s) override { return refuse(11); }
  RpcResult<core::MerkleHash> session_tree_hash(const RequestContext& c, core::SessionId s) override { return refuse(12); }
  RpcResult<core::MerkleProof> get_merkle_proof(const RequestContext& c, core::SessionId s, core::VertexId v) override { return refuse(13); }
  // This answers an error rather than false, so the reply carries no verdict on the proof.
  RpcResult<bool> verify_proof(const RequestContext& c, core::MerkleHash root, core::MerkleProof p) override { return refuse(14); }
  RpcResult<core::SliceId> checkout_slice(const RequestContext& c, CheckoutSliceRequest r) override { return refuse(15); }
  RpcResult<core::Slice> get_slice(const RequestContext& c, core::SliceId s) override { return refuse(16); }
  RpcResult<std::vector<core::Slice>> list_slices(const RequestContext& c) override { return refuse(17); }
  RpcResult<void> resolve_slice(const RequestContext& c, core::SliceId s, core::SessionId session) override { return refuse(18); }
  RpcResult<BranchResult> branch_session(const RequestContext& c, core::SessionId s, core::VertexId v, std::optional<std::string> n, std::optional<std::string> d) override { return refuse(19); }
  RpcResult<DiffResult> diff_sessions(const RequestContext& c, core::SessionId a, core::SessionId b) override { return refuse(20); }
  RpcResult<core::VertexId> merge_branches(const RequestContext& c, MergeRequest r) override { return refuse(21); }
  RpcResult<FederateResult> federate(const RequestContext& c, core::SessionId s, std::vector<core::Vertex> v, std::optional<std::string> g, bool verify) override { return refuse(22); }
  RpcResult<PartialDehydrateResult> partial_dehydrate(const RequestContext& c, core::SessionId s, std::vector<core::VertexId> v) override { return refuse(23); }
  RpcResult<core::MerkleHash> dehydrate(const RequestContext& c, core::SessionId s) override { return refuse(24); }
  RpcResult<core::DehydrationStatus> get_dehydration_status(const RequestContext& c, core::SessionId s) override { return refuse(25); }
  RpcResult<std::vector<BatchDehydrationEntry>> dehydrate_batch(const RequestContext& c, std::vector<core::SessionId> s) override { return refuse(26); }
  RpcResult<PipelineIngestResult> pipeline_ingest(const RequestContext& c, PipelineIngestRequest r) override { return refuse(27); }
  RpcResult<HealthStatus> health(const RequestContext& c) override { return refuse(28); }
  RpcResult<core::ServiceMetrics> metrics(const RequestContext& c) override { return refuse(29); }
  RpcResult<std::vector<core::MethodDescriptor>> list_capabilities(const RequestContext& c) override { return refuse(30); }
  // clang-format on

 private:
  struct Refusal {
    // The return type of the calling operation picks T, so `return refuse(3)` becomes an
    // RpcResult<void> and `return refuse(14)` an RpcResult<bool>, both holding the same Internal
    // error.
    template <class T>
    operator RpcResult<T>() const {  // NOLINT: one refusal for every operation's result type
      return std::unexpected(RpcError{RpcErrorKind::Internal, "refused"});
    }
  };
  static Refusal refuse(int) { return {}; }
};

// Must not return: the checks in the loop below dereference the envelope straight after a failed
// test has called this.
[[noreturn]] void request_stream_mismatch(const char* what) {
  std::fprintf(stderr, "binrpc_request_stream_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

// The reader and the stream are locals, so each input starts as a fresh connection and a crash
// does not depend on frames from earlier inputs. The service and the log setting are static and
// are set up once per process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RefusingRpc rpc;
  // The comma expression runs configure inside the initializer of a static, so it happens on the
  // first input and not again.
  static const bool quiet = (core::log::configure("off", false), true);  // a bad frame logs a WARN
  (void)quiet;
  // The read size comes from the first byte, which an empty input does not have.
  if (size == 0) return 0;
  // Ranges from 1 (byte 0) to 256 (byte 255); it is never 0, so the outer loop always advances.
  const std::size_t chunk = 1 + data[0];
  FrameReader frames;
  RequestStream stream;
  // One time serves the whole input: the stream sees no time pass between frames, and the result
  // does not depend on how fast the run is.
  const auto now = RpcClock::now();
  // Offset 0 was spent on the read size. With 10 bytes of input and a first byte of 3, the reads
  // start at 1, 5 and 9.
  for (std::size_t at = 1; at < size && !stream.ended(); at += chunk) {
    // The last read is cut to what is left: in that example the reads are 4, 4 and 1 bytes long.
    frames.feed(core::ByteView(data + at, std::min(chunk, size - at)));
    // A read may complete several frames or none, so the reader is drained before it gets more
    // bytes. A frame may also end the stream, which is why that is tested again before each one.
    while (!stream.ended()) {
      auto next = frames.next();
      if (!next) {
        // A framing error is handed to the stream with its message, and no further frame is taken
        // from this read.
        stream.fail(next.error().message);
        break;
      }
      // No complete frame is buffered yet; the next read may finish it.
      if (!*next) break;
      auto admitted = stream.on_frame(**next, now);
      // Either the frame was answered with an error or it yielded no call to run. Both go on to
      // the next frame, where the loop condition stops if the stream has ended.
      if (!admitted || !*admitted) continue;
      // The index and the id are copied out before the request is moved into the service call,
      // because the reply is checked against them afterwards.
      const std::size_t index = (*admitted)->request.index();
      const std::uint64_t id = (*admitted)->id;
      const auto response = serve_rpc_request(rpc, (*admitted)->context, std::move((*admitted)->request));
      // Requests and responses pair up by variant index: a request at index 3 must be answered by
      // the response at index 3, even when that response holds a refusal.
      if (response.index() != index) request_stream_mismatch("a response of another index");
      // The call is taken off the in-flight set before its reply is encoded; when complete answers
      // false, no reply is built or checked.
      if (!stream.in_flight().complete(id, now)) continue;
      const core::Bytes frame = encode_reply_frame(id, response);
      // The decoder takes the envelope alone, so the frame header is cut off first. The view
      // points into `frame`, which has to stay alive while it is decoded.
      auto envelope = decode_response_envelope(core::ByteView(frame).subspan(kFrameHeaderSize));
      if (!envelope) request_stream_mismatch("a reply that does not decode");
      if (envelope->request_id != id) request_stream_mismatch("a reply under another id");
      // get_if gives null when the outcome holds something other than a response, so that is
      // tested before the dereference. The comparison then covers the whole response, including
      // the error inside it, and not just its index.
      const auto* body = std::get_if<DravoLumenRpcResponse>(&envelope->outcome);
      if (body == nullptr || *body != response) request_stream_mismatch("a reply that does not read back");
    }
  }
  // The input ran out while the stream was still open, so the reader is told that no more bytes
  // will come. Its answer is dropped: an input that stops in the middle of a frame is not a
  // mismatch.
  if (!stream.ended()) (void)frames.finish();
  return 0;
}
