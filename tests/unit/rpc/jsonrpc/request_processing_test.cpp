/*
 * Sends whole JSON-RPC messages through request processing against a stub dispatcher and verifier
 * and compares the answers byte for byte. Most tests use the fixture's answer(), which runs one
 * line through run_newline() and returns the line written back. The stub dispatcher records its
 * calls, so a test can also check which params and token arrived, or that nothing did. The arena
 * test leaves that path and spawns process_jsonrpc_message() itself, because it has to choose the
 * memory the message is parsed into.
 */
#include "rpc/jsonrpc/request_processing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "jsonrpc_test_support.hpp"

namespace dravolumen::rpc {
namespace request_processing_test {

using testing::run_newline;
using testing::StubDispatcher;
using testing::StubVerifier;

// GoogleTest builds a new fixture for each test, so the recorded calls start out empty and the
// tests can use absolute counts and indexes.
struct ProcessingFixture : ::testing::Test {
  StubDispatcher dispatcher;
  // Shared with the gate, so that a test can read which tokens were verified. It must stay
  // declared before the gate, since members are initialised in the order of declaration.
  std::shared_ptr<StubVerifier> verifier = std::make_shared<StubVerifier>();
  // The tests send calls without a token and expect them to reach the dispatcher, which relies on
  // the permissive mode.
  MethodGate gate{verifier, AuthMode::Permissive};
  CallerContext caller;

  // One line in, the answer line out (without its "\n").
  std::string answer(std::string_view line) {
    auto run = run_newline(std::string{line} + "\n", dispatcher, gate, caller);
    // An answer that carries a JSON-RPC error is still a successful run. This is EXPECT and not
    // ASSERT because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(run.result.has_value()) << line;
    // Removes a single line feed, so a second one would stay in the text and fail the comparison.
    if (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    return run.output;
  }
};

TEST_F(ProcessingFixture, EnvelopeFailuresHaveTheirExactAnswers) {
  // The raw strings need the delimiter j because some texts contain )" themselves. An id comes
  // back only if the whole envelope could be read: a wrong version answers with id "a" or 4, while
  // a missing or mistyped field answers with null. An absent id and a null id are refused alike.
  // An unsigned id beyond the signed 64-bit range is refused, and so are 1.5 and 1.0.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"j({"jsonrpc":"2.0","method":"ping"})j",
       R"j({"error":{"code":-32600,"message":"id is required (notifications not supported)"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"ping","id":null})j",
       R"j({"error":{"code":-32600,"message":"id is required (notifications not supported)"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"1.0","method":"ping","id":"a"})j",
       R"j({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":"a","jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0 ","method":"ping","id":4})j",
       R"j({"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""},"id":4,"jsonrpc":"2.0"})j"},
      {R"j({"id":9,"jsonrpc":"2.0"})j",
       R"j({"error":{"code":-32600,"data":"missing field `method`","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"id":9,"method":"ping"})j",
       R"j({"error":{"code":-32600,"data":"missing field `jsonrpc`","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":2,"method":"ping","id":1})j",
       R"j({"error":{"code":-32600,"data":"invalid type: integer `2`, expected a string","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"ping","method":"ping","id":1})j",
       R"j({"error":{"code":-32600,"data":"duplicate field `method`","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      // The id is read first: its fault names the failure before a later repeat does.
      {R"j({"jsonrpc":"2.0","method":"a","method":"b","id":true})j",
       R"j({"error":{"code":-32600,"data":"data did not match any variant of untagged enum JsonRpcId","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","jsonrpc":"2.0","method":"ping","id":1,"id":2})j",
       R"j({"error":{"code":-32600,"data":"duplicate field `id`","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"ping","id":1.5})j",
       R"j({"error":{"code":-32600,"data":"data did not match any variant of untagged enum JsonRpcId","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"ping","id":18446744073709551615})j",
       R"j({"error":{"code":-32600,"data":"data did not match any variant of untagged enum JsonRpcId","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"ping","id":1.0})j",
       R"j({"error":{"code":-32600,"data":"data did not match any variant of untagged enum JsonRpcId","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j("text")j",
       R"j({"error":{"code":-32600,"data":"invalid type: string \"text\", expected struct JsonRpcRequest","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j(null)j",
       R"j({"error":{"code":-32600,"data":"invalid type: null, expected struct JsonRpcRequest","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j(hello)j",
       R"j({"error":{"code":-32700,"data":"expected value at line 1 column 1","message":"Parse error"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j({)j",
       R"j({"error":{"code":-32700,"data":"EOF while parsing an object at line 1 column 2","message":"Parse error"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j([])j", R"j({"error":{"code":-32600,"message":"Batch request must not be empty"},"id":null,"jsonrpc":"2.0"})j"},
      {R"j([ ])j", R"j({"error":{"code":-32600,"message":"Batch request must not be empty"},"id":null,"jsonrpc":"2.0"})j"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(answer(line), expected) << line;
  // None of these lines may get as far as a method call.
  EXPECT_TRUE(dispatcher.calls.empty());
}

