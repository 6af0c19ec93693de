/*
 * Checks both directions of the JSON-RPC text that adapters exchange: `adapter_jsonrpc_request`
 * builds the envelope from a method, a params text and an optional id, and
 * `parse_jsonrpc_response` turns a body into the result's text or an error. Both write JSON
 * compactly with sorted keys, so the tests can compare whole strings. Failures are compared by
 * their display text, which carries the error code as well as the message.
 */
#include "core/clients/adapters/adapter_jsonrpc.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace adapter_jsonrpc_test {

TEST(AdapterJsonRpcRequest, SortedCompactEnvelope) {
  EXPECT_EQ(adapter_jsonrpc_request("m", " {\"b\":2, \"a\":1}", 1),
            R"({"id":1,"jsonrpc":"2.0","method":"m","params":{"a":1,"b":2}})");
  // Params that do not parse as JSON go out as a JSON string, and without an id the member is left
  // out altogether, which makes the request a notification.
  EXPECT_EQ(adapter_jsonrpc_request("m", "x", std::nullopt), R"({"jsonrpc":"2.0","method":"m","params":"x"})");
  EXPECT_EQ(adapter_jsonrpc_request("m\n", "", 2), R"({"id":2,"jsonrpc":"2.0","method":"m\n","params":""})");
  EXPECT_EQ(adapter_jsonrpc_request("m", "[1, {\"z\":null,\"y\":[]}]", 3),
            R"({"id":3,"jsonrpc":"2.0","method":"m","params":[1,{"y":[],"z":null}]})");
}

TEST(AdapterJsonRpcRequest, ParamsKeepTheServicesOwnNesting) {
  // A summary's result value may hold metadata nested 128 levels deep, inside a few levels of
  // the summary itself: those params still go out as JSON, not as a string of JSON.
  std::string deep = "{\"summary\":{\"results\":[{\"value\":";
  // With the four levels around them and the envelope, the brackets reach 4 + 128 + 1 = 133
  // levels, so a parser limit of 128 would turn these params into a string.
  for (int i = 0; i < 128; ++i) deep += "[";
  for (int i = 0; i < 128; ++i) deep += "]";
  deep += "}]}}";
  const std::string body = adapter_jsonrpc_request("commit.session", deep, 1);
  EXPECT_EQ(body, R"({"id":1,"jsonrpc":"2.0","method":"commit.session","params":)" + deep + "}");
}

TEST(ParseJsonRpcResponse, Answers) {
  struct Case {
    std::string body;
    std::optional<std::string> result;  // none: a failure, shown as `shown`
    std::string shown;
  };
  // An `error` member wins over `result`, even when it is null. A code that is no signed 64-bit
  // integer becomes -1: 1.5 and 18446744073709551615 do, while -9223372036854775808 still fits. A
  // message that is missing or not a string reads as "Unknown error". In the trailing-characters
  // case the first object takes columns 1 to 12 and a space column 13, hence column 14.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{ "b" : [1, 2], "a" : {"d":1,"c":2} }})", R"({"a":{"c":2,"d":1},"b":[1,2]})"},
      {R"({"result":null})", "null"},
      {"{\"result\":7}\r\n", "7"},
      {R"({"result":1,"error":{"code":-32001,"message":"denied"}})", std::nullopt, "IPC error (jsonrpc_-32001): denied"},
      {R"({"error":"boom","result":1})", std::nullopt, "IPC error (jsonrpc_-1): Unknown error"},
      {R"({"error":null,"result":1})", std::nullopt, "IPC error (jsonrpc_-1): Unknown error"},
      {R"({"error":{"code":1.5,"message":7}})", std::nullopt, "IPC error (jsonrpc_-1): Unknown error"},
      {R"({"error":{"code":18446744073709551615,"message":"m"}})", std::nullopt, "IPC error (jsonrpc_-1): m"},
      {R"({"error":{"code":-9223372036854775808}})", std::nullopt,
       "IPC error (jsonrpc_-9223372036854775808): Unknown error"},
      {"[1]", std::nullopt, "IPC error (no_result): response missing 'result' field"},
      {"{}", std::nullopt, "IPC error (no_result): response missing 'result' field"},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt, "IPC error (no_result): response missing 'result' field"},
      {R"({"result":1} {"result":2})", std::nullopt, "IPC error (invalid_json): parse failed: trailing characters at line 1 column 14"},
      {"", std::nullopt, "IPC error (invalid_json): parse failed: EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = parse_jsonrpc_response(c.body);
    if (c.result) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().message();
      EXPECT_EQ(*read, *c.result) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().message(), c.shown) << c.body;
    }
  }
}

}  // namespace adapter_jsonrpc_test
}  // namespace dravolumen::core
