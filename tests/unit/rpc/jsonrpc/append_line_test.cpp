#include "rpc/jsonrpc/append_line.hpp"

#include <array>
#include <regex>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "rpc/handshake/zelq_connection.hpp"
#include "rpc/http/http_router.hpp"
#include "rpc/jsonrpc/handler/events.hpp"
#include "rpc/jsonrpc/request_processing.hpp"
#include "unit/rpc/jsonrpc/dispatch_test_support.hpp"

namespace dravolumen::rpc {
namespace append_line_test {

namespace bj = boost::json;

constexpr std::string_view kSession = "0191e0a5-7b6c-7d4e-8f00-112233445566";
constexpr std::string_view kParent = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The line of a request, `params` the members of its params object, the session's text where
// "{s}" stands.
std::string line_of(std::string_view id, std::string_view params, std::string_view session = kSession) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"dag.event.append","params":{{{}}}}})", id,
                     fmt::format(fmt::runtime(params), fmt::arg("s", session)));
}

// Lines of the shape the direct reader takes.
std::vector<std::string> taken_lines() {
  return {
      // The load driver's line.
      line_of("1", R"("agent":"did:key:z6Mkbench","event_type":{{"AgentAction":{{"action":"move"}}}},)"
                   R"("metadata":[{{"key":"x","value":"1"}},{{"key":"y","value":"2"}},{{"key":"zone","value":"north"}}],)"
                   R"("session_id":"{s}")"),
      line_of(R"("req-7")", R"("session_id":"{s}","event_type":"SessionStart")"),
      line_of("-9", R"("event_type":"SessionStart","session_id":"{s}","parents":[],"metadata":[],"agent":null)"),
      line_of("0", R"("session_id":"{s}","event_type":"DataDelete","parents":null,"metadata":null,"payload_ref":null)"),
      line_of("123456789012345678",
              fmt::format(R"("session_id":"{{s}}","event_type":"ItemDrop","parents":["{}","{}"],"payload_ref":"blob-1")",
                          kParent, std::string(64, '0'))),
      // Texts inside the event kind may carry escapes: that value is read by the parser itself.
      line_of(R"("")", R"("session_id":"{s}","event_type":{{"AgentAction":{{"action":"m\u00f6ve \"x\""}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"SessionEnd":{{"outcome":{{"Failure":{{"reason":"r"}}}}}}}})"),
      // A kind whose parts are not all plain, and one with a repeated member (the last wins).
      line_of("2", R"("session_id":"{s}","event_type":{{"AgentAction":{{"action":"a","skipped":[1.5,true,null]}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"AgentAction":{{"action":"a","action":"b"}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"Extraction":{{"success":false}}}})"),
      line_of("3", R"("session_id":"{s}","event_type":{{"Extraction":{{"success":true}}}},"agent":"a")"),
      // Kinds in the plain form with fields of every type, nested enums among them, in any order.
      line_of("2", R"("session_id":"{s}","event_type":{{"SliceCheckout":{{"mode":{{"Escrow":)"
                   R"({{"required_confirmations":4294967295}}}},"slice_id":"0190A8C2-7B3E-7C00-8000-00000000ABCD"}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"SliceCheckout":{{"slice_id":"0190a8c27b3e7c00800000000000abcd",)"
                   R"("mode":{{"Consignment":{{"consignee":"did:key:c"}}}}}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"AgentJoin":{{"role":{{"Custom":"auditor"}}}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"MeshLeave":{{"reason":"Evicted","mesh_id":"m","gate":"g"}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"DataCreate":{{"schema":null}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"DataCreate":{{}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"Result":{{"confidence_percent":255}}}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"SessionStart":null}})"),
      line_of("2", R"("session_id":"{s}","event_type":{{"AgentJoin":{{"role":{{"Owner":null}}}}}})"),
      // Plain parts of every form, nested: integers, texts, literals, arrays and objects.
      line_of("3", R"("session_id":"{s}","event_type":{{"FamilyEnrollment":{{"family_id":"f","gate":"g",)"
                   R"("tarvel_count":3,"extra":[-2,"a",[true,false,null],{{"k":{{}},"l":[]}}]}}}})"),
      // Metadata keys and values in either order; a later pair of a key kept as sent.
      line_of("4", R"("session_id":"{s}","event_type":"SessionStart","metadata":[{{"value":"v","key":"k"}},{{"key":"k","value":"w"}}])"),
      // The other UUID forms parse_session_id reads.
      line_of("5", R"("session_id":"{{0191E0A5-7B6C-7D4E-8F00-112233445566}}","event_type":"SessionStart")"),
      // White space wherever the grammar allows it, members in another order.
      std::string(" \t{ \"params\" : { \"session_id\" : \"") + std::string(kSession) +
          "\" ,\r\n \"event_type\" : \"SessionStart\" } , \"method\" : \"dag.event.append\" , \"id\" : 6 , "
          "\"jsonrpc\" : \"2.0\" }  ",
  };
}