TEST_F(ProcessingFixture, HandlerErrorsMapToCodesAndTexts) {
  // The message holds the plain text and data the fuller one, for instance with "invalid params: "
  // in front. Negative ids are echoed and an unknown envelope member is ignored. The last row
  // wraps the positional form in a second array, because an array at the top of a line is a batch.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"j({"jsonrpc":"2.0","method":"ping","id":-3})j", R"j({"id":-3,"jsonrpc":"2.0","result":{"pong":true}})j"},
      {R"j({"jsonrpc":"2.0","method":"ping","id":"x","extra":1})j", R"j({"id":"x","jsonrpc":"2.0","result":{"pong":true}})j"},
      {R"j({"jsonrpc":"2.0","method":"foo.bar","id":2})j",
       R"j({"error":{"code":-32601,"data":"method not found: foo.bar","message":"Method not found: foo.bar"},"id":2,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"fail.params","id":3})j",
       R"j({"error":{"code":-32602,"data":"invalid params: params must be an object","message":"params must be an object"},"id":3,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"fail.ready","id":4})j",
       R"j({"error":{"code":-32002,"data":"not ready","message":"not ready"},"id":4,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"fail.denied","id":5})j",
       R"j({"error":{"code":-32001,"data":"permission denied: method 'dag.session.create' requires a capability token","message":"permission denied: method 'dag.session.create' requires a capability token"},"id":5,"jsonrpc":"2.0"})j"},
      {R"j({"jsonrpc":"2.0","method":"fail.rpc","id":6})j",
       R"j({"error":{"code":-32603,"data":"rpc error: session not found: session not found: x","message":"session not found: session not found: x"},"id":6,"jsonrpc":"2.0"})j"},
      {R"j([["2.0","ping",null,3]])j", R"j([{"id":3,"jsonrpc":"2.0","result":{"pong":true}}])j"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(answer(line), expected) << line;
}

TEST_F(ProcessingFixture, PositionalFormNeedsExactlyFourElements) {
  // The elements are version, method, params and id, in that order. [1,"ping"] is both too short
  // and wrongly typed, and the type is what gets reported: elements are checked as they are read,
  // before the missing ones are noticed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"j([["2.0","ping"]])j", "invalid length 2, expected struct JsonRpcRequest with 4 elements"},
      {R"j([["2.0","ping",null,1,5]])j", "invalid length 5, expected fewer elements in array"},
      {R"j([[1,"ping"]])j", "invalid type: integer `1`, expected a string"},
      {R"j([["2.0","ping",null,1.5]])j", "data did not match any variant of untagged enum JsonRpcId"},
  };
  for (const auto& [line, data] : cases) {
    const auto answer_value = *core::json::parse(answer(line));
    // The request was a batch of one, so its answer sits at index 0 of an array.
    EXPECT_EQ(answer_value.at(0).at("error").at("data").as_string(), data) << line;
  }
}

