/*
 * Checks the CBOR bytes of event kinds and metadata values against hex strings. A value goes
 * through a CborWriter and to_hex, and the result is compared with a hex text that is either
 * spelled out or built from text_hex, the same writer's encoding of a name. Spelled-out examples
 * fix whole layouts, and other tests look at the heads of numbers, texts and maps.
 */
#include "core/model/forms/event_type_cbor.hpp"

#include <gtest/gtest.h>

#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace event_type_cbor_test {

using testing::hex_bytes;

std::string event_hex(const EventType& event) {
  CborWriter w;
  write_event_type_cbor(w, event);
  return to_hex(w.view());
}

std::string text_hex(std::string_view text) {
  CborWriter w;
  w.text(text);
  return to_hex(w.view());
}

SliceId slice_0011() {
  SliceId id;
  // Gives the bytes 00, 11, 22 up to ff, so a swapped or lost byte shows in the output; 15 * 0x11
  // is 255 and still fits a byte.
  for (int i = 0; i < 16; ++i) id.uuid.data[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}

TEST(EventTypeCbor, WorkedExamples) {
  const std::pair<EventType, std::string_view> cases[] = {
      {event::SessionEnd{outcome::Success{}},
       "A1 6A 53 65 73 73 69 6F 6E 45 6E 64 A1 67 6F 75 74 63 6F 6D 65 67 53 75 63 63 65 73 73"},
      {event::SliceCheckout{slice_0011(), slice_mode::Copy{true}},
       "A1 6D 53 6C 69 63 65 43 68 65 63 6B 6F 75 74 A2 68 73 6C 69 63 65 5F 69 64 50 00 11 22 33 44"
       " 55 66 77 88 99 AA BB CC DD EE FF 64 6D 6F 64 65 A1 64 43 6F 70 79 A1 6C 61 6C 6C 6F 77 5F 72"
       " 65 63 6F 70 79 F5"},
      {event::SessionStart{}, "6C 53 65 73 73 69 6F 6E 53 74 61 72 74"},
      {event::Result{95},
       "A1 66 52 65 73 75 6C 74 A1 72 63 6F 6E 66 69 64 65 6E 63 65 5F 70 65 72 63 65 6E 74 18 5F"},
      {event::AgentJoin{role::Custom{"auditor"}},
       "A1 69 41 67 65 6E 74 4A 6F 69 6E A1 64 72 6F 6C 65 A1 66 43 75 73 74 6F 6D 67 61 75 64 69 74"
       " 6F 72"},
      {event::AgentJoin{role::Custom{"x"}},
       "A1 69 41 67 65 6E 74 4A 6F 69 6E A1 64 72 6F 6C 65 A1 66 43 75 73 74 6F 6D 61 78"},
  };
  for (const auto& [event, hex] : cases) {
    // Passing the expected text through hex_bytes and back through to_hex drops its spaces and
    // capitals, so both sides have one spelling.
    EXPECT_EQ(event_hex(event), to_hex(hex_bytes(hex))) << event_type_variant_name(event);
  }
}

TEST(EventTypeCbor, FieldValueForms) {
  // The part before the value is fixed: a1 opens a one-entry map, first for the kind, then for its
  // only field. The table adds the value alone: f6 for null, 60 for an empty text.
  const std::string data_create = "a1" + text_hex("DataCreate") + "a1" + text_hex("schema");
  const std::string result = "a1" + text_hex("Result") + "a1" + text_hex("confidence_percent");
  const std::string enrollment_tail = text_hex("tarvel_count");
  // Fields keep their declared order here, slice_id before resolution, where the JSON form sorts
  // them. Numbers up to 23 sit in the head itself (17), 24 takes a byte after 18, and 255 still
  // fits that byte.
  const std::pair<EventType, std::string> cases[] = {
      {event::DataCreate{std::nullopt}, data_create + "f6"},
      {event::DataCreate{""}, data_create + "60"},
      {event::Result{23}, result + "17"},
      {event::Result{24}, result + "1818"},
      {event::Result{255}, result + "18ff"},
      {event::AgentJoin{role::Custom{""}},
       "a1" + text_hex("AgentJoin") + "a1" + text_hex("role") + "a1" + text_hex("Custom") + "60"},
      {event::AgentJoin{role::Owner{}}, "a1" + text_hex("AgentJoin") + "a1" + text_hex("role") + text_hex("Owner")},
      {event::Extraction{false}, "a1" + text_hex("Extraction") + "a1" + text_hex("success") + "f4"},
      {event::SessionEnd{outcome::Failure{"timeout"}},
       "a1" + text_hex("SessionEnd") + "a1" + text_hex("outcome") + "a1" + text_hex("Failure") + "a1" +
           text_hex("reason") + "67" + to_hex(ByteView(reinterpret_cast<const std::uint8_t*>("timeout"), 7))},
      {event::SliceResolve{slice_0011(), resolution::RouteToSpine{"s"}},
       "a1" + text_hex("SliceResolve") + "a2" + text_hex("slice_id") + "50" + to_hex(slice_0011().uuid.data) +
           text_hex("resolution") + "a1" + text_hex("RouteToSpine") + "a1" + text_hex("target_spine") + text_hex("s")},
      {event::MeshLeave{"g", "m", mesh_leave::TrustRevoked{}},
       "a1" + text_hex("MeshLeave") + "a3" + text_hex("gate") + text_hex("g") + text_hex("mesh_id") +
           text_hex("m") + text_hex("reason") + text_hex("TrustRevoked")},
  };
  for (const auto& [event, hex] : cases) EXPECT_EQ(event_hex(event), hex) << event_type_variant_name(event);

  const std::pair<std::uint32_t, std::string_view> counts[] = {{300, "19012c"}, {70000, "1a00011170"}};
  // 300 is 0x012c and takes a two-byte argument after 19; 70000 is 0x00011170 and takes four bytes
  // after 1a.
  for (auto [count, hex] : counts) {
    const std::string encoded = event_hex(event::FamilyEnrollment{"f", "g", count});
    // The count is the last field, so the encoding must end with its name followed by the number.
    EXPECT_EQ(encoded.substr(encoded.size() - enrollment_tail.size() - std::string(hex).size()),
              enrollment_tail + std::string(hex));
    const std::string escrow = event_hex(event::SliceCheckout{slice_0011(), slice_mode::Escrow{count}});
    EXPECT_TRUE(escrow.ends_with(text_hex("required_confirmations") + std::string(hex)));
  }
}

TEST(EventTypeCbor, TextLengthsCountUtf8Bytes) {
  // A text head is 0x60 plus the length up to 23, which gives 77 for 23 bytes. From 24 the length
  // follows in one byte (78), from 256 in two (79).
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string(23, 'a'), "77"},
      {std::string(24, 'a'), "7818"},
      {std::string(255, 'a'), "78ff"},
      {std::string(256, 'a'), "790100"},
      {"\xc3\xa9\xc3\xa9", "64"},  // two characters, four bytes
  };
  for (const auto& [text, head] : cases) EXPECT_TRUE(text_hex(text).starts_with(head)) << text.size();
}