// Lines of other shapes, each left to the general path.
std::vector<std::string> refused_lines() {
  const std::string minimal = R"("session_id":"{s}","event_type":"SessionStart")";
  const std::string full = line_of("1", minimal);
  return {
      "[" + full + "]",
      full + " " + full,
      full + ",",
      full.substr(0, full.size() - 1) + R"(,"extra":1})",
      full.substr(0, full.size() - 1) + R"(,"id":2})",
      line_of("null", minimal),
      line_of("1.0", minimal),
      line_of("1e2", minimal),
      line_of("-0", minimal),
      line_of("01", minimal),
      line_of("1234567890123456789", minimal),
      line_of(R"(")" + std::string(kAppendLineIdBytes + 1, 'i') + R"(")", minimal),
      line_of(R"("a\u0041")", minimal),
      line_of("true", minimal),
      R"({"id":1,"jsonrpc":"2.0","method":"dravolumen.dag.event.append","params":{}})",
      R"({"id":1,"jsonrpc":"2.0","method":"dag.event.append_batch","params":{}})",
      R"({"id":1,"jsonrpc":"1.0","method":"dag.event.append","params":{}})",
      R"({"id":1,"jsonrpc":"2.0","method":"dag.event.append","params":null})",
      R"({"id":1,"jsonrpc":"2.0","method":"dag.event.append","params":[]})",
      R"({"id":1,"jsonrpc":"2.0","method":"dag.event.append"})",
      R"({"jsonrpc":"2.0","method":"dag.event.append","params":{}})",
      line_of("1", minimal + R"(,"_bearer_token":"t")"),
      line_of("1", minimal + R"(,"session_id":"{s}")"),
      line_of("1", minimal + R"(,"other":1)"),
      line_of("1", R"("session_id":"{s}")"),
      line_of("1", R"("event_type":"SessionStart")"),
      line_of("1", minimal, "not-a-uuid"),
      line_of("1", R"("session_id":"{s}","event_type":"NoSuchKind")"),
      line_of("1", R"("session_id":"{s}","event_type":{{"AgentAction":{{}}}})"),
      line_of("1", R"("session_id":"{s}","event_type":{{"AgentAction":{{"action":5}}}})"),
      line_of("1", R"("session_id":"{s}","event_type":{{"AgentAction":{{"action":"a"}},"Extraction":{{}}}})"),
      line_of("1", R"("session_id":"{s}","event_type":{{"AgentAction":{{"action":"a"}})"),
      line_of("1", R"("session_id":"{s}","event_type":{{"AgentAction":{{"action":"a",}}}})"),
      line_of("1", R"("session_id":"{s}","event_type":{{"Result":{{"confidence_percent":256}}}})"),
      line_of("1", R"("session_id":"{s}","event_type":{{"SliceOperation":{{"operation":"o","slice_id":"x"}}}})"),
      line_of("1", R"("session_id":"{s}","event_type":"AgentAction")"),
      line_of("1", minimal + R"(,"agent":5)"),
      line_of("1", minimal + R"(,"agent":"\u0041")"),
      line_of("1", minimal + ",\"agent\":\"caf\xc3\xa9\""),
      line_of("1", minimal + R"(,"payload_ref":7)"),
      line_of("1", minimal + R"(,"parents":"x")"),
      line_of("1", minimal + R"(,"parents":["abc"])"),
      line_of("1", minimal + fmt::format(R"(,"parents":["{}",])", kParent)),
      line_of("1", minimal + R"(,"parents":[[1,2,3]])"),
      line_of("1", minimal + R"(,"metadata":[{{"key":"k"}}])"),
      line_of("1", minimal + R"(,"metadata":[{{"key":"k","value":1}}])"),
      line_of("1", minimal + R"(,"metadata":[{{"key":"k","value":"v","note":"n"}}])"),
      line_of("1", minimal + R"(,"metadata":[{{"key":"k","key":"j","value":"v"}}])"),
      line_of("1", minimal + R"(,"metadata":["k"])"),
      line_of("1", minimal + R"(,"metadata":{{}})"),
      "{}",
      "",
      "\xef\xbb\xbf" + full,
  };
}

