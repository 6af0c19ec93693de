/*
 * Checks how a transport endpoint is read from JSON text and how it is written back for display
 * and debugging. The reading tests are tables run through both entry points:
 * read_transport_endpoint, which explains a refusal, and endpoint_from_json_text, which gives an
 * empty optional instead. The expected messages are compared word for word, so a change of wording
 * in the reader shows up here.
 */
#include "core/clients/transport/transport_endpoint.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace transport_endpoint_test {

TEST(TransportEndpointRead, AcceptedForms) {
  // The tag may stand anywhere among the keys. Unknown keys, and keys of another variant, are
  // ignored whatever their type, as with the uds case whose port is a string. The array form gives
  // the tag first and then the fields in order. Ports 0 and 65535 are the two ends of the accepted
  // range.
  const std::pair<std::string, TransportEndpoint> cases[] = {
      {R"({"port":80,"host":"h","transport":"tcp"})", endpoint::Tcp{"h", 80}},
      {R"({"transport":"tcp","host":"h","port":0,"path":"/p","other":[1]})", endpoint::Tcp{"h", 0}},
      {R"({"transport":"tcp","host":"h","port":65535})", endpoint::Tcp{"h", 65535}},
      {R"({"transport":"uds","path":""})", endpoint::Uds{""}},
      {"{\"transport\":\"uds\",\"path\":\"/run/p.sock\"}\n", endpoint::Uds{"/run/p.sock"}},
      {R"(["uds","/run/p.sock"])", endpoint::Uds{"/run/p.sock"}},
      {R"(["tcp","h",9])", endpoint::Tcp{"h", 9}},
      {R"({"capability":"c","transport":"mesh_relay","peer_id":"p"})", endpoint::MeshRelay{"p", "c"}},
      {R"({"transport":"uds","path":"/a","port":"ignored","host":1})", endpoint::Uds{"/a"}},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_transport_endpoint(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, expected) << text;
    EXPECT_EQ(endpoint_from_json_text(text), expected) << text;
  }
}

TEST(TransportEndpointRead, Refusals) {
  // The array lengths count the fields after the tag, so ["tcp","h"] has length 1 where 2 are
  // needed. One element too many is reported as trailing characters instead. A repeated key is
  // refused even when both values are equal.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"transport":"TCP","host":"h","port":1})", "unknown variant `TCP`, expected one of `uds`, `tcp`, `mesh_relay`"},
      {R"({"transport":"tcp","host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"transport":"tcp","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"transport":"tcp","host":"h"})", "missing field `port`"},
      {R"({"host":"h","port":1})", "missing field `transport`"},
      {R"({"transport":"uds","transport":"uds","path":"/p"})", "duplicate field `transport`"},
      {R"({"transport":"uds","path":"/p","path":"/q"})", "duplicate field `path`"},
      {R"(["tcp","h"])", "invalid length 1, expected struct variant TransportEndpoint::Tcp with 2 elements"},
      {R"(["uds"])", "invalid length 0, expected struct variant TransportEndpoint::Uds with 1 element"},
      {R"(["uds","/p","/q"])", "trailing characters"},
      {R"([])", "missing field `transport`"},
      {R"("uds")", "invalid type: string \"uds\", expected internally tagged enum TransportEndpoint"},
      {"{\"transport\":\"uds\",\"path\":\"/p\"}x", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_transport_endpoint(text);
    ASSERT_FALSE(read) << text;
    // `message` is the bare reason; text(), used in the next test, adds the line and column.
    EXPECT_EQ(read.error().message, message) << text;
    EXPECT_EQ(endpoint_from_json_text(text), std::nullopt) << text;
  }
}

// A tag fault is told as a tag fault, where it stands, as every other refusal is.
TEST(TransportEndpointRead, TagFaultsNameTheTagAndItsPlace) {
  // Columns count from 1, and the place depends on the kind of value. A string is placed at its
  // closing quote: "TCP" fills columns 25 to 29, which gives 29. Null, a boolean or an array is
  // placed at its first character, and the integer 5 at column 14 is reported one past it, at 15.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"host":"h","transport":"TCP","port":1})",
       "unknown variant `TCP`, expected one of `uds`, `tcp`, `mesh_relay` at line 1 column 29"},
      {R"({"transport":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 15"},
      {R"({"transport":null,"path":"/p"})", "invalid type: null, expected variant identifier at line 1 column 14"},
      {R"({"transport":["uds"]})", "invalid type: sequence, expected variant identifier at line 1 column 14"},
      {"[\n true, \"/p\"]", "invalid type: boolean `true`, expected variant identifier at line 2 column 2"},
      {"[\"unix\", \"/p\"]", "unknown variant `unix`, expected one of `uds`, `tcp`, `mesh_relay` at line 1 column 7"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_transport_endpoint(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), message) << text;
  }
}

TEST(TransportEndpoint, TextAndDebugForms) {
  // The display form joins host and port with a colon and puts no brackets around an IPv6 address.
  EXPECT_EQ(endpoint_display(endpoint::Tcp{"::1", 80}), "tcp://::1:80");
  EXPECT_EQ(endpoint_debug_text(endpoint::Tcp{"::1", 80}), R"(Tcp { host: "::1", port: 80 })");
  // The expected text is a raw string, so the newline in the path must come out as a backslash and
  // an "n".
  EXPECT_EQ(endpoint_debug_text(endpoint::Uds{"/p\n"}), R"(Uds { path: "/p\n" })");
  // Passing true selects the form with one field per line, indented by four spaces, with a comma
  // after the last field too.
  EXPECT_EQ(endpoint_debug_text(endpoint::MeshRelay{"p", "c"}, true),
            "MeshRelay {\n    peer_id: \"p\",\n    capability: \"c\",\n}");
}

}  // namespace transport_endpoint_test
}  // namespace dravolumen::core