// Every kind has a form: units are their name, struct kinds a one-entry map whose inner map
// counts the kind's fields.
TEST(EventTypeCbor, EveryKindEncodes) {
  const EventType all[] = {
      event::SessionStart{}, event::SessionEnd{outcome::Rollback{}}, event::AgentJoin{role::Observer{}},
      event::AgentLeave{leave::Kicked{}}, event::AgentAction{"a"}, event::DataCreate{"s"},
      event::DataModify{"d"}, event::DataDelete{}, event::DataTransfer{Did("did:x")},
      event::SliceCheckout{slice_0011(), slice_mode::Transfer{Did("o")}},
      event::SliceOperation{slice_0011(), "op"}, event::SliceResolve{slice_0011(), resolution::Consumed{}},
      event::GameEvent{"g", "e"}, event::ItemLoot{"i"}, event::ItemDrop{}, event::ItemTransfer{Did("t")},
      event::Combat{Did("t"), "won"}, event::Extraction{true}, event::ExperimentStart{"p"},
      event::Observation{"i"}, event::Analysis{"m"}, event::Result{1}, event::DocumentEdit{"o"},
      event::CommentAdd{}, event::ApprovalGrant{}, event::ApprovalRevoke{},
      event::TrustIssuerRegistered{"f", "g"}, event::KeyExchangeCompleted{"l", "r", "m"},
      event::FamilyEnrollment{"f", "g", 3}, event::MeshJoin{"g", "m"},
      event::MeshLeave{"g", "m", mesh_leave::Graceful{}}, event::Custom{"d", "e"},
  };
  ASSERT_EQ(std::size(all), 32u);
  for (std::size_t i = 0; i < std::size(all); ++i) {
    // The position in the list must equal the variant index, so no kind can be listed twice or out
    // of order and the 32 entries cover indices 0 to 31.
    ASSERT_EQ(all[i].index(), i);
    const std::string hex = event_hex(all[i]);
    const std::string name = text_hex(event_type_variant_name(all[i]));
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          constexpr std::size_t n = reflect::field_count<K>();
          if constexpr (n == 0) {
            EXPECT_EQ(hex, name);
          } else {
            // The map head as two hex digits: three fields give a3. The digit arithmetic holds for
            // one to nine fields, and the array has no terminating zero, so its length is passed
            // along.
            const char heads[] = {'a', static_cast<char>('0' + n)};
            EXPECT_TRUE(hex.starts_with("a1" + name + std::string(heads, 2))) << K::kName;
          }
        },
        all[i]);
  }
}

