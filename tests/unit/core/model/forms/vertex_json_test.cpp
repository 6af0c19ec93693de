/*
 * Pins down the JSON form of a vertex in both directions, down to the exact wording of the
 * refusals. Reading cases go from text to a parsed tree to parse_vertex_json, and end in a Vertex
 * or an error whose message is compared. Writing cases build a Vertex, turn it into a tree with
 * vertex_to_json_value and check the tree or its serialized text. Many reading cases start from
 * one small valid object and add or replace a member, so a failure points at that member. The
 * round-trip cases join both directions and also compare ids.
 */
#include "core/model/forms/vertex_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/model/forms/event_type_json.hpp"
#include "core/codec/json.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace vertex_json_test {

namespace bj = boost::json;
using testing::parsed;
using testing::repeated;
using testing::vertex_id_from_hex;

// Going through a parsed tree matters for numbers: the parser has already settled whether a number
// is an integer or a double, so `5` and `5.0` reach the reader as different kinds.
std::expected<Vertex, JsonReadError> read(std::string_view text) {
  return parse_vertex_json(parsed(text));
}

// A successful read yields "(read)", which matches none of the expected messages. A text that is
// accepted by mistake therefore shows up as an ordinary string mismatch, and error() is not called
// on a result that holds a vertex.
std::string read_error(std::string_view text) {
  auto vertex = read(text);
  return vertex ? "(read)" : vertex.error().message;
}

// The JSON text of a whole id, brackets included: an array of 32 sevens. Read back, it equals
// testing::id_filled(7).
const std::string kId = repeated(32, "7");

// The smallest vertex object, with `extra` members after it; a repeated name keeps its last
// value, so `extra` can also replace a required member.
std::string minimal_with(std::string_view extra) {
  // The object is left open here; the closing brace is added last, after the extra members.
  std::string out = R"({"parents":[],"timestamp":0,"event_type":"SessionStart")";
  // The comma goes in only when something follows, since `{...,}` is not valid JSON. With
  // `"timestamp":-5` as extra, the text holds two timestamps, 0 and then -5, and -5 is the one
  // that gets read.
  if (!extra.empty()) out += ",";
  return out.append(extra) + "}";
}

// Gives each position its own value, 0 to 31, so a shifted, reversed or truncated hash cannot pass
// for the right one. A uniform filler would hide such mistakes.
Hash32 counting_hash() {
  Hash32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

// Fills the optional members with values that are easy to lose on the way. One parent id appears
// twice and must stay twice, the agent holds a non-ASCII character in UTF-8, and the timestamp
// lies far above 2^53, so a detour through a double would drop its final 1.
Vertex every_field_set() {
  // One entry for each of eight kinds of value. The integers are wrapped explicitly so that the
  // array holds an integer 1 next to a double 2.0, and both kinds have to survive the trip. 0.1
  // has no exact binary form, so its text must carry enough digits to restore the same double.
  Metadata metadata{
      {"null", MetadataNull{}},
      {"bool", false},
      {"int", MetadataValue(std::int64_t{-7})},
      {"float", 0.1},
      {"string", "text"},
      {"bytes", Bytes{0, 255}},
      {"array", MetadataArray{MetadataValue(std::int64_t{1}), 2.0}},
      {"object", MetadataObject{{"inner", MetadataArray{}}}},
  };
  Vertex v = Vertex::make(event::SessionEnd{outcome::Failure{"disk full"}},
                          {testing::id_filled(0), testing::id_filled(0xff), testing::id_filled(0)},
                          Did("did:key:z6Mk\xc3\xa9"), PayloadRef{counting_hash(), 1024},
                          std::move(metadata), Timestamp{1700000000000000001});
  // The signature is assigned afterwards because it is not among the arguments given to make. The
  // byte 250 lies above 127, so treating bytes as signed would show.
  v.signature = Signature(Bytes{1, 2, 3, 250});
  return v;
}

TEST(VertexJsonWrite, BareVertexListsAllSevenMembersInNameOrder) {
  const Vertex v =
      Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, {}, Timestamp{0});
  // The whole text is compared, so an added, missing or reordered member fails. Absent agent,
  // payload and signature are written as null instead of being left out, while empty metadata and
  // parents stay `{}` and `[]`.
  EXPECT_EQ(json::serialize(vertex_to_json_value(v)),
            R"({"agent":null,"event_type":"SessionStart","metadata":{},"parents":[],)"
            R"("payload":null,"signature":null,"timestamp":0})");
}