// The general path's reading of a line: the envelope, then the params as the handler reads
// them; none when any step refuses.
std::optional<std::pair<bj::value, AppendEventRequest>> general_reading(std::string_view line) {
  core::json::RepeatedKeyWatch watch{kEnvelopeMembers, {}};
  auto message = core::json::parse(line, watch);
  if (!message) return std::nullopt;
  auto request = read_jsonrpc_request(*message, repeated_envelope_members(watch, core::json::RepeatedKeys::kWholeText));
  if (!request || request->jsonrpc != "2.0" || request->method != "dag.event.append" || request->id.is_null()) {
    return std::nullopt;
  }
  const bj::object* params = request->params.if_object();
  if (params == nullptr || params->contains("_bearer_token")) return std::nullopt;
  auto event = read_append_event(*params);
  if (!event) return std::nullopt;
  return std::pair{request->id, std::move(*event)};
}

// Every line taken reads as the general path reads it: the same id and the same request record.
TEST(AppendLineTest, ALineTakenReadsAsTheGeneralPathReadsIt) {
  AppendLineMemory memory;
  for (const std::string& line : taken_lines()) {
    auto direct = read_append_line(line, memory);
    ASSERT_TRUE(direct) << line;
    auto general = general_reading(line);
    ASSERT_TRUE(general) << line;
    EXPECT_EQ(direct->id(), general->first) << line;
    EXPECT_EQ(direct->request, general->second) << line;
  }
}

// A line naming the agent its connection's last line named takes that agent's text, shared;
// one naming another agent, or none, reads as its own, and the next line compares with the
// agent last named.
TEST(AppendLineTest, ALineNamingTheLastAgentAgainSharesItsText) {
  const auto line = [](std::string_view agent) {
    return line_of("1", fmt::format(R"("session_id":"{{s}}","event_type":"SessionStart","agent":{})", agent));
  };
  AppendLineMemory memory;
  const auto first = read_append_line(line(R"("did:key:a")"), memory);
  const auto again = read_append_line(line(R"("did:key:a")"), memory);
  const auto none = read_append_line(line("null"), memory);
  const auto longer = read_append_line(line(R"("did:key:ab")"), memory);
  const auto shorter = read_append_line(line(R"("did:key:a")"), memory);
  ASSERT_TRUE(first && again && none && longer && shorter);
  EXPECT_EQ(again->request.agent->view(), "did:key:a");
  EXPECT_EQ(again->request.agent->view().data(), first->request.agent->view().data());
  EXPECT_FALSE(none->request.agent);
  EXPECT_EQ(longer->request.agent->view(), "did:key:ab");
  EXPECT_EQ(shorter->request.agent->view(), "did:key:a");
  EXPECT_NE(shorter->request.agent->view().data(), first->request.agent->view().data());
}

TEST(AppendLineTest, EveryOtherShapeIsLeftToTheGeneralPath) {
  AppendLineMemory memory;
  for (const std::string& line : refused_lines()) EXPECT_FALSE(read_append_line(line, memory)) << line;
}

// The answer of every line, taken or not, as the newline transport gives it (the direct path
// first) and as the general path alone gives it, on services in the same state, byte for byte
// but for the new vertex's id (its timestamp is the clock's), with the same gate lines logged.
class AppendLineAnswerTest : public testing::DispatchFixture {
 protected:
  AppendLineMemory memory_;  // one connection's, across the lines it serves

