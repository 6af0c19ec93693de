// The method handlers through dispatch_method, answers compared as the response lines a client
// reads.

#include <thread>

#include "core/base/blake3_hash.hpp"
#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "core/engine/mesh_event_task.hpp"
#include "rpc/jsonrpc/handler/vantacord.hpp"
#include "unit/rpc/jsonrpc/dispatch_test_support.hpp"

namespace dravolumen::rpc {
namespace handlers_test {

namespace bj = boost::json;
using testing::AnswerCase;
using testing::error_line;
using testing::error_prefix;
using testing::id_array;
using testing::json_text;
using testing::result_line;


// Takes the length from the hash itself, so a 32-byte hash gives 64 lower-case digits, the form in
// which vertex ids and roots travel as text.
std::string hash_hex(const core::Hash32& hash) { return core::to_hex(core::ByteView(hash.data(), hash.size())); }

// Hashes two child nodes into their parent, so the Merkle tests can build the root they expect by
// hand instead of asking the engine for it. Both arguments must be valid hex of at most 32 bytes:
// the decoded values are dereferenced and copied into fixed arrays without a check.
std::string pair_hex(std::string_view left, std::string_view right) {
  core::Hash32 a{}, b{};
  const core::Bytes l = *core::decode_hex(left), r = *core::decode_hex(right);
  std::copy(l.begin(), l.end(), a.begin());
  std::copy(r.begin(), r.end(), b.begin());
  return hash_hex(core::blake3_pair(a, b));
}

// Wraps the requests most tests need. GoogleTest builds a new fixture object for each test, and
// the tests that count all sessions or buffered events depend on starting from an empty engine.
class HandlersTest : public testing::DispatchFixture {
 protected:
  // Sends an empty object rather than no params, because dag.session.create refuses a request
  // without a params object.
  std::string create() { return text("dag.session.create", "{}"); }

  // Both optional arguments are pasted in as raw JSON: event_type needs its own quotes when it is
  // a string, and extra must begin with a comma. Returns the new vertex id as hex text.
  std::string append(const std::string& session, std::string_view event_type = R"("SessionStart")",
                     std::string_view extra = "") {
    return text("dag.event.append", fmt::format(R"({{"session_id":"{}","event_type":{}{}}})", session, event_type, extra));
  }

  // Read after refused requests to show that they stored nothing.
  std::uint64_t vertex_count(const std::string& session) {
    return ok("dag.session.get", fmt::format(R"({{"session_id":"{}"}})", session)).at("vertex_count").to_number<std::uint64_t>();
  }

  std::string sid(const std::string& session) { return fmt::format(R"({{"session_id":"{}"}})", session); }

  // A well-formed id that no test creates, so requests carrying it pass parsing and fail only at
  // the lookup.
  const std::string unknown_ = "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24";
  // 64 digits decode to exactly 32 bytes, so this id also gets past parsing and reaches the
  // lookup. Error texts show just its first 16 digits.
  const std::string no_vertex_ = std::string(64, 'e');
};

TEST_F(HandlersTest, SessionCreateGetAndTheirParameterTexts) {
  // Parameters that cannot be read answer -32602, while a readable id that names no session
  // answers -32603.
  EXPECT_EQ(call("dag.session.get"), error_line(-32602, "params must be an object"));
  EXPECT_EQ(call("dag.session.get", R"({"session_id":5})"), error_line(-32602, "missing or invalid 'session_id'"));
  EXPECT_EQ(call("dag.session.get", R"({"session_id":"abc"})"),
            error_line(-32602, "invalid session_id: invalid length: found 3"));
  // The doubled prefix is part of the answer: the RPC error puts its own kind before a message
  // that already has one. The batch answer in the Dehydration test carries the same message with
  // one prefix.
  EXPECT_EQ(call("dag.session.get", sid(unknown_)), error_line(-32603, "session not found: session not found: " + unknown_));

  const std::string s = create();
  // 36 characters is the hyphenated UUID form. Index 14 follows eight digits, a hyphen, four
  // digits and another hyphen, which makes it the version digit.
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(s[14], '7');
  // An id in braces and upper case is accepted as well, and the answer still spells it in the
  // plain lower-case form.
  std::string braced = "{" + s + "}";
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bj::value info = ok("dag.session.get", sid(braced));
  // The creation time differs on each run, so it is overwritten before the whole object is
  // compared as text.
  info.as_object()["created_at"] = 0;
  EXPECT_EQ(core::json::serialize(info),
            R"({"agents":[],"created_at":0,"description":null,"frontier":[],"genesis":[],"id":")" + s +
                R"(","session_type":"General","state":"Active","vertex_count":0})");
  // A parent_session string that is no id is refused, whereas the number 7 in the Gaming request
  // below is passed over and the session is created.
  EXPECT_EQ(call("dag.session.create", R"({"parent_session":"abc"})"),
            error_line(-32602, "invalid session_id: invalid length: found 3"));
  EXPECT_EQ(call("dag.session.create"), error_line(-32602, "params must be an object"));
  // Old schemas' session types silently become General; a valid one is kept.
  const std::string gaming = text("dag.session.create", R"({"session_type":{"Gaming":{"game_id":"g1"}},"parent_session":7})");
  EXPECT_EQ(core::json::serialize(ok("dag.session.get", sid(gaming)).at("session_type")), R"({"Gaming":{"game_id":"g1"}})");
  const std::string ephemeral = text("dag.session.create", R"({"session_type":"Ephemeral"})");
  EXPECT_EQ(ok("dag.session.get", sid(ephemeral)).at("session_type"), "General");
  // The three sessions are s, gaming and ephemeral, so the two refused creates above left nothing
  // behind. The list call also accepts an array as params.
  EXPECT_EQ(ok("dag.session.list", "[]").as_array().size(), 3u);
  EXPECT_EQ(call("dag.session.discard", sid(ephemeral)), result_line("null"));
  // Discarding is not repeatable: the session is gone after the first call, so the second one gets
  // the lookup error.
  EXPECT_EQ(call("dag.session.discard", sid(ephemeral)),
            error_line(-32603, "session not found: session not found: " + ephemeral));
}