TEST_F(ProcessingFixture, ParamsReachTheDispatcherWithoutTheToken) {
  answer(R"j({"jsonrpc":"2.0","method":"echo","id":1,"params":{"_bearer_token":"good","session_id":"s"}})j");
  // A token that is no string is still taken out of the params, but the call then counts as having
  // none.
  answer(R"j({"jsonrpc":"2.0","method":"echo","id":2,"params":{"_bearer_token":5,"a":1}})j");
  // The token is a member of an object, so an array that merely contains the same text passes
  // through unchanged.
  answer(R"j({"jsonrpc":"2.0","method":"echo","id":3,"params":["_bearer_token","x"]})j");
  answer(R"j({"jsonrpc":"2.0","method":"echo","id":4})j");
  answer(R"j({"jsonrpc":"2.0","method":"health.check","id":5,"params":{"_bearer_token":"bad"}})j");
  answer(R"j({"jsonrpc":"2.0","method":"echo","id":6,"params":null})j");
  // The checks below index up to 5, so a missing call has to stop the test here.
  ASSERT_EQ(dispatcher.calls.size(), 6u);
  EXPECT_EQ(dispatcher.calls[0].params, R"j({"session_id":"s"})j");
  EXPECT_EQ(dispatcher.calls[0].token, "good");
  EXPECT_TRUE(dispatcher.calls[0].verified);
  EXPECT_EQ(dispatcher.calls[1].params, R"j({"a":1})j");
  EXPECT_EQ(dispatcher.calls[1].token, std::nullopt);
  EXPECT_EQ(dispatcher.calls[2].params, R"j(["_bearer_token","x"])j");
  EXPECT_EQ(dispatcher.calls[3].params, "null");
  // Exempt methods have their token verified too.
  EXPECT_EQ(dispatcher.calls[4].token, "bad");
  EXPECT_FALSE(dispatcher.calls[4].verified);
  EXPECT_EQ(dispatcher.calls[5].params, "null");
  // Two of the six calls carried a token as text, and only those reached the verifier.
  EXPECT_EQ(verifier->verified, (std::vector<std::string>{"good", "bad"}));
}

// The params are handed on, not copied: the dispatcher sees them in the arena the message was
// parsed into, and the response, which outlives that arena, holds nothing of it.
TEST_F(ProcessingFixture, ParamsKeepTheArenaOfTheMessageAndTheResponseDoesNot) {
  // An empty server pointer is enough, since the stub dispatcher produces the results.
  const std::shared_ptr<DravoLumenRpcServer> no_server;
  const JsonRpcScope scope{dispatcher, no_server, gate, caller};
  for (std::string_view line : {R"j({"jsonrpc":"2.0","method":"echo","id":1,"params":{"a":[1,"x"]}})j",
                                R"j(["2.0","echo",{"a":[1,"x"]},1])j"}) {
    // The arena is declared outside the inner block so that it outlives the message parsed into it
    // and is still alive when its address is compared below.
    boost::json::monotonic_resource arena;
    JsonRpcResponse response;
    {
      // Boost.JSON does not take ownership of a resource passed as a plain pointer, so the values
      // in the message are valid only as long as the arena.
      auto message = core::json::parse(line, &arena);
      ASSERT_TRUE(message) << line;
      boost::asio::io_context io;
      // The message is handed over without the batch handling of a line, so the second text, a
      // bare array of four, is read as one positional request.
      boost::asio::co_spawn(io, process_jsonrpc_message(std::move(*message), 0, scope),
                            [&](std::exception_ptr, JsonRpcResponse answer) { response = std::move(answer); });
      // Returns when no work is left, so the handler has run and the response is filled in before
      // the block ends and the locals it refers to go away.
      io.run();
    }
    ASSERT_FALSE(dispatcher.calls.empty());
    // The recorded calls pile up over both texts, so the last one belongs to the current text.
    EXPECT_EQ(dispatcher.calls.back().params_storage, &arena) << line;
    EXPECT_NE(response.tree().storage().get(), &arena) << line;
    EXPECT_EQ(core::json::serialize(response.tree()), R"j({"id":1,"jsonrpc":"2.0","result":{"a":[1,"x"]}})j") << line;
  }
}