TEST(VertexJsonWrite, FieldsTakeTheirExactForms) {
  // Each value sits at an edge: parent bytes of 255 must not turn into -1, an empty agent is still
  // an agent, and the largest timestamp does not fit a signed 64-bit integer.
  Vertex v = Vertex::make(event::SessionStart{}, {testing::id_filled(255)}, Did(""),
                          PayloadRef{counting_hash(), 1024}, {},
                          Timestamp{std::numeric_limits<std::uint64_t>::max()});
  v.signature = Signature(Bytes{});
  // The tree is kept beside its text because the stored kind of the timestamp can be asked only of
  // the tree.
  const bj::value tree = vertex_to_json_value(v);
  const std::string text = json::serialize(tree);
  // An empty agent string is written as `""`; null would read back as no agent at all.
  EXPECT_NE(text.find(R"("agent":"")"), std::string::npos) << text;
  // The searched text has two opening brackets in a row: the outer array lists the parents, and
  // the inner one holds the 32 byte values of the single id.
  EXPECT_NE(text.find(R"("parents":[)" + repeated(32, "255") + "]"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("payload":{"hash":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,)"
                      R"(21,22,23,24,25,26,27,28,29,30,31],"size":1024})"),
            std::string::npos)
      << text;
  // An empty signature is present: [] and not null.
  EXPECT_NE(text.find(R"("signature":[])"), std::string::npos) << text;
  // The timestamp is an exact unsigned integer, never a double.
  EXPECT_TRUE(tree.get_object().at("timestamp").is_uint64());
  EXPECT_NE(text.find(R"("timestamp":18446744073709551615)"), std::string::npos) << text;
}

TEST(VertexJsonRoundTrip, EveryFieldComesBackWithTheSameId) {
  const Vertex original = every_field_set();
  const std::string text = json::serialize(vertex_to_json_value(original));
  auto back = read(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, original);
  // The reader leaves both caches empty. The id compared below is therefore worked out from the
  // members that were read, which makes it a real check on them.
  EXPECT_FALSE(back->cached_id().has_value());
  EXPECT_EQ(back->cached_canonical_bytes(), nullptr);
  EXPECT_EQ(*back->id(), *original.id());
}

// Compares against a fixed id instead of the original's own. If writing, reading or id computation
// changed in a way that affected both sides alike, a plain round trip would still agree, but this
// hex string would not.
TEST(VertexJsonRoundTrip, KnownVertexKeepsItsKnownId) {
  // The child of the genesis vertex, with metadata entries added out of key order.
  Metadata metadata;
  // "b" goes in before "a" on purpose: the id must come out the same whatever order the entries
  // were added in.
  metadata.emplace("b", 1.5);
  metadata.emplace("a", MetadataValue(std::int64_t{-2}));
  const Vertex child = Vertex::make(
      event::SessionEnd{outcome::Success{}},
      {vertex_id_from_hex("ef18b971f3b53de6b3bd149d9341571f4fb3aaf21e6cf98c642e23db5ee42853")},
      std::nullopt, PayloadRef{counting_hash(), 1024}, std::move(metadata),
      Timestamp{1700000000000000001});
  auto back = read(json::serialize(vertex_to_json_value(child)));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->id()->to_hex(),
            "36d23b0a64f8796f7b58466ff08c14e86706282242c832f75ed966171d5de009");
}