  std::string general_answer(std::string_view line, const JsonRpcScope& scope) {
    core::json::RepeatedKeyWatch watch{kEnvelopeMembers, {}};
    auto message = core::json::parse(line, watch);
    if (!message) return core::json::serialize(jsonrpc_parse_error_response(message.error()));
    const std::uint32_t repeated = repeated_envelope_members(watch, core::json::RepeatedKeys::kWholeText);
    boost::asio::io_context io;
    std::string out;
    boost::asio::co_spawn(io, process_jsonrpc_message(std::move(*message), repeated, scope),
                          [&out](std::exception_ptr error, JsonRpcResponse response) {
                            if (error) std::rethrow_exception(error);
                            response.append_to(out);
                          });
    io.run();
    return out;
  }

  // The answer and the log of each way, the vertex ids masked.
  struct Served {
    std::string answer;
    std::string log;
    bool taken = false;
  };
  Served serve(std::string_view line, const std::shared_ptr<DravoLumenRpcServer>& server, const MethodGate& gate,
               bool direct) {
    HandlerDispatcher dispatcher{pool_};
    const CallerContext caller = testing::own_user_caller();
    const JsonRpcScope scope{dispatcher, server, gate, caller};
    core::log::Capture capture;
    Served served;
    if (direct) served.taken = answer_append_line(line, scope, memory_, served.answer);
    if (!served.taken) {
      EXPECT_EQ(served.answer, "") << line;
      served.answer = general_answer(line, scope);
    }
    static const std::regex kVertexId(R"re("result":"[0-9a-f]{64}")re");
    served.answer = std::regex_replace(served.answer, kVertexId, R"("result":"<vertex>")");
    served.log = gate_lines(capture.text());
    return served;
  }

  // The WARN lines of the gates, one per line of the log, without what varies between runs.
  static std::string gate_lines(const std::string& log) {
    std::string lines;
    for (std::string_view needle : {"unauthenticated call to protected method", "rejected: tarvel not ready",
                                    "REJECTED unauthenticated", "JSON-RPC handler failed"}) {
      for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        lines += std::string(needle) + "\n";
      }
    }
    return lines;
  }

  std::vector<std::string> all_lines(std::string_view session) {
    std::vector<std::string> lines;
    for (const std::string& line : taken_lines()) lines.push_back(replace_session(line, session));
    for (const std::string& line : refused_lines()) lines.push_back(replace_session(line, session));
    // Well-formed lines the service refuses: an unknown session, a parent it does not hold.
    lines.push_back(line_of("7", R"("session_id":"{s}","event_type":"SessionStart")"));
    lines.push_back(replace_session(
        line_of("8", fmt::format(R"("session_id":"{{s}}","event_type":"SessionStart","parents":["{}"])", kParent)),
        session));
    return lines;
  }

  // The usual service, one whose gate refuses tokenless calls, one not yet running.
  using Service = std::pair<const std::shared_ptr<DravoLumenRpcServer>*, const MethodGate*>;
  std::array<Service, 3> services() const {
    return {{{&server_, &gate_}, {&server_, &enforced_}, {&stopped_, &gate_}}};
  }

  static std::string replace_session(std::string line, std::string_view session) {
    for (std::size_t at = line.find(kSession); at != std::string::npos; at = line.find(kSession, at)) {
      line.replace(at, kSession.size(), session);
      at += session.size();
    }
    return line;
  }

  const MethodGate enforced_{nullptr, AuthMode::Enforced};
  const std::shared_ptr<DravoLumenRpcServer> stopped_ = std::make_shared<DravoLumenRpcServer>(make_engine(false));
};

// One service serves both ways in turn: only the appends change it, and an answer never shows
// what they added.
TEST_F(AppendLineAnswerTest, EveryLineIsAnsweredAsTheGeneralPathAnswersIt) {
  const std::string session = text("dag.session.create", "{}");
  std::size_t taken = 0;
  for (const std::string& line : all_lines(session)) {
    for (const auto& [server, gate] : services()) {
      const Served direct = serve(line, *server, *gate, true);
      const Served general = serve(line, *server, *gate, false);
      EXPECT_EQ(direct.answer, general.answer) << line;
      EXPECT_EQ(direct.log, general.log) << line;
      if (server == &server_ && gate == &gate_) taken += direct.taken ? 1 : 0;
    }
  }
  // The taken lines and the two the service refuses once it has read them.
  EXPECT_EQ(taken, taken_lines().size() + 2);
}

