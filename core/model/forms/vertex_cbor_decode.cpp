/*
 * Turns stored CBOR bytes back into a vertex by two routes: a reader for the canonical layout is
 * tried first, and when it declines, a general decoder reads the same bytes again from the start.
 * The general route walks the vertex map entry by entry, picks a field by its key and hands the
 * decoder to that field's reader, which must consume exactly one value so that the next key is
 * read from the right place. Metadata values recurse through arrays and objects under the
 * decoder's nesting budget. The decoder's position is the state the readers share, and the first
 * error travels up unchanged until the entry point renders it as a CoreError.
 */
#include "core/model/forms/vertex_cbor_decode.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "core/model/forms/canonical_vertex_reader.hpp"
#include "core/model/forms/event_type_cbor_decode.hpp"

namespace dravolumen::core {
namespace {

// Shared by the byte string and array forms of an id, so a wrong length is refused with the same
// words whichever form the input used.
constexpr std::string_view kIdExpectation = "an array of length 32";

// The seven keys of the vertex map, in the record's declaration order.
enum VertexField : std::size_t { kParents, kTimestamp, kAgent, kSignature, kEventType, kPayload, kMetadata, kFieldCount };
// Must stay in the order of VertexField: the position of a matching name is used directly as the
// field number. "event_type" is found at index 4, which is kEventType, and the same number indexes
// the seen flags.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "parents", "timestamp", "agent", "signature", "event_type", "payload", "metadata"};

// The position in this list is the variant number that read_metadata_content switches on, so "Int"
// at index 2 reaches case 2. Reordering or inserting a name means renumbering those cases. The
// list also supplies the expected names of the unknown variant error.
constexpr std::array<std::string_view, 8> kMetadataNames = {"Null",   "Bool",  "Int",   "Float",
                                                            "String", "Bytes", "Array", "Object"};

// Passes an error on between results of different value types: the returned std::unexpected
// converts to whatever CborResult the caller returns. Call it only on a result that holds an
// error, and do not use that error afterwards, since it has been moved out.
template <class T>
std::unexpected<CborDecodeError> fail(CborResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Takes either form of an id and serves both parents and the payload hash. The byte string form
// measures the whole string before judging its length; the array form counts its elements as it
// reads them.
CborResult<Hash32> read_id(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return fail(head);
  Hash32 id{};
  if (head->is(CborMajor::Bytes)) {
    // Counts all bytes of the string, while the copy below stops at 32. With chunks of 20 and 20
    // bytes, the first copies 20, the second min(32 - 20, 20) = 12, and total ends at 40, so the
    // excess is seen without writing past the id.
    std::size_t total = 0;
    CborResult<void> read = d.read_chunks(*head, [&](ByteView chunk) {
      if (total < id.size()) {
        const std::size_t n = std::min(id.size() - total, chunk.size());
        std::copy_n(chunk.begin(), n, id.begin() + static_cast<std::ptrdiff_t>(total));
      }
      // Adds the full chunk size, not the number of bytes copied; adding n would stop the count at
      // 32 and hide an overlong string.
      total += chunk.size();
    });
    if (!read) return fail(read);
    // A short string cannot make an id; a longer one was once cut to its first 32 bytes, which
    // would let two different inputs name one id, so it is refused at its head.
    if (total < id.size()) return std::unexpected(CborDecodeError::invalid_length(total, kIdExpectation));
    if (total > id.size()) return std::unexpected(CborDecodeError::invalid_length(total, kIdExpectation, head->offset));
    return id;
  }
  if (!head->is(CborMajor::Array)) {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "array"));
  }
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return fail(level);
  CborEntries elements(*head);
  // Asks for an element before filling each of the 32 bytes, so an array that ends early is
  // refused with the number of elements it had.
  for (std::uint8_t& byte : id) {
    CborResult<bool> more = elements.next(d);
    if (!more) return fail(more);
    if (!*more) return std::unexpected(CborDecodeError::invalid_length(elements.read(), kIdExpectation));
    CborResult<std::uint64_t> value = read_cbor_unsigned(d, 255, "u8");
    if (!value) return fail(value);
    byte = static_cast<std::uint8_t>(*value);
  }
  // The loop leaves after the 32nd byte without asking whether the array has ended, so a 33rd
  // element would go unnoticed without this check.
  CborResult<void> end = refuse_surplus_elements(d, elements, *head, [] { return kIdExpectation; });
  if (!end) return fail(end);
  return id;
}

// Keeps the parents in input order and does not look for duplicates; an empty array gives an empty
// list.
CborResult<std::vector<VertexId>> read_parents(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return fail(head);
  if (!head->is(CborMajor::Array)) {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "a sequence"));
  }
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return fail(level);
  std::vector<VertexId> parents;
  // An indefinite head carries no count to reserve by. A definite count is only a claim of the
  // input, so it goes through reserve_ahead instead of straight into reserve.
  if (!head->indefinite()) parents.reserve(d.reserve_ahead(head->argument, sizeof(VertexId)));
  CborEntries elements(*head);
  while (true) {
    CborResult<bool> more = elements.next(d);
    if (!more) return fail(more);
    if (!*more) return parents;
    CborResult<Hash32> id = read_id(d);
    if (!id) return fail(id);
    parents.push_back(VertexId{*id});
  }
}