TEST(VertexJsonRead, AcceptedForms) {
  // Only parents, timestamp and event_type are required. Missing agent, signature and payload
  // become empty optionals, and missing metadata becomes an empty map.
  auto minimal = read(minimal_with(""));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_TRUE(minimal->parents.empty());
  EXPECT_EQ(minimal->timestamp.nanos, 0u);
  EXPECT_FALSE(minimal->agent.has_value());
  EXPECT_FALSE(minimal->signature.has_value());
  EXPECT_FALSE(minimal->payload.has_value());
  EXPECT_TRUE(minimal->metadata.empty());

  // The upper limit, 2^64 - 1, is still read as an integer. One more, 18446744073709551616,
  // arrives as a double and is refused in the table of the next test.
  auto max_time = read(minimal_with(R"("timestamp":18446744073709551615)"));
  ASSERT_TRUE(max_time.has_value());
  EXPECT_EQ(max_time->timestamp.nanos, std::numeric_limits<std::uint64_t>::max());

  // A signature may also be given as a string, whose characters are taken directly as bytes: "abc"
  // gives 97, 98, 99, with no hex or base64 decoding. The writer itself uses the array form.
  auto text_signature = read(minimal_with(R"("signature":"abc")"));
  ASSERT_TRUE(text_signature.has_value());
  EXPECT_EQ(text_signature->signature->bytes(), (Bytes{97, 98, 99}));

  // An empty array means a signature that is present with no bytes, so the optional must be
  // checked before its contents.
  auto empty_signature = read(minimal_with(R"("signature":[])"));
  ASSERT_TRUE(empty_signature.has_value());
  ASSERT_TRUE(empty_signature->signature.has_value());
  EXPECT_TRUE(empty_signature->signature->bytes().empty());

  auto empty_agent = read(minimal_with(R"("agent":"")"));
  ASSERT_TRUE(empty_agent.has_value());
  ASSERT_TRUE(empty_agent->agent.has_value());
  EXPECT_EQ(empty_agent->agent->view(), "");

  // A payload may be an array in the fixed order hash, size. Here 32 sevens form the hash and the
  // last 7 is the size.
  auto payload_array = read(minimal_with(R"("payload":[)" + kId + ",7]"));
  ASSERT_TRUE(payload_array.has_value()) << payload_array.error().message;
  EXPECT_EQ(payload_array->payload->size, 7u);
  EXPECT_EQ(payload_array->payload->hash, testing::id_filled(7).bytes);

  // In the object form order does not matter, as size comes before hash here, and the unknown
  // member "note" is passed over.
  auto payload_extra = read(minimal_with(R"("payload":{"size":9,"note":true,"hash":)" + kId + "}"));
  ASSERT_TRUE(payload_extra.has_value()) << payload_extra.error().message;
  EXPECT_EQ(payload_extra->payload->size, 9u);

  // Unknown members are skipped unread, whatever they hold.
  auto unknown = read(minimal_with(R"("id":)" + kId + R"(,"zzz":{"Int":"x"})"));
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message;

  // Together with the 0 that minimal_with already writes, the text holds three timestamps: 0, 1
  // and 2. The last one wins.
  auto repeated_member = read(minimal_with(R"("timestamp":1,"timestamp":2)"));
  ASSERT_TRUE(repeated_member.has_value());
  EXPECT_EQ(repeated_member->timestamp.nanos, 2u);

  // Parents form a list, not a set: 7, 0, 7 comes back as three ids in that order, neither sorted
  // nor deduplicated.
  auto parents =
      read(minimal_with(R"("parents":[)" + kId + "," + repeated(32, "0") + "," + kId + "]"));
  ASSERT_TRUE(parents.has_value());
  EXPECT_EQ(parents->parents, (std::vector<VertexId>{testing::id_filled(7), testing::id_filled(0),
                                                     testing::id_filled(7)}));

  // The array form goes by position: parents, timestamp, agent, signature, event_type, payload,
  // metadata. Only the last may be left off, so six elements are enough and metadata is then
  // empty.
  auto six = read(R"([[],5,null,null,"SessionStart",null])");
  ASSERT_TRUE(six.has_value()) << six.error().message;
  EXPECT_EQ(six->timestamp.nanos, 5u);
  EXPECT_TRUE(six->metadata.empty());

  // null stands for absence in agent, signature and payload only. Metadata has to be a map, which
  // is why `{}` is used for it here; null in that place is refused.
  auto explicit_nulls =
      read(minimal_with(R"("agent":null,"signature":null,"payload":null,"metadata":{})"));
  ASSERT_TRUE(explicit_nulls.has_value()) << explicit_nulls.error().message;
  EXPECT_FALSE(explicit_nulls->agent.has_value());
  EXPECT_FALSE(explicit_nulls->signature.has_value());
  EXPECT_FALSE(explicit_nulls->payload.has_value());

  // An event kind that carries data is an object with the kind as its single key, whereas a kind
  // without data, such as SessionStart, is a bare string.
  auto ended = read(minimal_with(R"("event_type":{"SessionEnd":{"outcome":"Success"}})"));
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ(ended->event_type, EventType{event::SessionEnd{outcome::Success{}}});

  // 255 is the highest value a byte element may have; the refusals below cover 256.
  auto bytes255 = read(minimal_with(R"("signature":[255,0])"));
  ASSERT_TRUE(bytes255.has_value()) << bytes255.error().message;
  EXPECT_EQ(bytes255->signature->bytes(), (Bytes{255, 0}));

  // The full array form with all seven places filled. The string agent and the one-byte signature
  // array sit next to each other, so swapping the two positions would fail.
  auto seven = read(R"([[],5,"did:x",[1],"SessionStart",null,{"k":"Null"}])");
  ASSERT_TRUE(seven.has_value()) << seven.error().message;
  EXPECT_EQ(seven->agent->view(), "did:x");
  EXPECT_EQ(seven->metadata.size(), 1u);
}