// A taken line meets the permissive gate once and appends once.
TEST_F(AppendLineAnswerTest, ALineTakenMeetsTheGateOnceAndAppendsOnce) {
  const std::string session = text("dag.session.create", "{}");
  const std::string line = line_of("1", R"("session_id":"{s}","event_type":"SessionStart")", session);
  const Served served = serve(line, server_, gate_, true);
  ASSERT_TRUE(served.taken);
  EXPECT_EQ(served.answer, R"({"id":1,"jsonrpc":"2.0","result":"<vertex>"})");
  EXPECT_EQ(served.log, "unauthenticated call to protected method\n");
  EXPECT_EQ(ok("dag.frontier.get", R"({"session_id":")" + session + R"("})").as_array().size(), 1u);
}

// A connection's lines read their metadata pairs into the array its previous line's pairs
// had: each vertex keeps its own line's pairs, as the general path keeps them, and nothing of
// an earlier line's, whether the line has more pairs, fewer, none, or repeated keys.
TEST_F(AppendLineAnswerTest, EachLineKeepsItsOwnMetadataOnly) {
  const std::string session = text("dag.session.create", "{}");
  const std::string_view lists[] = {
      R"([{"key":"a","value":"1"},{"key":"b","value":"2"},{"key":"c","value":"a value longer than a short text's room"}])",
      R"([{"key":"z","value":"9"}])",
      "[]",
      R"([{"key":"y","value":"8"},{"key":"x","value":"7"}])",
      "null",
      R"([{"key":"b","value":"x"},{"key":"a","value":"y"},{"key":"b","value":"z"},{"key":"c","value":"w"}])",
  };
  HandlerDispatcher dispatcher{pool_};
  const CallerContext caller = testing::own_user_caller();
  const JsonRpcScope scope{dispatcher, server_, gate_, caller};
  const auto metadata_of = [&](const std::string& answer) {
    auto parsed = core::json::parse(answer);
    EXPECT_TRUE(parsed) << answer;
    const std::string id(parsed->at("result").as_string());
    return core::json::serialize(
        ok("dag.vertex.get", R"({"session_id":")" + session + R"(","vertex_id":")" + id + R"("})").at("metadata"));
  };
  for (std::string_view list : lists) {
    const std::string line = R"({"id":1,"jsonrpc":"2.0","method":"dag.event.append","params":{"session_id":")" +
                             session + R"(","event_type":"SessionStart","metadata":)" + std::string(list) + "}}";
    std::string direct;
    ASSERT_TRUE(answer_append_line(line, scope, memory_, direct)) << line;
    EXPECT_EQ(metadata_of(direct), metadata_of(general_answer(line, scope))) << line;
  }
}

// Hands every call on, counting the appends run at once: whether a transport took the direct path.
class CountingDispatcher : public MethodDispatcher {
 public:
  explicit CountingDispatcher(MethodDispatcher& inner) : inner_(inner) {}

  boost::asio::awaitable<HandlerResult> dispatch(std::string_view method, bj::value params,
                                                 const std::shared_ptr<DravoLumenRpcServer>& server,
                                                 const MethodGate& gate, const CallerContext& caller) override {
    return inner_.dispatch(method, std::move(params), server, gate, caller);
  }
  Begun begin_dispatch(std::string_view method, bj::value params, const std::shared_ptr<DravoLumenRpcServer>& server,
                       const MethodGate& gate, const CallerContext& caller) override {
    return inner_.begin_dispatch(method, std::move(params), server, gate, caller);
  }
  std::optional<AppendOutcome> append_at_once(AppendEventRequest& request,
                                              const std::shared_ptr<DravoLumenRpcServer>& server,
                                              const MethodGate& gate, const CallerContext& caller) override {
    auto outcome = inner_.append_at_once(request, server, gate, caller);
    if (outcome) ++at_once;
    return outcome;
  }

  std::size_t at_once = 0;

 private:
  MethodDispatcher& inner_;
};

enum class Transport : std::uint8_t { HttpLoopback, HttpRemote, Sealed };