// A byte string (definite or chunked) or an array of integers 0 to 255, the head read.
CborResult<Bytes> read_byte_buffer(CborDecoder& d, const CborHead& head) {
  // The head comes from the caller because read_signature must first look at it for null. Nothing
  // is put back here: the byte string is read on from that same head.
  if (head.is(CborMajor::Bytes)) return d.read_bytes(head);
  if (!head.is(CborMajor::Array)) {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(head), "byte buffer"));
  }
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return fail(level);
  Bytes out;
  if (!head.indefinite()) out.reserve(d.reserve_ahead(head.argument, 1));
  CborEntries elements(head);
  while (true) {
    CborResult<bool> more = elements.next(d);
    if (!more) return fail(more);
    if (!*more) return out;
    CborResult<std::uint64_t> value = read_cbor_unsigned(d, 255, "u8");
    if (!value) return fail(value);
    out.push_back(static_cast<std::uint8_t>(*value));
  }
}

// Turns null or undefined into an empty optional and leaves reading the text to read_did_cbor.
CborResult<std::optional<Did>> read_agent(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return fail(head);
  if (head->is_null_or_undefined()) return std::optional<Did>{};
  // The head was read only to test for null; read_did_cbor reads a head of its own, so without
  // this step it would start in the middle of the item.
  d.put_back(*head);
  CborResult<Did> did = read_did_cbor(d);
  if (!did) return fail(did);
  return std::optional<Did>(std::move(*did));
}

// Needs no put_back, unlike read_agent, because read_byte_buffer accepts a head already read. The
// number of bytes is not checked here.
CborResult<std::optional<Signature>> read_signature(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return fail(head);
  if (head->is_null_or_undefined()) return std::optional<Signature>{};
  CborResult<Bytes> bytes = read_byte_buffer(d, *head);
  if (!bytes) return fail(bytes);
  return std::optional<Signature>(Signature(std::move(*bytes)));
}

// Reads the two-field map with its own flags, since a zero size or an all-zero hash is a value
// that could not be told from an absent one.
CborResult<std::optional<PayloadRef>> read_payload(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return fail(head);
  if (head->is_null_or_undefined()) return std::optional<PayloadRef>{};
  if (!head->is(CborMajor::Map)) {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "map"));
  }
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return fail(level);
  PayloadRef payload;
  bool has_hash = false, has_size = false;
  CborEntries entries(*head);
  while (true) {
    CborResult<bool> more = entries.next(d);
    if (!more) return fail(more);
    if (!*more) break;
    CborResult<CborName> key = d.read_name();
    if (!key) return fail(key);
    if (key->bytes == "hash") {
      if (has_hash) return std::unexpected(CborDecodeError::duplicate_field("hash"));
      CborResult<Hash32> hash = read_id(d);
      if (!hash) return fail(hash);
      payload.hash = *hash;
      has_hash = true;
    } else if (key->bytes == "size") {
      if (has_size) return std::unexpected(CborDecodeError::duplicate_field("size"));
      CborResult<std::uint64_t> size = read_cbor_unsigned(d, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!size) return fail(size);
      payload.size = *size;
      has_size = true;
    } else {
      // The value of an unknown key still has to be consumed, or the next read_name would take it
      // for a key.
      CborResult<void> skipped = d.skip_item();
      if (!skipped) return fail(skipped);
    }
  }
  // Checked after the whole map because entries come in any order. An empty map is reported as
  // missing "hash", the first of the two checks.
  if (!has_hash) return std::unexpected(CborDecodeError::missing_field("hash"));
  if (!has_size) return std::unexpected(CborDecodeError::missing_field("size"));
  return std::optional<PayloadRef>(payload);
}

// Entries of a map from text keys to metadata values, the map's head read; later keys win.
template <class Map>
CborResult<void> read_metadata_entries(CborDecoder& d, const CborHead& head, Map& out) {
  // Fills the caller's map in place. After a failure it still holds the entries read before, so a
  // caller must drop it, as both callers here do.
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return fail(level);
  CborEntries entries(head);
  while (true) {
    CborResult<bool> more = entries.next(d);
    if (!more) return fail(more);
    if (!*more) return {};
    CborResult<std::string> key = decode_text_cbor(d);
    if (!key) return fail(key);
    CborResult<MetadataValue> value = decode_metadata_value_cbor(d);
    if (!value) return fail(value);
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
}

CborResult<Metadata> read_metadata(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return fail(head);
  if (!head->is(CborMajor::Map)) {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "map"));
  }
  // Entries are gathered first, with repeated keys already resolved, and the Metadata is built
  // from them once the whole map has been read.
  Metadata::Gathered metadata;
  CborResult<void> read = read_metadata_entries(d, *head, metadata);
  if (!read) return fail(read);
  return Metadata::from_entries(std::move(metadata.entries));
}