// Where an input has several faults, the expected message also fixes which one is reported.
// Members of an object are checked by name, so `{"size":-1,"hash":"ab"}` as payload complains
// about hash, and a fault in a present member comes before a missing one: `{"size":-1}` reports
// the -1, not the absent hash. In the array form the position decides instead.
TEST(VertexJsonRead, RefusedFormsAndTheirMessages) {
  // Each pair holds the input text and its full message. Whole numbers written as `5.0` or `1e3`
  // are doubles to the reader and are refused for u64. Too few and too many elements are worded
  // differently: 31 bytes give "expected an array of length 32", 33 give "expected fewer elements
  // in array". The vertex array is refused at 0 to 5 elements and at 8, while a bad element is
  // reported ahead of a wrong length, as in the row that ends in `5,0`.
  const std::pair<std::string, std::string> cases[] = {
      {"5", "invalid type: integer `5`, expected struct Vertex"},
      {"null", "invalid type: null, expected struct Vertex"},
      {R"("v")", "invalid type: string \"v\", expected struct Vertex"},
      // Required members, tested in the order parents, timestamp, event_type.
      {"{}", "missing field `parents`"},
      {R"({"event_type":"SessionStart","timestamp":0})", "missing field `parents`"},
      {R"({"parents":[],"event_type":"SessionStart"})", "missing field `timestamp`"},
      {R"({"parents":[],"timestamp":0})", "missing field `event_type`"},
      // parents and ids
      {minimal_with(R"("parents":"ab12")"), "invalid type: string \"ab12\", expected a sequence"},
      {minimal_with(R"("parents":["ab12"])"),
       "invalid type: string \"ab12\", expected an array of length 32"},
      {minimal_with(R"("parents":[)" + repeated(31, "0") + "]"),
       "invalid length 31, expected an array of length 32"},
      {minimal_with(R"("parents":[[]])"), "invalid length 0, expected an array of length 32"},
      {minimal_with(R"("parents":[)" + repeated(33, "0") + "]"),
       "invalid length 33, expected fewer elements in array"},
      // Elements are read before the length is judged.
      {minimal_with(R"("parents":[[300]])"), "invalid value: integer `300`, expected u8"},
      {minimal_with(R"("parents":[)" + kId + ",[-1]]"), "invalid value: integer `-1`, expected u8"},
      {minimal_with(R"("parents":[[1.0]])"), "invalid type: floating point `1.0`, expected u8"},
      {minimal_with(R"("parents":[[null]])"), "invalid type: null, expected u8"},
      // timestamp
      {minimal_with(R"("timestamp":-5)"), "invalid value: integer `-5`, expected u64"},
      {minimal_with(R"("timestamp":5.0)"), "invalid type: floating point `5.0`, expected u64"},
      {minimal_with(R"("timestamp":"5")"), "invalid type: string \"5\", expected u64"},
      {minimal_with(R"("timestamp":null)"), "invalid type: null, expected u64"},
      {minimal_with(R"("timestamp":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {minimal_with(R"("timestamp":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {minimal_with(R"("timestamp":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {minimal_with(R"("timestamp":-9223372036854775808)"),
       "invalid value: integer `-9223372036854775808`, expected u64"},
      // agent and signature
      {minimal_with(R"("agent":5)"), "invalid type: integer `5`, expected a string"},
      {minimal_with(R"("agent":[])"), "invalid type: sequence, expected a string"},
      {minimal_with(R"("signature":5)"), "invalid type: integer `5`, expected byte array"},
      {minimal_with(R"("signature":{})"), "invalid type: map, expected byte array"},
      {minimal_with(R"("signature":[1,256])"), "invalid value: integer `256`, expected u8"},
      {minimal_with(R"("signature":[0.5])"), "invalid type: floating point `0.5`, expected u8"},
      // payload
      {minimal_with(R"("payload":5)"), "invalid type: integer `5`, expected struct PayloadRef"},
      {minimal_with(R"("payload":"x")"), "invalid type: string \"x\", expected struct PayloadRef"},
      {minimal_with(R"("payload":{})"), "missing field `hash`"},
      {minimal_with(R"("payload":{"hash":)" + kId + "}"), "missing field `size`"},
      {minimal_with(R"("payload":{"size":1})"), "missing field `hash`"},
      {minimal_with(R"("payload":{"size":-1})"), "invalid value: integer `-1`, expected u64"},
      {minimal_with(R"("payload":{"size":-1,"hash":"ab"})"),
       "invalid type: string \"ab\", expected an array of length 32"},
      {minimal_with(R"("payload":[])"),
       "invalid length 0, expected struct PayloadRef with 2 elements"},
      {minimal_with(R"("payload":[)" + kId + "]"),
       "invalid length 1, expected struct PayloadRef with 2 elements"},
      {minimal_with(R"("payload":[)" + kId + ",1,2]"),
       "invalid length 3, expected fewer elements in array"},
      {minimal_with(R"("payload":[[],1])"), "invalid length 0, expected an array of length 32"},
      {minimal_with(R"("payload":[)" + kId + ",1.5]"),
       "invalid type: floating point `1.5`, expected u64"},
      // metadata
      {minimal_with(R"("metadata":null)"), "invalid type: null, expected a map"},
      {minimal_with(R"("metadata":[])"), "invalid type: sequence, expected a map"},
      {minimal_with(R"("metadata":{"k":5})"), "invalid type: integer `5`, expected string or map"},
      // The first faulty member by name decides, before any absent required member.
      {minimal_with(R"("timestamp":-1,"agent":5)"), "invalid type: integer `5`, expected a string"},
      {minimal_with(R"("parents":5,"metadata":null)"), "invalid type: null, expected a map"},
      {R"({"timestamp":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"agent":5})", "invalid type: integer `5`, expected a string"},
      {R"({"event_type":"SessionEnd","parents":[]})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"parents":[[256]],"timestamp":-1})", "invalid value: integer `256`, expected u8"},
      // The event kind's reasons, unchanged.
      {minimal_with(R"("event_type":null)"), "invalid type: null, expected string or map"},
      {minimal_with(R"("event_type":"SessionEnd")"),
       "invalid type: unit variant, expected struct variant"},
      {minimal_with(R"("event_type":{"SessionStart":{}})"), "invalid type: map, expected unit"},
      // The array form.
      {"[]", "invalid length 0, expected struct Vertex with 7 elements"},
      {"[[]]", "invalid length 1, expected struct Vertex with 7 elements"},
      {"[[],0]", "invalid length 2, expected struct Vertex with 7 elements"},
      {"[[],0,null]", "invalid length 3, expected struct Vertex with 7 elements"},
      {"[[],0,null,null]", "invalid length 4, expected struct Vertex with 7 elements"},
      {R"([[],0,null,null,"SessionStart"])",
       "invalid length 5, expected struct Vertex with 7 elements"},
      {R"([[],0,null,null,"SessionStart",null,{},0])",
       "invalid length 8, expected fewer elements in array"},
      {R"([[],0,null,null,"SessionStart",null,5,0])", "invalid type: integer `5`, expected a map"},
      {R"([[],0,null,null,"SessionStart",null,null])", "invalid type: null, expected a map"},
      {R"(["x"])", "invalid type: string \"x\", expected a sequence"},
      {R"([[],-3])", "invalid value: integer `-3`, expected u64"},
      // Elements are read in order: a bad element is reported before the array's end.
      {R"([[],0,5])", "invalid type: integer `5`, expected a string"},
      {R"([[],0,null,null,{"SessionEnd":{}}])", "missing field `outcome`"},
      {R"([[],0,null,null,"SessionEnd",null])", "invalid type: unit variant, expected struct variant"},
      {R"([[],0,null,null,"SessionStart",5])", "invalid type: integer `5`, expected struct PayloadRef"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
  // failed.
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

// The expected message is not spelled out but obtained by giving the same JSON to
// event_type_from_json_value. Its wording can change without touching this test, as long as the
// vertex reader adds nothing to it.
TEST(VertexJsonRead, EventTypeReasonsPassThroughUnchanged) {
  // Three different failures: a value of the wrong JSON type, an unknown kind, and a known kind
  // that lacks its outcome.
  for (std::string_view event : {R"(5)", R"("NoSuchKind")", R"({"SessionEnd":{}})"}) {
    auto expected = event_type_from_json_value(parsed(event));
    ASSERT_FALSE(expected.has_value()) << event;
    EXPECT_EQ(read_error(minimal_with(std::string(R"("event_type":)") + std::string(event))),
              expected.error().message)
        << event;
  }
}

// The caller's tree is null after the call on success and on failure alike. Anything still needed
// from it, for an error report for instance, has to be taken out beforehand.
TEST(VertexJsonRead, TheValueIsConsumedWhateverTheOutcome) {
  bj::value good = parsed(minimal_with(R"("metadata":{"k":"Null"})"));
  ASSERT_TRUE(parse_vertex_json(std::move(good)).has_value());
  EXPECT_TRUE(good.is_null());

  // The failing path matters most here, since an early return on the bad timestamp could otherwise
  // leave part of the tree behind.
  bj::value bad = parsed(minimal_with(R"("timestamp":-1)"));
  ASSERT_FALSE(parse_vertex_json(std::move(bad)).has_value());
  EXPECT_TRUE(bad.is_null());
}

TEST(VertexJsonRead, MetadataDeeperThanTheLimitIsRefused) {
  // Nested in memory beyond what any parsed text could hold.
  bj::value metadata = bj::object{};
  // operator[] inserts "k" with a null value, and slot points at the place to be filled next. It
  // stays valid because containers higher up are not touched again while the loop descends.
  bj::value* slot = &metadata.get_object()["k"];
  // Each turn replaces the null under slot with `{"Array":[null]}` and moves slot to the inner
  // null. After 200 turns there are 200 arrays inside one another, each within its own object. The
  // innermost null then becomes "Null", so that depth is the only thing wrong with the value.
  for (int i = 0; i < 200; ++i)
    slot = &slot->emplace_object()["Array"].emplace_array().emplace_back(nullptr);
  *slot = "Null";
  bj::value vertex = parsed(minimal_with(""));
  // The minimal object has no metadata, so this adds the member. The deep tree is attached after
  // parsing, because it could not have come through the text parser.
  vertex.get_object()["metadata"] = std::move(metadata);
  auto read = parse_vertex_json(std::move(vertex));
  ASSERT_FALSE(read.has_value());
  // The refusal must arrive as an ordinary error value, not as an exception or an exhausted stack.
  EXPECT_EQ(read.error().message, "recursion limit exceeded");
}

// The payload writer takes the member name from its caller and writes null for an absent payload,
// so the name still appears. The agent writer takes no name and uses "agent".
TEST(VertexJsonFields, MemberWritersUseTheGivenNames) {
  bj::object record;
  payload_ref_to_json_field(record, "content", PayloadRef{Hash32{}, 3});
  payload_ref_to_json_field(record, "none", std::nullopt);
  agent_to_json_field(record, Did("did:a"));
  // The agent was added last yet is expected first: the serialized text follows name order, not
  // the order of insertion.
  EXPECT_EQ(json::serialize(record), R"({"agent":"did:a","content":{"hash":)" + repeated(32, "0") +
                                         R"(,"size":3},"none":null})");
}

}  // namespace vertex_json_test
}  // namespace dravolumen::core