// The same message for the general path alone: one the direct reader takes gets its "2.0"
// written with an escape, which that reader never takes and the parser reads as the same text;
// any other is left as it is (it takes the general path everywhere, and an error's position
// stays where it was).
std::string general_only(std::string line) {
  AppendLineMemory memory;
  if (!read_append_line(line, memory)) return line;
  line.replace(line.find(R"("2.0")"), 5, R"("2\u002e0")");
  return line;
}

// The other JSON-RPC transports through their own entries, each answer as a client gets it:
// the HTTP router's status, headers and body for a POST from a loopback and from a remote
// client, the plaintext the sealed loop seals for a caller of the family handshake.
class TransportAnswerTest : public AppendLineAnswerTest {
 protected:
  struct Answered {
    std::string answer;
    std::string log;
  };

  Answered answer(Transport transport, std::string message, const std::shared_ptr<DravoLumenRpcServer>& server,
                  const MethodGate& gate, CountingDispatcher& dispatcher) {
    const CallerContext sealed_caller{std::nullopt, std::nullopt, testing::own_user_caller().peer,
                                      CallerOrigin::ZelqAuthenticated};
    const JsonRpcScope sealed_scope{dispatcher, server, gate, sealed_caller};
    const HttpRouter router{dispatcher, server, gate};
    core::log::Capture capture;
    std::string out;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          if (transport == Transport::Sealed) {
            alignas(std::max_align_t) std::array<unsigned char, kJsonRpcArenaBytes> arena;
            AppendLineMemory memory;
            auto answering = zelq_sealed_answer(message, sealed_scope, arena, memory, out);
            auto answered = co_await std::move(answering);
            if (!answered) out = "failed: " + answered.error();
            co_return;
          }
          const CallerOrigin origin =
              transport == Transport::HttpLoopback ? CallerOrigin::Loopback : CallerOrigin::Remote;
          auto handling = router.handle_rpc_post(std::move(message), origin);
          const HttpResponse response = co_await std::move(handling);
          out = std::to_string(response.status) + "\n";
          for (const auto& [name, value] : response.headers) out += name + ": " + value + "\n";
          out += "\n" + response.body;
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    io.run();
    static const std::regex kDigest(R"re([0-9a-f]{64})re");
    return Answered{std::regex_replace(out, kDigest, "<vertex>"),
                    std::regex_replace(logged(capture.text()), kDigest, "<vertex>")};
  }

  // Whole lines of the gates and the parse errors: the origin the gate saw is in them.
  static std::string logged(const std::string& log) {
    std::string lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      for (std::string_view needle : {"method gate", "not ready", "parse error", "handler failed"}) {
        if (line.find(needle) != std::string::npos) {
          lines += line + "\n";
          break;
        }
      }
    }
    return lines;
  }
};

// Every message is answered on each transport as the general path answers it there, with the
// same lines logged, under the permissive and the enforced gate and with the engine not yet
// running; the usual append takes the direct path on each of them.
TEST_F(TransportAnswerTest, EveryMessageIsAnsweredAsTheGeneralPathAnswersItOnEachTransport) {
  const std::string session = text("dag.session.create", "{}");
  for (const Transport transport : {Transport::HttpLoopback, Transport::HttpRemote, Transport::Sealed}) {
    const int shown = static_cast<int>(transport);
    std::size_t taken = 0;
    for (const std::string& line : all_lines(session)) {
      const std::string general = general_only(line);
      AppendLineMemory memory;
      ASSERT_FALSE(read_append_line(general, memory)) << general;
      for (const auto& [server, gate] : services()) {
        HandlerDispatcher handlers{pool_};
        CountingDispatcher dispatcher{handlers};
        const Answered direct = answer(transport, line, *server, *gate, dispatcher);
        const std::size_t direct_at_once = std::exchange(dispatcher.at_once, 0);
        const Answered alone = answer(transport, general, *server, *gate, dispatcher);
        EXPECT_EQ(dispatcher.at_once, 0u) << shown << " " << general;
        EXPECT_EQ(direct.answer, alone.answer) << shown << " " << line;
        EXPECT_EQ(direct.log, alone.log) << shown << " " << line;
        if (server == &server_ && gate == &gate_) taken += direct_at_once;
      }
    }
    EXPECT_EQ(taken, taken_lines().size() + 2) << shown;
  }
}

}  // namespace append_line_test
}  // namespace dravolumen::rpc