// Reads the content that follows a variant name. The variant is an index into kMetadataNames from
// 1 to 7: the caller has already dealt with 0 (Null) and refused unknown names.
CborResult<MetadataValue> read_metadata_content(CborDecoder& d, std::size_t variant) {
  switch (variant) {
    case 1: {
      CborResult<bool> value = read_bool_cbor(d);
      if (!value) return fail(value);
      return MetadataValue(*value);
    }
    case 2: {
      CborResult<std::int64_t> value = read_cbor_int64(d);
      if (!value) return fail(value);
      return MetadataValue(*value);
    }
    case 3: {
      CborResult<CborHead> head = d.read_head_skipping_tags();
      if (!head) return fail(head);
      // No integer is converted: an entry named Float whose content is the integer 1 fails here.
      if (!head->is_float()) return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "float"));
      return MetadataValue(head->float_value());
    }
    case 4: {
      CborResult<std::string> value = decode_text_cbor(d);
      if (!value) return fail(value);
      return MetadataValue(std::move(*value));
    }
    case 5: {
      CborResult<CborHead> head = d.read_head_skipping_tags();
      if (!head) return fail(head);
      CborResult<Bytes> value = read_byte_buffer(d, *head);
      if (!value) return fail(value);
      return MetadataValue(std::move(*value));
    }
    case 6: {
      CborResult<CborHead> head = d.read_head_skipping_tags();
      if (!head) return fail(head);
      if (!head->is(CborMajor::Array)) {
        return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "a sequence"));
      }
      CborResult<CborNestingLevel> level = d.enter();
      if (!level) return fail(level);
      MetadataArray array;
      if (!head->indefinite()) array.reserve(d.reserve_ahead(head->argument, sizeof(MetadataValue)));
      CborEntries elements(*head);
      while (true) {
        CborResult<bool> more = elements.next(d);
        if (!more) return fail(more);
        if (!*more) return MetadataValue(std::move(array));
        // The recursion is bounded by the nesting budget: every level costs the entry and
        // the array a level each.
        CborResult<MetadataValue> element = decode_metadata_value_cbor(d);
        if (!element) return fail(element);
        array.push_back(std::move(*element));
      }
    }
    // Only index 7, Object, arrives here. Its entries lead back to decode_metadata_value_cbor, the
    // second path of the recursion besides arrays. A name added to kMetadataNames without a case
    // of its own would also be read as an object.
    default: {
      CborResult<CborHead> head = d.read_head_skipping_tags();
      if (!head) return fail(head);
      if (!head->is(CborMajor::Map)) {
        return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "a map"));
      }
      MetadataObject object;
      CborResult<void> read = read_metadata_entries(d, *head, object);
      if (!read) return fail(read);
      return MetadataValue(std::move(object));
    }
  }
}

}  // namespace

// Settles the name before touching the content, so an unknown variant is reported even when its
// content is malformed too.
CborResult<MetadataValue> decode_metadata_value_cbor(CborDecoder& d) {
  CborResult<CborEnumEntry> entry = open_cbor_enum_entry(d);
  if (!entry) return fail(entry);
  const bool bare = entry->bare;
  // A linear search whose end position, 8, means not found.
  std::size_t variant = 0;
  while (variant < kMetadataNames.size() && kMetadataNames[variant] != entry->name.bytes) ++variant;
  if (variant == kMetadataNames.size()) {
    return std::unexpected(CborDecodeError::unknown_variant(entry->name.display(), kMetadataNames));
  }
  if (variant == 0) {
    if (bare) return MetadataValue(MetadataNull{});
    return std::unexpected(entry->refuse_unit_in_map());
  }
  if (bare) return std::unexpected(entry->refuse_bare_content("newtype variant"));
  // The entry stays in scope while its content is read. Three arrays nested in one value therefore
  // cost 2 + 2 + 2 = 6 levels, on top of those of the vertex map and the metadata map.
  return read_metadata_content(d, variant);
}