TEST_F(HandlersTest, AppendReadBackAndRefusals) {
  const std::string s = create();
  // The payload_ref text itself becomes the payload: the three bytes of abc give size 3 and the
  // BLAKE3 digest expected below.
  const std::string v1 = append(s, R"("SessionStart")", R"(,"agent":"did:a","payload_ref":"abc")");
  bj::value vertex = ok("dag.vertex.get", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", s, v1));
  // The append request carries no timestamp, so the stored one is read back and pasted into the
  // expected text.
  const std::uint64_t t1 = vertex.at("timestamp").to_number<std::uint64_t>();
  EXPECT_EQ(core::json::serialize(vertex),
            R"({"agent":"did:a","event_type":"SessionStart","metadata":{},"parents":[],"payload":{"hash":)" +
                id_array("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85") +
                R"(,"size":3},"signature":null,"timestamp":)" + std::to_string(t1) + "}");

  // Shows how lenient metadata reading is: the later of two equal keys wins, so k ends as w, while
  // the number under n and the bare string x are dropped without an error. The parent is given as
  // a byte array here.
  const std::string v2 = append(
      s, R"({"SessionEnd":{"outcome":"Success"}})",
      ",\"parents\":[" + id_array(v1) +
          R"(],"metadata":[{"key":"k","value":"v"},{"key":"k","value":"w"},{"key":"n","value":5},"x"])");
  // Names the vertex by byte array where the earlier read used hex text; both forms must find the
  // same vertex.
  const std::string get_v2 = fmt::format(R"({{"session_id":"{}","vertex_id":{}}})", s, id_array(v2));
  EXPECT_EQ(core::json::serialize(ok("dag.vertex.get", get_v2).at("metadata")), R"({"k":{"String":"w"}})");
  // v2 names v1 as its parent, so v1 is no longer a tip and the frontier holds v2 alone, while v1,
  // having no parents, stays the one genesis vertex.
  EXPECT_EQ(call("dag.frontier.get", sid(s)), result_line("[" + json_text(v2) + "]"));
  EXPECT_EQ(call("dag.genesis.get", sid(s)), result_line("[" + json_text(v1) + "]"));
  EXPECT_EQ(call("dag.vertex.children", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", s, v1)),
            result_line("[" + json_text(v2) + "]"));

  // Builds 32 elements, four in the literal and 28 from the loop, so the length check passes and
  // the refusal comes from the value 256 at index 3.
  std::string bad_byte = "[0,0,0,256";
  for (int i = 4; i < 32; ++i) bad_byte += ",0";
  bad_byte += "]";
  // Puts the given members behind a valid session id, so each refusal below is caused by those
  // members and not by the session.
  const auto refused = [&](std::string_view members) { return fmt::format(R"({{"session_id":"{}",{}}})", s, members); };
  // The first row gives only the start of its answer, because a long list of variants follows. The
  // hex rows separate three failures: zz has a bad digit, 63 zeros are an odd count, and 62 zeros
  // decode cleanly but to 31 bytes.
  const AnswerCase refusals[] = {
      {"dag.event.append", refused(R"("event_type":"session_start")"),
       error_prefix(-32602, "event_type: unknown variant `session_start`, expected one of `SessionStart`, "), true},
      {"dag.event.append", refused(R"("x":1)"), error_line(-32602, "event_type: invalid type: null, expected string or map")},
      {"dag.event.append", refused(R"("event_type":"SessionStart","parents":["zz"])"),
       error_line(-32602, "invalid vertex_id hex: Invalid character 'z' at position 0")},
      {"dag.event.append", refused(R"("event_type":"SessionStart","parents":[")" + std::string(63, '0') + "\"]"),
       error_line(-32602, "invalid vertex_id hex: Odd number of digits")},
      {"dag.event.append", refused(R"("event_type":"SessionStart","parents":[")" + std::string(62, '0') + "\"]"),
       error_line(-32602, "vertex_id hex must decode to 32 bytes")},
      {"dag.event.append", refused(R"("event_type":"SessionStart","parents":[)" + id_array(std::string(62, '0')) + "]"),
       error_line(-32602, "vertex_id byte array must have exactly 32 elements")},
      {"dag.event.append", refused(R"("event_type":"SessionStart","parents":[)" + bad_byte + "]"),
       error_line(-32602, "vertex_id[3]: expected integer 0-255")},
      {"dag.event.append", refused(R"("event_type":"SessionStart","parents":[5])"),
       error_line(-32602, "vertex_id must be a hex string or byte array")},
  };
  expect_answers(refusals);
  // Still v1 and v2: no refused append left a vertex behind.
  EXPECT_EQ(vertex_count(s), 2u);

  // Batches: nothing is appended when an element does not read.
  EXPECT_EQ(call("dag.event.append_batch", R"({"requests":{}})"), error_line(-32602, "missing 'requests' array"));
  // An empty batch is a success with an empty list, not a missing parameter.
  EXPECT_EQ(call("dag.event.append_batch", R"({"requests":[]})"), result_line("[]"));
  const std::string event_s = fmt::format(R"({{"session_id":"{}","event_type":"ItemDrop"}})", s);
  // The valid element comes first on purpose: appending while reading would store it before the 1
  // is refused, and the count below would become 3.
  EXPECT_EQ(call("dag.event.append_batch", "{\"requests\":[" + event_s + ",1]}"),
            error_line(-32602, "each request must be an object"));
  // Here both elements read well and only the second one's session is unknown. The batch must
  // still be refused as a whole, leaving the first element unappended.
  EXPECT_EQ(call("dag.event.append_batch",
                 "{\"requests\":[" + event_s + fmt::format(R"(,{{"session_id":"{}","event_type":"ItemDrop"}}]}})", unknown_)),
            error_line(-32603, "session not found: session not found: " + unknown_));
  EXPECT_EQ(vertex_count(s), 2u);

  // An absent vertex_id and one of the wrong type get different messages, so both are checked.
  EXPECT_EQ(call("dag.vertex.get", sid(s)), error_line(-32602, "missing 'vertex_id'"));
  EXPECT_EQ(call("dag.vertex.get", fmt::format(R"({{"session_id":"{}","vertex_id":5}})", s)),
            error_line(-32602, "vertex_id must be a hex string or byte array"));
  EXPECT_EQ(call("dag.vertex.get", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", s, no_vertex_)),
            error_line(-32603, "vertex not found: vertex not found: " + no_vertex_.substr(0, 16)));
  // A query on an unknown session answers an empty list while the frontier call reports an error,
  // so a client cannot learn from a query whether the session exists.
  EXPECT_EQ(call("dag.vertex.query", sid(unknown_)), result_line("[]"));
  EXPECT_EQ(call("dag.frontier.get", sid(unknown_)), error_line(-32603, "session not found: session not found: " + unknown_));
}

TEST_F(HandlersTest, VertexQueriesFilterByKindTimeAndLimit) {
  const std::string s = create();
  const std::string v1 = append(s);
  // With v1 as parent, v2 comes after it in the unfiltered answer, and the checks below rely on
  // that order for first and second.
  const std::string v2 = append(s, R"({"SessionEnd":{"outcome":"Success"}})", ",\"parents\":[\"" + v1 + "\"]");
  const bj::value all = ok("dag.vertex.query", sid(s));
  ASSERT_EQ(all.as_array().size(), 2u);
  const std::string first = core::json::serialize(all.at(0)), second = core::json::serialize(all.at(1));
  // Compares serialized text, so a filter has to return the very same vertices in the same order,
  // not just the right number of them.
  const auto query = [&](std::string_view members) {
    return core::json::serialize(ok("dag.vertex.query", fmt::format(R"({{"session_id":"{}",{}}})", s, members)));
  };
  EXPECT_EQ(query(R"("event_types":["SessionStart"])"), "[" + first + "]");
  // An empty array is a filter that matches nothing, whereas a value that is no array, as in the
  // next check, is ignored as if no filter had been given.
  EXPECT_EQ(query(R"("event_types":[])"), "[]");
  EXPECT_EQ(query(R"("event_types":"SessionStart")"), "[" + first + "," + second + "]");
  EXPECT_EQ(query(R"("limit":0)"), "[]");
  // 4294967296 is 2 to the 32nd. Cut to 32 bits it would become 0 and return nothing, as in the
  // check above, so the full answer shows that the limit is not truncated that way.
  EXPECT_EQ(query(R"("limit":4294967296)"), "[" + first + "," + second + "]");
  const std::uint64_t t2 = all.at(1).at("timestamp").to_number<std::uint64_t>();
  // Both bounds are inclusive: with start and end equal to the second vertex's timestamp, that
  // vertex is still returned. The check needs the first vertex to carry an earlier timestamp.
  EXPECT_EQ(query(fmt::format(R"("start_time":{0},"end_time":{0})", t2)), "[" + second + "]");
  // The end time admits both vertices, so it is the limit that cuts the answer, and it keeps the
  // earlier one.
  EXPECT_EQ(query(fmt::format(R"("end_time":{},"limit":1)", t2)), "[" + first + "]");
  // The message gives the position of the bad element, event_types[0], before the usual unknown
  // variant text.
  const std::string refused = call("dag.vertex.query", fmt::format(R"({{"session_id":"{}","event_types":["session_start"]}})", s));
  EXPECT_TRUE(refused.starts_with(error_prefix(-32602, "event_types[0]: unknown variant `session_start`, "))) << refused;
}

TEST_F(HandlersTest, MerkleRootsProofsAndVerification) {
  const std::string empty = create();
  // A session without vertices has a root of 64 zeros rather than an error, although asking for a
  // proof in it fails because there is no vertex to prove.
  EXPECT_EQ(call("dag.merkle.root", sid(empty)), result_line(json_text(std::string(64, '0'))));
  const std::string proof_in_empty = call("dag.merkle.proof", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", empty, no_vertex_));
  EXPECT_EQ(proof_in_empty, error_line(-32603, "vertex not found: vertex not found: " + no_vertex_.substr(0, 16)));

  const std::string single = create();
  const std::string w = append(single);
  // With one leaf nothing is hashed: the vertex id is the root itself and the proof has no
  // siblings.
  EXPECT_EQ(call("dag.merkle.root", sid(single)), result_line(json_text(w)));
  EXPECT_EQ(call("dag.merkle.proof", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", single, w)),
            result_line(R"({"position":0,"root":)" + id_array(w) + R"(,"siblings":[],"total_vertices":1,"vertex_id":)" +
                        id_array(w) + "}"));

  const std::string s = create();
  // Three leaves with no parents, taken in append order as positions 0, 1 and 2. An odd leaf is
  // paired with the zero hash, not with itself, so the root is the pair of (l0, l1) and (l2,
  // zeros).
  const std::string l0 = append(s, R"("ItemDrop")"), l1 = append(s, R"("CommentAdd")"), l2 = append(s, R"("DataDelete")");
  const std::string a = pair_hex(l0, l1), b = pair_hex(l2, std::string(64, '0')), root = pair_hex(a, b);
  EXPECT_EQ(call("dag.merkle.root", sid(s)), result_line(json_text(root)));
  // Traces the path of l2 upwards: position 2 is even, so its sibling is the zero hash on the
  // right; one level up it has position 1, which is odd, so its sibling is the pair (l0, l1) on
  // the left.
  const bj::value proof = ok("dag.merkle.proof", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", s, l2));
  EXPECT_EQ(core::json::serialize(proof), R"({"position":2,"root":)" + id_array(root) + R"(,"siblings":[["Right",)" +
                                              id_array(std::string(64, '0')) + R"(],["Left",)" + id_array(a) +
                                              R"(]],"total_vertices":3,"vertex_id":)" + id_array(l2) + "}");

  // The root is pasted in as raw JSON, so the same helper can send it as a hex string or as a byte
  // array.
  const auto verify = [&](std::string_view root_text, const bj::value& p) {
    return call("dag.merkle.verify", fmt::format(R"({{"root":{},"proof":{}}})", root_text, core::json::serialize(p)));
  };
  EXPECT_EQ(verify(json_text(root), proof), result_line("true"));
  EXPECT_EQ(verify(id_array(root), proof), result_line("true"));
  bj::value changed = proof;
  // Flips the lowest bit of the first byte of the second sibling's hash. The XOR keeps the value
  // within 0 to 255, so the proof still reads and must fail in the computation, answering false
  // and not an error.
  changed.at("siblings").at(1).at(1).at(0) = changed.at("siblings").at(1).at(1).at(0).to_number<std::int64_t>() ^ 1;
  EXPECT_EQ(verify(json_text(root), changed), result_line("false"));
  // The inner node a does lie on the path of this proof, but it is not the root, so the answer is
  // false.
  EXPECT_EQ(verify(json_text(a), proof), result_line("false"));
  bj::value stranger = proof;
  // An unknown vertex answers an error and not false: the vertex has to exist before its proof is
  // judged.
  stranger.at("vertex_id") = *core::json::parse(id_array(no_vertex_));
  EXPECT_EQ(verify(json_text(root), stranger), error_line(-32603, "vertex not found: " + no_vertex_.substr(0, 16)));
  EXPECT_EQ(call("dag.merkle.verify", R"({"proof":{}})"), error_line(-32602, "missing 'root'"));
  // The proof may also come as an array of its fields in order, so four elements are refused for
  // their number and not for being an array.
  EXPECT_EQ(call("dag.merkle.verify", fmt::format(R"({{"root":"{}","proof":[1,2,3,4]}})", root)),
            error_line(-32602, "proof: invalid length 4, expected struct MerkleProof with 5 elements"));
  bj::value no_siblings = proof;
  no_siblings.as_object().erase("siblings");
  EXPECT_EQ(verify(json_text(root), no_siblings), error_line(-32602, "proof: missing field `siblings`"));
}

TEST_F(HandlersTest, TreeHashFollowsAppendsAndImports) {
  const std::string s = create();
  append(s);
  const std::string first = call("dag.session.tree_hash", sid(s));
  // Asking twice without a change in between must give the same answer.
  EXPECT_EQ(call("dag.session.tree_hash", sid(s)), first);
  append(s, R"("ItemDrop")");
  // A value kept from the calls above would be out of date now, so the hash is compared with a
  // fresh Merkle root after the append, and again after the import below.
  EXPECT_EQ(call("dag.session.tree_hash", sid(s)), call("dag.merkle.root", sid(s)));
  const std::string other = create();
  // Created in another session so that the import brings s a vertex it does not have yet.
  const std::string foreign = append(other, R"("CommentAdd")");
  const bj::value vertex = ok("dag.vertex.get", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", other, foreign));
  ok("dag.federate", fmt::format(R"({{"session_id":"{}","vertices":[{}],"source_gate":"g"}})", s, core::json::serialize(vertex)));
  EXPECT_EQ(call("dag.session.tree_hash", sid(s)), call("dag.merkle.root", sid(s)));
  EXPECT_NE(call("dag.session.tree_hash", sid(s)), first);
}

TEST_F(HandlersTest, SliceCheckoutReadAndResolve) {
  const std::string s = create();
  const std::string v1 = append(s);
  const std::string h(64, 'a');
  // Leaves out the braces and checkout_vertex, so each case below can add members or damage a
  // single one.
  const std::string base = fmt::format(R"("spine_id":"sp","entry_hash":"{}","entry_index":0,"owner":"did:o","holder":"did:h","session_id":"{}")", h, s);
  const std::string l = text("dag.slice.checkout", "{" + base + ",\"checkout_vertex\":\"" + v1 + "\"}");
  bj::value slice = ok("dag.slice.get", fmt::format(R"({{"slice_id":"{}"}})", l));
  // The checkout time varies, so it is fixed before the comparison. The expected text also pins
  // what omitted members become: mode Copy without recopying, the route ReturnToOrigin, no
  // reslicing and no expiry.
  slice.as_object()["checked_out_at"] = 0;
  EXPECT_EQ(core::json::serialize(slice),
            R"({"checked_out_at":0,"checkout_vertex":)" + id_array(v1) +
                R"(,"constraints":{"allow_reslice":false,"forbidden_operations":[],"max_duration":null,"max_reslice_depth":null},)"
                R"("expires_at":null,"holder":"did:h","id":")" + l + R"(","mode":{"Copy":{"allow_recopy":false}},)"
                R"("origin":{"certificate_id":null,"entry_hash":)" + id_array(h) +
                R"(,"entry_index":0,"owner":"did:o","spine_id":"sp"},"owner":"did:o","resolution_route":"ReturnToOrigin",)"
                R"("session_id":")" + s + R"(","state":"Active"})");

  const std::string vertex = ",\"checkout_vertex\":\"" + v1 + "\"";
  std::string fractional = base;
  // The replaced text, quotes, colon and zero included, is 15 characters long. The value 5.0 does
  // not count as an integer even though it is whole, and it is reported as a missing entry_index.
  fractional.replace(fractional.find("\"entry_index\":0"), 15, "\"entry_index\":5.0");
  EXPECT_EQ(call("dag.slice.checkout", "{" + fractional + vertex + "}"), error_line(-32602, "missing entry_index"));
  std::string short_hash = base;
  // Three digits cannot form whole bytes. Unlike a bad vertex id, this hash is refused with -32603
  // as an invalid request.
  short_hash.replace(short_hash.find(h), h.size(), "abc");
  EXPECT_EQ(call("dag.slice.checkout", "{" + short_hash + vertex + "}"),
            error_line(-32603, "invalid request: invalid entry_hash hex: Odd number of digits"));
  EXPECT_EQ(call("dag.slice.checkout", "{" + base + "}"), error_line(-32602, "missing 'checkout_vertex'"));
  EXPECT_EQ(call("dag.slice.checkout", "{" + base + vertex + R"(,"mode":{"Loan":{"allow_subloan":true}}})"),
            error_line(-32602, "mode: missing field `terms`"));
  // Copy carries a field, so the bare name is refused; the full form is the object with
  // allow_recopy shown in the slice above.
  EXPECT_EQ(call("dag.slice.checkout", "{" + base + vertex + R"(,"mode":"Copy"})"),
            error_line(-32602, "mode: invalid type: unit variant, expected struct variant"));

  const std::string resolve = fmt::format(R"({{"slice_id":"{}","session_id":"{}"}})", l, s);
  EXPECT_EQ(call("dag.slice.resolve", resolve), result_line("null"));
  // A slice can be resolved once. The second attempt is filed under slice not found, and only the
  // rest of the message says that it was already resolved.
  EXPECT_EQ(call("dag.slice.resolve", resolve), error_line(-32603, "slice not found: slice already resolved: " + l));
  EXPECT_EQ(call("dag.slice.get", fmt::format(R"({{"slice_id":"{}"}})", unknown_)),
            error_line(-32603, "slice not found: slice not found: " + unknown_));
  // The resolved slice stays in the list, and the refused checkouts added none, so exactly one
  // remains.
  EXPECT_EQ(ok("dag.slice.list").as_array().size(), 1u);
}

TEST_F(HandlersTest, BranchDiffMergeFederate) {
  const std::string s = create();
  const std::string v1 = append(s);
  const std::string v2 = append(s, R"("ItemDrop")", ",\"parents\":[\"" + v1 + "\"]");
  // Branching reads the vertex from checkout_vertex; a vertex_id member does not stand in for it.
  EXPECT_EQ(call("dag.branch", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", s, v2)),
            error_line(-32602, "missing 'checkout_vertex'"));
  // Branching at v2 brings its ancestor v1 along, which gives the new session two vertices.
  bj::value branch = ok("dag.branch", fmt::format(R"({{"session_id":"{}","checkout_vertex":"{}"}})", s, v2));
  const std::string branched = std::string(branch.at("session_id").as_string());
  EXPECT_EQ(core::json::serialize(branch),
            R"({"parent_session_id":")" + s + R"(","session_id":")" + branched + R"(","vertex_count":2})");
  // A session compared with itself has both vertices in common and nothing on either side.
  EXPECT_EQ(call("dag.diff", fmt::format(R"({{"base_session_id":"{0}","other_session_id":"{0}"}})", s)),
            result_line(R"({"common_count":2,"only_in_base":[],"only_in_other":[]})"));
  // The request reads well, so the rule of at least two parents is enforced further down and
  // answers -32603.
  EXPECT_EQ(call("dag.merge", fmt::format(R"({{"session_id":"{}","parents":["{}"],"event_type":"SessionStart"}})", s, v2)),
            error_line(-32603, "core error: invalid vertex: merge requires at least 2 parent vertices"));

  const std::string target = create();
  EXPECT_EQ(call("dag.federate", fmt::format(R"({{"session_id":"{}","vertices":{{}}}})", target)),
            error_line(-32602, "missing 'vertices' array"));
  EXPECT_EQ(call("dag.federate", fmt::format(R"({{"session_id":"{}","vertices":[]}})", target)),
            result_line(R"({"frontier":[],"imported":0,"skipped":0})"));
  const bj::value vertex = ok("dag.vertex.get", fmt::format(R"({{"session_id":"{}","vertex_id":"{}"}})", s, v1));
  // The JSON answered by dag.vertex.get is sent back unchanged, and the vertex must keep its id v1
  // in the target session.
  const std::string federate = fmt::format(R"({{"session_id":"{}","vertices":[{}]}})", target, core::json::serialize(vertex));
  EXPECT_EQ(call("dag.federate", federate), result_line(R"({"frontier":[)" + id_array(v1) + R"(],"imported":1,"skipped":0})"));
  // Importing the same vertex again is harmless: it is counted as skipped and the frontier stays
  // as it was.
  EXPECT_EQ(call("dag.federate", federate), result_line(R"({"frontier":[)" + id_array(v1) + R"(],"imported":0,"skipped":1})"));
  // Only the prefix is looked for, which leaves the wording of the underlying read error open.
  EXPECT_NE(call("dag.federate", fmt::format(R"({{"session_id":"{}","vertices":[5]}})", target)).find("invalid vertex: "),
            std::string::npos);
}

TEST_F(HandlersTest, Dehydration) {
  const std::string s = create();
  append(s);
  append(s, R"("ItemDrop")");
  // Taken before any dehydration, so the answers below are compared with the root of the untouched
  // session.
  const std::string root = text("dag.merkle.root", sid(s));
  // Status never looks for the session itself here: an unknown id is Pending, not an error.
  EXPECT_EQ(call("dag.dehydration.status", sid(unknown_)), result_line(R"("Pending")"));
  EXPECT_EQ(call("dag.dehydration.status", R"({"session_id":5})"), error_line(-32602, "missing or invalid 'session_id'"));
  // Four method names must behave alike. They run one after another on the same session, so this
  // also shows that dehydrating again gives the same root.
  for (const char* name : {"dehydrate", "dehydration.execute", "provenance.dehydrate", "dag.dehydrate"}) {
    EXPECT_EQ(call(name, sid(s)), result_line(json_text(root))) << name;
    EXPECT_EQ(call(name, sid(unknown_)), error_line(-32603, "session not found: session not found: " + unknown_)) << name;
  }
  // Without a provenance provider the commit stays local: spine "local-{session}", index 0.
  EXPECT_EQ(call("dag.dehydration.status", sid(s)),
            result_line(R"({"Completed":{"commit_ref":{"entry_hash":)" + id_array(root) + R"(,"index":0,"spine_id":"local-)" + s +
                        "\"}}}"));
  // The failed attempts in the loop did not record a status for the unknown session.
  EXPECT_EQ(call("dag.dehydration.status", sid(unknown_)), result_line(R"("Pending")"));

  EXPECT_EQ(call("dag.dehydration.trigger_batch", R"({"session_ids":"x"})"), error_line(-32602, "session_ids array required"));
  EXPECT_EQ(call("dag.dehydration.trigger_batch", R"({"session_ids":[]})"), result_line("[]"));
  // Elements are read in order: here the valid id passes and the 5 is refused, while in the next
  // request abc is refused before the 5 is reached.
  EXPECT_EQ(call("dag.dehydration.trigger_batch", fmt::format(R"({{"session_ids":["{}",5]}})", s)),
            error_line(-32602, "session_ids must be strings"));
  EXPECT_EQ(call("dag.dehydration.trigger_batch", R"({"session_ids":["abc",5]})"),
            error_line(-32602, "invalid session_id: invalid length: found 3"));
  // An unknown session does not fail the batch; its entry carries the error and a null root next
  // to the successful one.
  const bj::value batch = ok("dag.dehydration.trigger_batch", fmt::format(R"({{"session_ids":["{}","{}"]}})", s, unknown_));
  // Collected into a set because the order of the entries is not part of what is checked.
  std::set<std::string> entries;
  for (const bj::value& entry : batch.as_array()) entries.insert(core::json::serialize(entry));
  EXPECT_EQ(entries, (std::set<std::string>{
                         R"({"merkle_root":")" + root + R"(","session_id":")" + s + R"(","success":true})",
                         R"({"error":"session not found: )" + unknown_ + R"(","merkle_root":null,"session_id":")" + unknown_ +
                             R"(","success":false})"}));

  // Without vertex_ids both vertices are sealed and none stays open. The session is still reported
  // as open, even after the dehydrations above.
  EXPECT_EQ(call("dag.partial_dehydrate", sid(s)),
            result_line(R"({"merkle_root":")" + root + R"(","open_count":0,"sealed_count":2,"session_open":true})"));
  // An id that the session does not hold is no error: nothing is sealed, both vertices count as
  // open and the root is all zeros.
  EXPECT_EQ(call("dag.partial_dehydrate", fmt::format(R"({{"session_id":"{}","vertex_ids":["{}"]}})", s, no_vertex_)),
            result_line(R"({"merkle_root":")" + std::string(64, '0') + R"(","open_count":2,"sealed_count":0,"session_open":true})"));
}

TEST_F(HandlersTest, PipelineIngest) {
  // Counted up front, because a pipeline creates its own session and a refused one must not leave
  // it behind.
  const std::size_t sessions = ok("dag.session.list").as_array().size();
  EXPECT_EQ(call("dag.pipeline.ingest", R"({"events":[]})"),
            error_line(-32602, "session_type: invalid type: null, expected string or map"));
  EXPECT_EQ(call("dag.pipeline.ingest", R"({"session_type":"General","events":[{"session_id":"abc","event_type":"SessionStart"}]})"),
            error_line(-32602, "invalid session_id: invalid length: found 3"));
  EXPECT_EQ(call("dag.pipeline.ingest", R"({"session_type":"General","events":[{"event_type":"SessionStart"},5]})"),
            error_line(-32602, "each event must be an object"));
  EXPECT_EQ(ok("dag.session.list").as_array().size(), sessions);  // refusals create nothing

  bj::value empty = ok("dag.pipeline.ingest", R"({"session_type":"General","events":[]})");
  // The pipeline makes a new session id each time, so it is replaced by a fixed text. No
  // merkle_root member appears because dehydration was not requested.
  empty.as_object()["session_id"] = "S";
  EXPECT_EQ(core::json::serialize(empty), R"({"appended":0,"session_id":"S","vertex_ids":[]})");
  const bj::value one =
      ok("dag.pipeline.ingest", R"({"session_type":"General","dehydrate":true,"events":[{"event_type":"SessionStart"}]})");
  // With a single event the root equals the vertex id, so the same value is expected twice, as hex
  // text in merkle_root and as a byte array in vertex_ids.
  const std::string v = std::string(one.at("merkle_root").as_string());
  EXPECT_EQ(core::json::serialize(one), R"({"appended":1,"merkle_root":")" + v + R"(","session_id":")" +
                                            std::string(one.at("session_id").as_string()) + R"(","vertex_ids":[)" +
                                            id_array(v) + "]}");
}

TEST_F(HandlersTest, BuildRecordsShareOneSessionPerBuild) {
  // The members both records share; commit and build time are added for each request, so one build
  // can be recorded with different commits.
  const std::string build =
      R"("tarvel_name":"dravolumen","target_triple":"x86_64-unknown-linux-gnu","blake3_hash":"abc","builder_gate":"g")";
  const std::string first = std::string(ok("vantacord.record_build", "{" + build + R"(,"commit_sha":"c1","built_at":"t"})")
                                            .at("dag_ref").as_string());
  // This id is derived from the build and not drawn at random, so it can be written out here.
  // Changing the derivation would send later records of the same build to another session, and
  // this check would fail.
  const std::string session = "f4833ce1-0dea-731b-9e88-fdae8bab1154";
  ASSERT_EQ(first.substr(0, 37), session + ":");
  // A dag_ref is 36 characters of session id, a colon and 64 digits of vertex id.
  EXPECT_EQ(first.size(), 37u + 64u);
  // The upper-case spelling COMMIT_SHA is read like the lower-case one, and a different commit
  // must give a different vertex in the same session.
  const std::string second = std::string(ok("vantacord.record_build", "{" + build + R"(,"COMMIT_SHA":"c2","built_at":"t"})")
                                             .at("dag_ref").as_string());
  EXPECT_EQ(second.substr(0, 37), session + ":");
  EXPECT_NE(second, first);
  // Every build record is a genesis vertex, named after the colon.
  EXPECT_EQ(call("dag.genesis.get", sid(session)),
            result_line("[" + json_text(first.substr(37)) + "," + json_text(second.substr(37)) + "]"));
  const bj::value info = ok("dag.session.get", sid(session));
  EXPECT_EQ(info.at("vertex_count"), 2);
  EXPECT_EQ(core::json::serialize(info.at("session_type")), R"({"Custom":{"domain":"vantacord_build"}})");
  EXPECT_EQ(info.at("description"), "vantacord:build:dravolumen:x86_64-unknown-linux-gnu");
  // The message names the upper-case spelling whichever one the client uses, and the refused
  // record adds no vertex.
  EXPECT_EQ(call("vantacord.record_build", "{" + build + R"(,"commit_sha":"c3"})"),
            error_line(-32602, "missing or invalid 'BUILT_AT'"));
  EXPECT_EQ(vertex_count(session), 2u);

  const std::string root = text("dag.merkle.root", sid(session));
  // Both members hold the root's hex text: the blob is that same root and not a serialized copy of
  // the state.
  EXPECT_EQ(call("vantacord.dehydrate_state", sid(session)),
            result_line(R"({"content_hash":")" + root + R"(","dehydrated_blob":")" + root + "\"}"));
}

TEST_F(HandlersTest, ConcurrentFirstBuildRecordsLeaveOneSession) {
  const std::string params =
      R"({"tarvel_name":"t","target_triple":"x","commit_sha":"c","blake3_hash":"h","builder_gate":"g","built_at":"b"})";
  std::vector<std::jthread> threads;
  // All eight requests are identical and the session does not exist yet, so the threads compete to
  // create it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok("vantacord.record_build", params); });
  // Destroying a jthread joins it, so every request has finished before the counts are read.
  // Without this the checks would run against the threads.
  threads.clear();
  const std::string session = vantacord_build_session_id("t", "x").to_string();
  // Equal parameters are not merged: each of the eight calls leaves its own vertex, while the
  // losers of the creation race use the session that is already there.
  EXPECT_EQ(vertex_count(session), 8u);
  EXPECT_EQ(ok("dag.session.list").as_array().size(), 1u);
}

TEST_F(HandlersTest, MeshEventsAreBufferedForTheMeshTask) {
  const std::string event = R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m1"}},"source_gate":"gate-a","timestamp":5})";
  EXPECT_EQ(call("mesh.events.record", event),
            result_line(R"({"event_count":1,"event_type":"mesh_join","recorded":true,"source_gate":"gate-a"})"));
  // The same event is buffered a second time, and event_count reports how many events are now
  // waiting.
  EXPECT_EQ(call("mesh.events.record", event),
            result_line(R"({"event_count":2,"event_type":"mesh_join","recorded":true,"source_gate":"gate-a"})"));
  EXPECT_EQ(call("mesh.events.record", R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m1"}},"source_gate":"g"})"),
            error_line(-32602, "invalid mesh event: missing field `timestamp`"));
  EXPECT_EQ(call("mesh.events.record", R"({"source_gate":"g"})"), error_line(-32602, "invalid mesh event: missing field `kind`"));
  EXPECT_EQ(call("mesh.events.record", "[1,2,3]"), error_line(-32602, "params must be an object"));

  core::MeshEventTask task(engine_);
  // One pass moves the buffered events into the mesh session, which is why the session id is read
  // only afterwards. Two vertices show that the refused events were never buffered.
  ASSERT_TRUE(task.run_pass());
  ASSERT_TRUE(task.mesh_session().has_value());
  const bj::value vertices = ok("dag.vertex.query", sid(task.mesh_session()->to_string()));
  ASSERT_EQ(vertices.as_array().size(), 2u);
  // The sender's source_gate ends up as the gate member of the event type.
  EXPECT_EQ(core::json::serialize(vertices.at(0).at("event_type")), R"({"MeshJoin":{"gate":"gate-a","mesh_id":"m1"}})");
  EXPECT_EQ(engine_->mesh_listener().buffered_count(), 0u);

  // The pass above emptied the buffer, so this many records fill it exactly and the next request
  // is the first one over the limit. Recording directly avoids sending 10000 requests.
  for (std::size_t i = 0; i < core::MeshEventListener::kMaxBufferedEvents; ++i) engine_->mesh_listener().record({core::mesh_trust::MeshJoin{"m"}, "g", 1});
  EXPECT_EQ(call("mesh.events.record", event), error_line(-32603, "internal error: mesh event buffer full (10000 events)"));
}

TEST_F(HandlersTest, MeshEventsNeedAKnownCaller) {
  const std::string event = R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m1"}},"source_gate":"gate-a","timestamp":5})";
  // TCP lines and HTTP reach the service as Loopback or Remote peers.
  for (CallerOrigin origin : {CallerOrigin::Loopback, CallerOrigin::Remote}) {
    // No claims, no token and no peer credentials: the origin is all the service knows about this
    // caller.
    const CallerContext tcp{std::nullopt, std::nullopt, std::nullopt, origin};
    // Created inside the loop so that each origin's warning is looked for in its own log text.
    core::log::Capture capture;
    EXPECT_EQ(call("mesh.events.record", event, tcp),
              error_line(-32001, "permission denied: method 'mesh.events.record' requires a capability token"));
    EXPECT_TRUE(capture.contains("WARN method gate: mesh event from unidentified caller refused method=mesh.events.record origin=" +
                                 std::string(caller_origin_text(origin))))
        << capture.text();
  }
  CallerContext remote{std::nullopt, std::nullopt, std::nullopt, CallerOrigin::Remote};
  CallerContext stranger = testing::own_user_caller();
  // Peer credentials alone are not enough: a uid other than the service's own user is refused.
  stranger.peer->uid += 1;
  EXPECT_NE(call("mesh.events.record", event, stranger).find("-32001"), std::string::npos);
  // The same Remote origin that is refused above gets in once its claims hold a scope covering
  // mesh methods.
  CallerContext scoped = remote;
  scoped.bearer_token = "t";
  scoped.claims = TokenClaims{"gate", {"mesh.*"}, std::nullopt};
  EXPECT_NE(call("mesh.events.record", event, scoped).find("\"recorded\":true"), std::string::npos);
  // This origin is enough on its own, with neither claims nor a token.
  CallerContext family{std::nullopt, std::nullopt, std::nullopt, CallerOrigin::ZelqAuthenticated};
  EXPECT_NE(call("mesh.events.record", event, family).find("\"recorded\":true"), std::string::npos);
}

// Verified claims reach only what their scopes cover, a tool call's tool included; a refusal
// leaves the next request of the same caller answered.
TEST_F(HandlersTest, VerifiedScopesCoverToolsAndMeshEventsOverTcp) {
  const std::string s = create();
  CallerContext tools{TokenClaims{"agent", {"tools.call"}, std::nullopt}, std::string("t"), std::nullopt,
                      CallerOrigin::Loopback};
  const std::string append_args = fmt::format(R"({{"name":"dag.event.append","arguments":{{"session_id":"{}","event_type":"SessionStart"}}}})", s);
  // The scope covers tools.call itself but not the tool it names, so the refusal speaks of
  // dag.event.append. An empty expected text means that only the presence of a result is checked.
  const std::pair<std::string_view, std::string> cases[] = {
      {"tools.call", error_line(-32001, "permission denied: method 'dag.event.append' requires a capability token")},
      {"tools.list", ""},
  };
  for (const auto& [method, expected] : cases) {
    const std::string answer = call(method, method == "tools.call" ? append_args : "", tools);
    if (!expected.empty()) EXPECT_EQ(answer, expected) << method;
    else EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer;
  }
  // The tool was stopped before it ran, so the session is still empty.
  EXPECT_EQ(vertex_count(s), 0u);

  CallerContext mesh{TokenClaims{"gate", {"mesh.*"}, std::nullopt}, std::string("t"), std::nullopt, CallerOrigin::Loopback};
  const std::string event = R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m1"}},"source_gate":"gate-a","timestamp":5})";
  EXPECT_EQ(call("mesh.events.record", event, mesh),
            result_line(R"({"event_count":1,"event_type":"mesh_join","recorded":true,"source_gate":"gate-a"})"));
  // The scope that just let a mesh event through does not extend to the dag methods.
  EXPECT_EQ(call("dag.session.list", "", mesh),
            error_line(-32001, "permission denied: method 'dag.session.list' requires a capability token"));
  // After these refusals the fixture's default caller is still answered, with the same list both
  // ways of asking return.
  EXPECT_EQ(call("dag.session.list"), result_line(core::json::serialize(ok("dag.session.list"))));
}

}  // namespace handlers_test
}  // namespace dravolumen::rpc
