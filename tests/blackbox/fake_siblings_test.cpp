// The fakes themselves, driven by hand-made bytes: what the black-box tests conclude from
// them is only as good as their decoding and their records.

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/fake_siblings/fake_discovery.hpp"
#include "blackbox/fake_siblings/fake_orchestrator.hpp"

namespace dravolumen::blackbox::fake_siblings_test {

using namespace dravolumen::fake_siblings;

// A client socket of the test's own, reading with a hang guard.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal gtest assertion cannot be used in a constructor, so a failed connect is reported and
    // the test goes on.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { ::close(fd_); }
  // A single send must take all the bytes. The fatal assertion leaves only this method, not the
  // calling test.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Reads until `count` bytes came, the peer closed, or the guard passed.
  std::string receive(std::size_t count) {
    std::string out;
    // The count is a minimum: a chunk is appended whole, so the result can be longer, and an
    // equality check then also notices surplus bytes that came along.
    while (out.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 s apply to each wait for data, not to the whole call.
      if (::poll(&p, 1, 10000) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// A call envelope as a binary RPC client frames it: 3 s left, a zero trace, call id 7.
std::string call_frame(std::uint64_t id, std::string_view message) {
  std::string payload;
  put_varint(payload, 0);
  put_varint(payload, 3);
  put_varint(payload, 0);
  payload += std::string(16, '\0');
  put_varint(payload, 0);
  put_varint(payload, 0);
  put_varint(payload, id);
  // The message follows the call id with no length of its own in front of it.
  payload += message;
  return binrpc_frame(payload);
}

// Both requests are sent before any reply is read, so the fake has to separate frames that may
// arrive in one receive and answer them in order.
TEST(FakeDiscovery, DecodesRegisterAndDiscoverCallsAndAnswersThemOnOneConnection) {
  FakeDiscovery discovery;
  discovery.set_services("signing", {{"e1", "signer-1", "/tmp/s.sock", "", std::nullopt}});

  std::string registration;
  put_varint(registration, kRegisterMethod);
  // The order is part of the encoding: the checks below expect the first text as service_id and
  // the fourth as endpoint.
  for (const char* text : {"dravolumen-x", "dravoLumen", "dag-engine", "http://127.0.0.1:1"}) put_text(registration, text);
  put_varint(registration, 0);
  std::string discover;
  put_varint(discover, kDiscoverMethod);
  put_text(discover, "signing");

  Client client(discovery.port());
  client.send(call_frame(7, registration));
  client.send(call_frame(8, discover));

  std::string reply_register;
  // A reply is the call id, one zero byte and the answer body. The id is what ties it to its
  // request, here 7 for the registration and 8 for the discovery.
  put_varint(reply_register, 7);
  reply_register.push_back('\0');
  reply_register += register_answer(true);
  std::string reply_discover;
  put_varint(reply_discover, 8);
  reply_discover.push_back('\0');
  reply_discover += discover_answer({{"e1", "signer-1", "/tmp/s.sock", "", std::nullopt}});
  const std::string expected = binrpc_frame(reply_register) + binrpc_frame(reply_discover);
  // Reading both replies first also means that both calls have been handled by the time they are
  // inspected below.
  EXPECT_EQ(client.receive(expected.size()), expected);

  const auto calls = discovery.calls_of(kRegisterMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call_id, 7u);
  EXPECT_EQ(calls[0].remaining_seconds, 3u);
  // The message is compared with the whole registration, method number included, while the decoder
  // below gets only the arguments.
  EXPECT_EQ(calls[0].message, registration);
  const auto decoded = decode_registration(calls[0].arguments);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->service_id, "dravolumen-x");
  EXPECT_EQ(decoded->endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(discovery.calls_of(kDiscoverMethod).size(), 1u);
  // The records hold the raw bytes of both frames.
  EXPECT_EQ(discovery.server().received(0), call_frame(7, registration) + call_frame(8, discover));
}

TEST(FakeDiscovery, ScriptsDropAndSilenceCalls) {
  FakeDiscovery discovery;
  discovery.set_call_script([](const BinrpcCall&, std::size_t nth) -> std::optional<BinrpcAction> {
    // The count starts at 0, so call 1 meets silence and call 2 the reset.
    return nth == 0 ? BinrpcAction::silent() : BinrpcAction::reset();
  });
  std::string registration;
  // The method number alone is enough, as the script looks at nothing but the call's position.
  put_varint(registration, kRegisterMethod);
  Client client(discovery.port());
  client.send(call_frame(1, registration));
  client.send(call_frame(2, registration));
  EXPECT_EQ(client.receive(1), "");  // the second call reset the connection, the first had no answer
  // receive() also returns an empty string when its guard runs out, so this checks separately that
  // the server ended the connection.
  EXPECT_TRUE(discovery.server().wait_for_end(0));
}

TEST(FakeDiscovery, AnswersAnHttpResolveAndRecordsItsHeadAndBody) {
  FakeDiscovery discovery;
  discovery.set_http_script([](const HttpRequest&, std::size_t) {
    return HttpReply{http_response(200, resolve_result_body({{"p1", "/tmp/p.sock", {"provenance:query"}}}))};
  });
  const std::string body = R"({"id":1})";
  // The length is computed from the body, 8 bytes here, and tells the reader where the request
  // ends while the client keeps its side open.
  const std::string request = "POST /rpc HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  Client client(discovery.port());
  client.send(request);
  // The count is far above the size of the reply, so the read goes on until the connection closes
  // or the guard passes.
  const std::string reply = client.receive(100000);
  // Only the status line and the result are looked for, which leaves the other headers and the
  // rest of the envelope free to change.
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(reply.find(R"("result":[{"service_id":"p1","address":"/tmp/p.sock","capabilities":["provenance:query"]}])"),
            std::string::npos)
      << reply;
  const auto requests = discovery.http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /rpc HTTP/1.1");
  // The header was sent as "Host" and is looked up in lower case.
  EXPECT_EQ(requests[0].header("host"), "h");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(discovery.server().received(0), request);
}

TEST(FakeOrchestrator, RecordsAProbeAsAnEmptyConnectionAndAnswersALine) {
  // Declared before the orchestrator and so destroyed after it: the server can still remove its
  // socket file before the directory goes.
  TempDir dir;
  FakeOrchestrator orchestrator(dir.path() / "orv.sock");
  { Client probe(orchestrator.path()); }
  // The probe above closed at the end of its block without sending anything. It connected first,
  // so it is connection 0 and this client is connection 1.
  Client client(orchestrator.path());
  client.send("{\"id\":1}\n");
  const std::string reply = client.receive(100000);
  EXPECT_EQ(reply, OrchestratorScript{}.reply);
  // The client is still open here, so this end comes from the fake's side after its reply.
  ASSERT_TRUE(orchestrator.server().wait_for_end(1));
  const auto records = orchestrator.server().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].received, "");
  EXPECT_EQ(records[1].received, "{\"id\":1}\n");
  // The probe adds no entry: it shows up as a connection record but not as a line.
  EXPECT_EQ(orchestrator.lines(), std::vector<std::string>{"{\"id\":1}\n"});
}

}  // namespace dravolumen::blackbox::fake_siblings_test