TEST(MetadataCbor, TaggedByVariantName) {
  // MetadataNull is a bare name, while the other values sit in a one-entry map under their variant
  // name, also inside arrays. -2 is 21 because CBOR stores a negative n as -1 - n, here 1, and 1.5
  // fits the two-byte float 3e00. The object is given as b, a and comes out as a, b.
  const std::pair<MetadataValue, std::string> cases[] = {
      {MetadataNull{}, text_hex("Null")},
      {true, "a1" + text_hex("Bool") + "f5"},
      {std::int64_t{-2}, "a1" + text_hex("Int") + "21"},
      {1.5, "a1" + text_hex("Float") + "f93e00"},
      {"x", "a1" + text_hex("String") + text_hex("x")},
      {Bytes{1, 2}, "a1" + text_hex("Bytes") + "420102"},
      {MetadataArray{MetadataNull{}, std::int64_t{1}},
       "a1" + text_hex("Array") + "82" + text_hex("Null") + "a1" + text_hex("Int") + "01"},
      {MetadataObject{{"b", MetadataNull{}}, {"a", MetadataNull{}}},
       "a1" + text_hex("Object") + "a2" + text_hex("a") + text_hex("Null") + text_hex("b") + text_hex("Null")},
  };
  for (const auto& [value, hex] : cases) {
    CborWriter w;
    write_metadata_value_cbor(w, value);
    EXPECT_EQ(to_hex(w.view()), hex) << kMetadataVariantNames[value.index()];
  }
}

TEST(MetadataCbor, FieldHeadCountsEntries) {
  Metadata empty;
  Metadata many;
  // 24 is the first entry count that no longer fits the map head: it becomes b8 followed by 18,
  // while the empty map is a0. Numbering from 100 gives 24 distinct keys, so none is merged.
  for (int i = 0; i < 24; ++i) many.emplace("k" + std::to_string(100 + i), MetadataNull{});
  CborWriter wa, wb;
  metadata_to_cbor_field(wa, empty);
  metadata_to_cbor_field(wb, many);
  EXPECT_EQ(to_hex(wa.view()), text_hex("metadata") + "a0");
  EXPECT_TRUE(to_hex(wb.view()).starts_with(text_hex("metadata") + "b818"));
}

}  // namespace event_type_cbor_test
}  // namespace dravolumen::core
