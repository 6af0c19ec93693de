#include "core/clients/transport/transport_endpoint.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace transport_endpoint_test {

TEST(TransportEndpointRead, AcceptedForms) {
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
    EXPECT_EQ(read.error().message, message) << text;
    EXPECT_EQ(endpoint_from_json_text(text), std::nullopt) << text;
  }
}

TEST(TransportEndpoint, TextAndDebugForms) {
  EXPECT_EQ(endpoint_display(endpoint::Tcp{"::1", 80}), "tcp://::1:80");
  EXPECT_EQ(endpoint_debug_text(endpoint::Tcp{"::1", 80}), R"(Tcp { host: "::1", port: 80 })");
  EXPECT_EQ(endpoint_debug_text(endpoint::Uds{"/p\n"}), R"(Uds { path: "/p\n" })");
  EXPECT_EQ(endpoint_debug_text(endpoint::MeshRelay{"p", "c"}, true),
            "MeshRelay {\n    peer_id: \"p\",\n    capability: \"c\",\n}");
}

}  // namespace transport_endpoint_test
}  // namespace dravolumen::core
