/*
 * Checks how engine errors become RPC errors and how both RPC and handler errors are worded. A
 * CoreError passes through RpcError::from, which picks a kind and a detail text; message() then
 * puts the kind's prefix in front, and a HandlerError can wrap the result under one more prefix.
 * The expected texts are compared exactly, so a change of wording fails here.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/core_error.hpp"
#include "rpc/rpc_error.hpp"
#include "unit/rpc/binrpc/binrpc_examples.hpp"

namespace dravolumen::rpc {
namespace rpc_error_test {

using core::CoreError;
using namespace core::error;
using K = RpcErrorKind;

TEST(RpcErrorFrom, EveryEngineErrorGetsItsKindAndItsOwnText) {
  const core::SessionId sid = testing::session_a();
  const core::SliceId slid = testing::slice_a();
  const core::VertexId vid = testing::id_filled(0xab);
  // Several engine errors share one kind. All the slice errors become SliceNotFound, even an
  // expired or already resolved slice; an inactive session counts as SessionNotFound and a missing
  // parent as VertexNotFound. An existing session stays Core, as do the other errors without a
  // closer kind.
  const std::vector<std::pair<CoreError, K>> cases = {
      {Config{"c"}, K::InvalidRequest},
      {InvalidConfig{"key", "bad"}, K::InvalidRequest},
      {SessionNotFound{sid}, K::SessionNotFound},
      {SessionExists{sid}, K::Core},
      {SessionNotActive{sid, "Paused"}, K::SessionNotFound},
      {SessionLimitExceeded{sid, "vertices", 5}, K::Core},
      {VertexNotFound{vid}, K::VertexNotFound},
      {InvalidVertex{"v"}, K::Core},
      {ParentNotFound{vid}, K::VertexNotFound},
      {HashMismatch{"a", "b"}, K::Core},
      {SignatureRequired{"s"}, K::Core},
      {InvalidSignature{"s"}, K::Core},
      {Storage{"disk"}, K::Core},
      {Serialization{"s"}, K::Serialization},
      {Deserialization{"d"}, K::Serialization},
      {InvalidProof{"p"}, K::Core},
      {RootMismatch{"a", "b"}, K::Core},
      {SliceNotFound{slid}, K::SliceNotFound},
      {InvalidSliceOperation{"o"}, K::SliceNotFound},
      {SliceAlreadyResolved{slid}, K::SliceNotFound},
      {SliceExpired{"x"}, K::SliceNotFound},
      {SliceModeNotAllowed{"Copy", "loan"}, K::SliceNotFound},
      {ResliceNotAllowed{"r"}, K::SliceNotFound},
      {DehydrationFailed{"d"}, K::Core},
      {MissingAttestation{"a"}, K::Core},
      {AttestationVerificationFailed{"a"}, K::Core},
      {CommitExists{"c"}, K::Core},
      {CapabilityProvider{"crypto:signing", "down"}, K::Core},
      {Integration{"i"}, K::Core},
      {Ipc{core::ipc_phase::Connect{}, "refused"}, K::Core},
      {Internal{"tarvel not running"}, K::Core},
      {Cancelled{}, K::Core},
      {StoreLimitExceeded{2, 1}, K::Core},
  };
  // The table has 33 rows and the variant 34 alternatives. Adding an alternative to the variant
  // breaks this equality until a row is added; it compares counts, so a duplicated row would not
  // be noticed.
  ASSERT_EQ(cases.size() + 1, std::variant_size_v<CoreError::Variant>);  // Timeout has its own test
  for (const auto& [error, kind] : cases) {
    const RpcError converted = RpcError::from(error);
    EXPECT_EQ(converted.kind, kind) << error.message();
    // The detail is the engine's complete message, with its own prefix, so nothing is lost where
    // many errors share a kind.
    EXPECT_EQ(converted.detail, error.message());
  }
}

TEST(RpcErrorFrom, TimeoutCarriesMillisecondsNotTheEngineText) {
  // Timeout is the exception to the rule that the detail repeats the engine's message: 250 becomes
  // the detail "250ms", and message() adds "timeout: " in front.
  const RpcError error = RpcError::from(CoreError{Timeout{250}});
  EXPECT_EQ(error.kind, K::Timeout);
  EXPECT_EQ(error.detail, "250ms");
  EXPECT_EQ(error.message(), "timeout: 250ms");
}

TEST(RpcErrorFrom, LookupFailuresRepeatTheirPrefix) {
  const core::SessionId sid = testing::session_a();
  // The prefix appears twice because the kind adds "session not found: " to an engine text that
  // already begins with it. The slice and inactive-session cases show the same joining with engine
  // texts that begin differently.
  EXPECT_EQ(RpcError::from(CoreError{SessionNotFound{sid}}).message(),
            "session not found: session not found: " + sid.to_string());
  EXPECT_EQ(RpcError::from(CoreError{SessionNotActive{sid, "Paused"}}).message(),
            "session not found: session " + sid.to_string() + " is not active: Paused");
  EXPECT_EQ(RpcError::from(CoreError{SliceAlreadyResolved{testing::slice_a()}}).message(),
            "slice not found: slice already resolved: " + testing::slice_a().to_string());
  EXPECT_EQ(RpcError::from(CoreError{Internal{"tarvel not running"}}).message(),
            "core error: internal error: tarvel not running");
}

TEST(RpcErrorMessage, EveryKindShowsItsText) {
  // Each kind puts a fixed prefix before the detail "d", except server_not_running(), whose text
  // stands alone.
  const std::pair<RpcError, std::string_view> cases[] = {
      {{K::Core, "d"}, "core error: d"},
      {{K::Transport, "d"}, "transport error: d"},
      {{K::Serialization, "d"}, "serialization error: d"},
      {{K::Connection, "d"}, "connection error: d"},
      {{K::Timeout, "d"}, "timeout: d"},
      {RpcError::server_not_running(), "server not running"},
      {{K::InvalidRequest, "d"}, "invalid request: d"},
      {{K::SessionNotFound, "d"}, "session not found: d"},
      {{K::VertexNotFound, "d"}, "vertex not found: d"},
      {{K::SliceNotFound, "d"}, "slice not found: d"},
      {{K::Internal, "d"}, "internal error: d"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(HandlerErrorMessage, EveryKindShowsItsText) {
  // Prefixes build up from the inside: Timeout{250} gives "250ms", the RPC error makes it
  // "timeout: 250ms", and the handler error "rpc error: timeout: 250ms". NotReady carries no text
  // of its own.
  const std::pair<HandlerError, std::string_view> cases[] = {
      {handler_error::InvalidParams{"missing field"}, "invalid params: missing field"},
      {handler_error::MethodNotFound{"dag.nope"}, "method not found: dag.nope"},
      {handler_error::Rpc{RpcError::from(CoreError{Timeout{250}})}, "rpc error: timeout: 250ms"},
      {handler_error::Rpc{RpcError::server_not_running()}, "rpc error: server not running"},
      {handler_error::NotReady{}, "not ready"},
      {handler_error::PermissionDenied{"dag.branch"},
       "permission denied: method 'dag.branch' requires a capability token"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(HandlerErrorRpc, KeepsTheWholeRpcError) {
  // The wrapped error must keep its kind and detail as separate values, so that a caller can still
  // branch on the kind instead of parsing the message.
  const HandlerError error = handler_error::Rpc{RpcError{K::SliceNotFound, "x"}};
  ASSERT_TRUE(error.is<handler_error::Rpc>());
  EXPECT_EQ(std::get<handler_error::Rpc>(error.value).error, (RpcError{K::SliceNotFound, "x"}));
}

}  // namespace rpc_error_test
}  // namespace dravolumen::rpc
