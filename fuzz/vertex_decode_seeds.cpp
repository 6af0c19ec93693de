// Writes the seed corpus of vertex_decode_fuzz and its dictionary, at build time, so that both
// follow the canonical encoding as it stands: the reference genesis vertex and its child, and
// one vertex per event kind and nested variant with metadata of every kind.
//
//   vertex_decode_seeds CORPUS_DIR DICTIONARY_FILE
//
// The dictionary holds every text and byte string item of the seeds (field names, variant
// names, values), head included, and the heads that frame ids and slice ids.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/codec/cbor_reader.hpp"
#include "core/model/vertex.hpp"

namespace {

using namespace dravolumen::core;

// Fills the whole id with one value, so ids made from different bytes are sure to differ and are
// easy to spot in a hex dump.
VertexId id_filled(std::uint8_t byte) {
  VertexId id;
  id.bytes.fill(byte);
  return id;
}

SliceId slice_id() {
  SliceId id;
  // The bytes run 0x00, 0x11, 0x22 up to 15 * 0x11 = 0xff, so the last one just fits and no two
  // are alike.
  for (int i = 0; i < 16; ++i) id.uuid.data[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}

// The list is kept by hand: a new event kind or nested variant compiles without an entry here but
// then gets no seed, and its names stay out of the dictionary. The order sets the seed file
// numbers, after the two reference vertices.
std::vector<EventType> every_event_kind() {
  using namespace event;
  return {
      SessionStart{},
      SessionEnd{outcome::Success{}},
      SessionEnd{outcome::Failure{"disk \"full\"\n"}},
      SessionEnd{outcome::Timeout{}},
      SessionEnd{outcome::Cancelled{}},
      SessionEnd{outcome::Rollback{}},
      AgentJoin{role::Owner{}},
      AgentJoin{role::Participant{}},
      AgentJoin{role::Observer{}},
      AgentJoin{role::Custom{"auditor"}},
      AgentLeave{leave::Normal{}},
      AgentLeave{leave::Kicked{}},
      AgentLeave{leave::Disconnected{}},
      AgentLeave{leave::Timeout{}},
      AgentAction{"move"},
      DataCreate{std::nullopt},
      DataCreate{std::string("schema/v1")},
      DataModify{"patch"},
      DataDelete{},
      DataTransfer{Did("did:key:z6Mk")},
      SliceCheckout{slice_id(), slice_mode::Copy{true}},
      SliceCheckout{slice_id(), slice_mode::Loan{false}},
      SliceCheckout{slice_id(), slice_mode::Consignment{Did("did:key:c")}},
      SliceCheckout{slice_id(), slice_mode::Escrow{4294967295u}},
      SliceCheckout{slice_id(), slice_mode::Waypoint{"spine-7"}},
      SliceCheckout{slice_id(), slice_mode::Transfer{Did("")}},
      SliceOperation{slice_id(), "append"},
      SliceResolve{slice_id(), resolution::ReturnToOrigin{}},
      SliceResolve{slice_id(), resolution::CommitToOrigin{}},
      SliceResolve{slice_id(), resolution::RouteToSpine{"main"}},
      SliceResolve{slice_id(), resolution::Consumed{}},
      GameEvent{"chess", "checkmate"},
      ItemLoot{"sword"},
      ItemDrop{},
      ItemTransfer{Did("did:key:to")},
      Combat{Did(std::string(kAnonymousAgent)), "won"},
      Extraction{true},
      ExperimentStart{"protocol-9"},
      Observation{"microscope"},
      Analysis{"regression"},
      Result{95},
      DocumentEdit{"insert"},
      CommentAdd{},
      ApprovalGrant{},
      ApprovalRevoke{},
      TrustIssuerRegistered{"fp", "gate-a"},
      KeyExchangeCompleted{"local", "remote", "x25519"},
      FamilyEnrollment{"family", "gate", 7},
      MeshJoin{"gate", "mesh"},
      MeshLeave{"gate", "mesh", mesh_leave::Graceful{}},
      MeshLeave{"gate", "mesh", mesh_leave::Disconnected{}},
      MeshLeave{"gate", "mesh", mesh_leave::Evicted{}},
      MeshLeave{"gate", "mesh", mesh_leave::TrustRevoked{}},
      Custom{"domain", "event"},
  };
}

Metadata every_metadata_value() {
  Metadata metadata;
  metadata.emplace("null", MetadataNull{});
  metadata.emplace("bool", true);
  // CBOR stores a negative n as -1 - n, so this minimum becomes the argument 2^63 - 1, the largest
  // that still reads back into a signed 64-bit integer.
  metadata.emplace("int", std::numeric_limits<std::int64_t>::min());
  // 1.5 is exact as a 16-bit float, 100000 is above the 16-bit maximum of 65504 but exact in 32
  // bits, and 0.1 changes if narrowed from 64 bits. The three values therefore differ in the
  // shortest width that keeps them.
  metadata.emplace("half", 1.5);
  metadata.emplace("single", 100000.0);
  metadata.emplace("double", 0.1);
  // vertex_decode_fuzz asks the partial reader for this very key and compares only a string value,
  // so the key and its kind must stay as they are for the seeds to reach that comparison.
  metadata.emplace("text", "\xe2\x82\xac");
  metadata.emplace("bytes", Bytes{0, 1, 0xff});
  metadata.emplace("array", MetadataArray{MetadataValue(std::int64_t{-1}), MetadataValue(MetadataArray{})});
  metadata.emplace("object", MetadataObject{{"k", MetadataValue(MetadataObject{})}});
  return metadata;
}

std::vector<Vertex> reference_vertices() {
  std::vector<Vertex> out;
  Vertex genesis = Vertex::make(event::SessionStart{}, {}, Did(std::string(kAnonymousAgent)), std::nullopt, {},
                                Timestamp{1700000000000000000ULL});
  PayloadRef payload;
  for (int i = 0; i < 32; ++i) payload.hash[i] = static_cast<std::uint8_t>(i);
  payload.size = 1024;
  Metadata child_metadata;
  child_metadata.emplace("b", 1.5);
  child_metadata.emplace("a", std::int64_t{-2});
  // The child needs the genesis id as its parent, so it is built before genesis is moved into the
  // list. That makes the child seed-00 and genesis seed-01.
  out.push_back(Vertex::make(event::SessionEnd{outcome::Success{}}, {*genesis.id()}, std::nullopt, payload,
                             std::move(child_metadata), Timestamp{1700000000000000001ULL}));
  out.push_back(std::move(genesis));
  for (const EventType& event : every_event_kind()) {
    // In CBOR an integer up to 23 fits in the head byte and 24 is the first to need another byte,
    // hence the fill values 0, 24 and 0xff on both sides of that boundary.
    out.push_back(Vertex::make(event, {id_filled(0), id_filled(0xff)}, Did("did:key:agent"),
                               PayloadRef{id_filled(24).bytes, 9}, every_metadata_value(), Timestamp{42}));
  }
  return out;
}

// One dictionary entry, every byte outside printable ASCII (and '"', '\') written as \xNN.
std::string dictionary_entry(ByteView token) {
  std::string out = "\"";
  for (std::uint8_t b : token) {
    // Quote and backslash take the hex form too, leaving one kind of escape. The text item "text"
    // has the head 0x64, which is printable, so its entry reads "dtext".
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      // Two digits are always written, so 0x01 becomes \x01 and a following character that looks
      // like a hex digit is not taken into the escape.
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out + "\"";
}

// The string items of canonical bytes, each with its head, read head by head.
void collect_strings(ByteView bytes, std::set<Bytes>& tokens) {
  CborDecoder decoder(bytes);
  while (!decoder.at_end()) {
    CborResult<CborHead> head = decoder.read_head();
    if (!head) return;
    // Skipping only the head of an array or map leaves the decoder at its first element, so nested
    // items are reached by this same loop without recursion.
    if (!head->is(CborMajor::Text) && !head->is(CborMajor::Bytes)) continue;
    if (!decoder.read_payload(head->argument)) return;
    const ByteView item = bytes.subspan(head->offset, decoder.position() - head->offset);
    // The limit counts the head: a 62-byte text has a two-byte head and is kept at 64, while a
    // 63-byte one is dropped.
    if (item.size() <= 64) tokens.emplace(item.begin(), item.end());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR DICTIONARY_FILE\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  std::filesystem::create_directories(corpus);
  // Added by hand because collect_strings stores a string's head together with its content and
  // passes over the heads of other items.
  std::set<Bytes> tokens = {{0x98, 0x20}, {0x58, 0x20}, {0x50}, {0x9f}, {0xbf}, {0xff}, {0xf6}};
  std::size_t n = 0;
  for (const Vertex& vertex : reference_vertices()) {
    std::expected<SharedBytes, CoreError> bytes = vertex.to_canonical_bytes();
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
      return 1;
    }
    collect_strings(**bytes, tokens);
    // The temporary stream is closed at the end of the statement, so each seed is on disk before
    // the next vertex is encoded.
    std::ofstream(corpus / fmt::format("seed-{:02}.bin", n++), std::ios::binary)
        .write(reinterpret_cast<const char*>((*bytes)->data()), static_cast<std::streamsize>((*bytes)->size()));
  }
  std::ofstream dictionary(argv[2]);
  // The set has removed duplicates shared between seeds and iterates in byte order, so the same
  // seeds give the same dictionary.
  for (const Bytes& token : tokens) dictionary << dictionary_entry(token) << '\n';
  return dictionary ? 0 : 1;
}