// A result its pooled job wrote as text is answered with the same bytes as its tree would be,
// alone and inside a batch, whatever the id and however the result's members were ordered.
TEST_F(ProcessingFixture, AWrittenResultIsAnsweredByteForByteAsItsTree) {
  // Members out of key order, escapes, empty strings and floating-point numbers are where two
  // writers would most easily differ. In these raw strings the escapes are left for the JSON
  // parser to decode.
  const std::string_view params[] = {
      R"j({"z":[1,2.5,"\u00e9\n",{"b":null,"a":true}],"a":{"y":-7,"x":""}})j",
      R"j(["_", 1e300, 0.1, {"\"k":"v"}])j",
      R"j("plain")j",
      R"j(null)j",
  };
  for (std::string_view id : {"1", "\"id-\u2028\"", "-9223372036854775808"}) {
    for (std::string_view p : params) {
      const auto request = [&](std::string_view method) {
        // Doubled braces are fmt's way to write a single brace, and the three {} take the method,
        // the id and the params.
        return fmt::format(R"j({{"jsonrpc":"2.0","method":"{}","id":{},"params":{}}})j", method, id, p);
      };
      // The answer of "echo" is the reference that the written form must match.
      const std::string tree = answer(request("echo"));
      EXPECT_EQ(answer(request("echo.written")), tree) << p;
      // Mixes a written result and a tree in one batch, so brackets and commas must come out the
      // same around both kinds.
      EXPECT_EQ(answer("[" + request("echo.written") + "," + request("echo") + "]"), "[" + tree + "," + tree + "]") << p;
    }
  }
}

TEST_F(ProcessingFixture, BatchAnswersEveryElementInOrderOnOneLine) {
  // A failing element gets its error in its own place and its neighbours are still answered, so
  // three elements give three answers.
  EXPECT_EQ(answer(R"j([5, {"jsonrpc":"2.0","method":"ping","id":2}, {"jsonrpc":"2.0","method":"ping"}])j"),
            R"j([{"error":{"code":-32600,"data":"invalid type: integer `5`, expected struct JsonRpcRequest","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)j"
            R"j({"id":2,"jsonrpc":"2.0","result":{"pong":true}},)j"
            R"j({"error":{"code":-32600,"message":"id is required (notifications not supported)"},"id":null,"jsonrpc":"2.0"}])j");
  // A repeat fails only its own element; the same names nested deeper are not envelopes.
  EXPECT_EQ(answer(R"j([{"jsonrpc":"2.0","method":"ping","id":1},)j"
                   R"j({"jsonrpc":"2.0","method":"echo","id":2,"id":3},)j"
                   R"j({"jsonrpc":"2.0","method":"echo","id":4,"params":{"id":1,"id":2}}])j"),
            R"j([{"id":1,"jsonrpc":"2.0","result":{"pong":true}},)j"
            R"j({"error":{"code":-32600,"data":"duplicate field `id`","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)j"
            R"j({"id":4,"jsonrpc":"2.0","result":{"id":2}}])j");
  // A batch of one is still answered with an array.
  EXPECT_EQ(answer(R"j([{"jsonrpc":"2.0","method":"ping","id":1}])j"), R"j([{"id":1,"jsonrpc":"2.0","result":{"pong":true}}])j");
}

}  // namespace request_processing_test
}  // namespace dravolumen::rpc