// Reads one vertex and leaves the decoder right behind it; whether more bytes may follow is for
// the caller to decide, as vertex_from_canonical_bytes does.
CborResult<Vertex> decode_vertex_cbor(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return fail(head);
  if (!head->is(CborMajor::Map)) {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "map"));
  }
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return fail(level);

  Vertex vertex;
  std::array<bool, kFieldCount> seen{};
  CborEntries entries(*head);
  while (true) {
    CborResult<bool> more = entries.next(d);
    if (!more) return fail(more);
    if (!*more) break;
    CborResult<CborName> key = d.read_name();
    if (!key) return fail(key);
    std::size_t field = 0;
    while (field < kFieldCount && kFieldNames[field] != key->bytes) ++field;
    // Unknown keys have no seen flag, so they may repeat without being refused.
    if (field == kFieldCount) {
      CborResult<void> skipped = d.skip_item();
      if (!skipped) return fail(skipped);
      continue;
    }
    // Tested before the value is read, so a second "parents" fails as a duplicate even if its
    // value is malformed.
    if (seen[field]) return std::unexpected(CborDecodeError::duplicate_field(kFieldNames[field]));
    seen[field] = true;
    switch (field) {
      case kParents: {
        CborResult<std::vector<VertexId>> parents = read_parents(d);
        if (!parents) return fail(parents);
        vertex.parents = std::move(*parents);
        break;
      }
      case kTimestamp: {
        CborResult<std::uint64_t> nanos = read_cbor_unsigned(d, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!nanos) return fail(nanos);
        vertex.timestamp = Timestamp{*nanos};
        break;
      }
      case kAgent: {
        CborResult<std::optional<Did>> agent = read_agent(d);
        if (!agent) return fail(agent);
        vertex.agent = std::move(*agent);
        break;
      }
      case kSignature: {
        CborResult<std::optional<Signature>> signature = read_signature(d);
        if (!signature) return fail(signature);
        vertex.signature = std::move(*signature);
        break;
      }
      case kEventType: {
        CborResult<EventType> event = decode_event_type_cbor(d);
        if (!event) return fail(event);
        vertex.event_type = std::move(*event);
        break;
      }
      case kPayload: {
        CborResult<std::optional<PayloadRef>> payload = read_payload(d);
        if (!payload) return fail(payload);
        vertex.payload = *payload;
        break;
      }
      // Only kMetadata is left here, since kFieldCount was skipped above. A new field needs its
      // own case, or its value would be read as metadata.
      default: {
        CborResult<Metadata> metadata = read_metadata(d);
        if (!metadata) return fail(metadata);
        vertex.metadata = std::move(*metadata);
        break;
      }
    }
  }
  // Agent, signature, payload and metadata may be absent and then keep what a fresh Vertex holds.
  // The list order decides which error is given: a map with only "timestamp" reports "parents",
  // not "event_type".
  for (VertexField required : {kParents, kTimestamp, kEventType}) {
    if (!seen[required]) return std::unexpected(CborDecodeError::missing_field(kFieldNames[required]));
  }
  return vertex;
}

std::expected<void, CoreError> read_vertex_from_canonical_bytes(ByteView bytes, Vertex& vertex, RecentDids* agents,
                                                                HeldVertexParts* held) {
  // The agents and held parts are handed only to the layout reader; the general route below
  // decodes without them.
  if (read_canonical_vertex_layout(bytes, vertex, agents, held)) return {};
  auto general = vertex_from_canonical_bytes(bytes);
  if (!general) return std::unexpected(std::move(general.error()));
  // Moved field by field because assigning the whole Vertex would also replace the caches of the
  // caller's vertex. A field added to Vertex must be added here as well, or this route would leave
  // its old value in place.
  vertex.parents = std::move(general->parents);
  vertex.timestamp = general->timestamp;
  vertex.agent = std::move(general->agent);
  vertex.signature = std::move(general->signature);
  vertex.event_type = std::move(general->event_type);
  vertex.payload = general->payload;
  vertex.metadata = std::move(general->metadata);
  return {};
}

std::expected<Vertex, CoreError> vertex_from_canonical_bytes(ByteView bytes) {
  // A refusal here means only that the layout did not match, not that the input is bad, so no
  // error is taken from it. Whatever was put into fast is dropped, and the general decoder starts
  // again at the first byte.
  if (Vertex fast; read_canonical_vertex_layout(bytes, fast, nullptr)) return fast;
  CborDecoder decoder(bytes);
  CborResult<Vertex> vertex = decode_vertex_cbor(decoder);
  // A stored record is one vertex: bytes after its map are not another's, and would go unseen
  // by the id, so they are refused where they start.
  if (vertex && !decoder.at_end()) {
    // Replaces the decoded vertex with an error, so that the branch below renders both kinds of
    // failure. If the map takes 100 bytes and one more follows, the reported offset is 100. A
    // decoding error skips this check and keeps its own message.
    vertex = std::unexpected(CborDecodeError::semantic("trailing bytes after vertex", decoder.position()));
  }
  if (!vertex) {
    return std::unexpected(CoreError(error::Internal{"Failed to deserialize vertex: " + vertex.error().render()}));
  }
  return std::move(*vertex);
}

}  // namespace dravolumen::core
