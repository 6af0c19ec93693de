#include "core/model/forms/canonical_vertex_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/reflect.hpp"
#include "core/base/utf8.hpp"
#include "core/codec/cbor_reader.hpp"
#include "core/model/metadata_value.hpp"

namespace dravolumen::core {
namespace {

// Metadata values nested deeper than this are left to the general reader. Its nesting budget
// (256 levels, two per nested value) holds far more, so nothing read here would fail there.
constexpr int kCanonicalMetadataDepth = 64;

// The smallest encoding of an id (an array head and 32 one-byte integers): bounds the parents
// an input can hold before any room is made for them.
constexpr std::size_t kCanonicalIdBytes = 33;

// Room made ahead for a metadata array, in elements.
constexpr std::uint64_t kCanonicalArrayReserve = 256;

constexpr std::array<std::string_view, 8> kCanonicalMetadataNames = {"Null",   "Bool",  "Int",   "Float",
                                                                     "String", "Bytes", "Array", "Object"};

// Equality of `n` bytes at two places, for the names and keys of a few bytes that a call to
// memcmp would cost more than: whole words compared while they last, then single bytes.
[[gnu::always_inline]] inline bool canonical_same_bytes(const void* a, const void* b, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool canonical_same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && canonical_same_bytes(a.data(), b.data(), a.size());
}

// Well-formed UTF-8, ASCII texts settled here without a call.
[[gnu::always_inline]] inline bool canonical_valid_utf8(std::string_view text) {
  std::uint8_t high = 0;
  for (char c : text) high |= static_cast<std::uint8_t>(c);
  return high < 0x80 || is_valid_utf8(text);
}

class CanonicalCursor {
 public:
  explicit CanonicalCursor(ByteView bytes) : data_(bytes.data()), size_(bytes.size()) {}

  bool at_end() const { return at_ == size_; }
  std::size_t offset() const { return at_; }
  // The bytes read since `start`.
  ByteView since(std::size_t start) const { return ByteView(data_ + start, at_ - start); }

  // Steps over `item` (the bytes of an item read before) when the input repeats it here. An item
  // ends where its own bytes say, so equal bytes are the same whole item.
  bool repeats(ByteView item) {
    if (item.empty() || left() < item.size() || !canonical_same_bytes(data_ + at_, item.data(), item.size())) {
      return false;
    }
    at_ += item.size();
    return true;
  }
  std::size_t left() const { return size_ - at_; }
  // Moves to `offset` when the input reaches it.
  bool seek(std::size_t offset) {
    if (offset > size_) return false;
    at_ = offset;
    return true;
  }
  bool peek_major(std::uint8_t major) const { return at_ < size_ && (data_[at_] >> 5) == major; }

  bool byte(std::uint8_t expected) {
    if (at_ >= size_ || data_[at_] != expected) return false;
    ++at_;
    return true;
  }

  // A head of `major` with a definite argument of any width.
  [[gnu::always_inline]] bool head(std::uint8_t major, std::uint64_t& argument) {
    if (at_ >= size_ || (data_[at_] >> 5) != major) return false;
    const std::uint8_t info = data_[at_] & 0x1f;
    if (info < 24) {
      argument = info;
      ++at_;
      return true;
    }
    return wide_argument(info, argument);
  }

  // A definite text whose bytes equal `key`.
  [[gnu::always_inline]] bool key(std::string_view key) {
    if (key.size() >= 24) return long_key(key);
    if (size_ - at_ <= key.size() || data_[at_] != (0x60 | key.size()) ||
        !canonical_same_bytes(data_ + at_ + 1, key.data(), key.size())) {
      return false;
    }
    at_ += key.size() + 1;
    return true;
  }

  // A definite text viewed in place, its UTF-8 not checked: for names compared with known
  // ASCII ones, and for texts checked after a look-up.
  bool unchecked_text(std::string_view& out) {
    std::uint64_t length = 0;
    const std::size_t start = at_;
    if (!head(3, length) || left() < length) {
      at_ = start;
      return false;
    }
    out = std::string_view(reinterpret_cast<const char*>(data_ + at_), static_cast<std::size_t>(length));
    at_ += out.size();
    return true;
  }

  // A definite text of well-formed UTF-8, viewed in place.
  bool text(std::string_view& out) { return unchecked_text(out) && canonical_valid_utf8(out); }
  // Into `out`, left as it is when it holds the text already (a reused vertex).
  bool text(std::string& out) {
    std::string_view view;
    if (!text(view)) return false;
    if (!canonical_same_text(out, view)) out.assign(view);
    return true;
  }

  // A definite byte string, viewed in place.
  bool bytes(ByteView& out) {
    std::uint64_t length = 0;
    if (!head(2, length) || left() < length) return false;
    out = ByteView(data_ + at_, static_cast<std::size_t>(length));
    at_ += out.size();
    return true;
  }

  // An id as the writer puts it: a definite array of 32 unsigned integers below 256, each in
  // one of the two forms the writer uses (the byte itself below 24, else 0x18 and the byte).
  bool id(Hash32& out) {
    if (size_ - at_ < 2 + out.size() || data_[at_] != 0x98 || data_[at_ + 1] != out.size()) return false;
    const std::uint8_t* at = data_ + at_ + 2;
    const std::uint8_t* const end = data_ + size_;
    for (std::uint8_t& b : out) {
      if (at == end) return false;
      const std::uint8_t initial = at[0];
      if (initial < 24) {
        b = initial;
        ++at;
      } else if (initial == 0x18 && end - at >= 2) {
        b = at[1];
        at += 2;
      } else {
        return false;
      }
    }
    at_ = static_cast<std::size_t>(at - data_);
    return true;
  }

  // A float of any width, widened exactly as the general reader does.
  bool float_item(double& out) {
    if (at_ >= size_ || data_[at_] < 0xf9 || data_[at_] > 0xfb) return false;
    CborHead head_read;
    head_read.major = CborMajor::Simple;
    head_read.info = data_[at_] & 0x1f;
    if (!head(7, head_read.argument)) return false;
    out = head_read.float_value();
    return true;
  }

 private:
  // The rest of a head whose additional information is 24 or more, at its initial byte.
  bool wide_argument(std::uint8_t info, std::uint64_t& argument) {
    if (info > 27) return false;
    const std::size_t width = std::size_t{1} << (info - 24);
    if (size_ - at_ - 1 < width) return false;
    const std::uint8_t* at = data_ + at_ + 1;
    switch (width) {
      case 1:
        argument = at[0];
        break;
      case 2:
        argument = static_cast<std::uint64_t>(at[0]) << 8 | at[1];
        break;
      case 4: {
        std::uint32_t word;
        std::memcpy(&word, at, 4);
        argument = __builtin_bswap32(word);
        break;
      }
      default: {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        argument = __builtin_bswap64(word);
        break;
      }
    }
    at_ += 1 + width;
    return true;
  }

  bool long_key(std::string_view key) {
    const std::size_t start = at_;
    std::string_view found;
    if (!unchecked_text(found) || found != key) {
      at_ = start;
      return false;
    }
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

template <class V>
bool read_canonical_enum(CanonicalCursor& c, V& out);

template <class T>
bool read_canonical_field(CanonicalCursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return c.text(out);
  } else if constexpr (std::is_same_v<T, Did>) {
    std::string_view text;
    if (!c.text(text)) return false;
    out = Did(std::string(text));
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (c.byte(0xf6)) {
      out.reset();
      return true;
    }
    return c.text(out.emplace());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.byte(0xf4)) {
      out = false;
      return true;
    }
    out = true;
    return c.byte(0xf5);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    std::uint64_t value = 0;
    if (!c.head(0, value) || value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
    return true;
  } else if constexpr (std::is_same_v<T, SliceId>) {
    ByteView bytes;
    if (!c.bytes(bytes) || bytes.size() != sizeof out.uuid.data) return false;
    std::memcpy(out.uuid.data, bytes.data(), bytes.size());
    return true;
  } else if constexpr (reflect::is_variant_v<T>) {
    return read_canonical_enum(c, out);
  } else {
    static_assert(sizeof(T) == 0, "no canonical reading for this field type");
  }
}

// Alternative A, its name read: a unit bare, a newtype as its one value, a struct as the map of
// its fields in declaration order.
template <class A>
bool read_canonical_alternative(CanonicalCursor& c, bool bare, A& out) {
  if constexpr (reflect::field_count<A>() == 0) {
    return bare;
  } else if constexpr (reflect::is_newtype<A>()) {
    if (bare) return false;
    bool read = true;
    reflect::for_each_field<A>([&](const auto& f) { read = read && read_canonical_field(c, out.*(f.member)); });
    return read;
  } else {
    std::uint64_t count = 0;
    if (bare || !c.head(5, count) || count != reflect::field_count<A>()) return false;
    return reflect::all_fields<A>(
        [&](const auto& f) { return c.key(f.name) && read_canonical_field(c, out.*(f.member)); });
  }
}

template <class V>
bool read_canonical_enum(CanonicalCursor& c, V& out) {
  const bool bare = c.peek_major(3);
  if (!bare && !c.byte(0xa1)) return false;
  std::string_view name;
  if (!c.unchecked_text(name)) return false;
  const auto& names = reflect::VariantNames<V>::names;
  std::size_t index = 0;
  while (index < std::size(names) && !canonical_same_text(names[index], name)) ++index;
  if (index == std::size(names)) return false;
  bool read = false;
  reflect::with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    // The alternative held already (a reused vertex of the same kind) is read over in place.
    auto* held = std::get_if<I>(&out);
    read = read_canonical_alternative(c, bare, held ? *held : out.template emplace<I>());
  });
  return read;
}

bool read_canonical_metadata_value(CanonicalCursor& c, MetadataValue* out, int depth);

// A definite map of text keys, strictly ascending as the writer puts them (others are left to
// the general reader). The entries `out` holds are reused where the keys match, so reading the
// vertices of one session into one Vertex allocates nothing for metadata of a steady shape.
// Without `out` the map is only checked, as it would be read.
template <class Map>
bool read_canonical_metadata_entries(CanonicalCursor& c, Map* out, int depth) {
  std::uint64_t count = 0;
  if (!c.head(5, count) || count > c.left()) return false;
  std::string_view previous;
  if (!out) {
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string_view key;
      if (!c.text(key) || (i > 0 && !(previous < key)) || !read_canonical_metadata_value(c, nullptr, depth)) {
        return false;
      }
      previous = key;
    }
    return true;
  }
  auto at = out->begin();  // the first entry held that no key read so far has settled
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view key;
    if (!c.text(key) || (i > 0 && !(previous < key))) return false;
    previous = key;
    if (at != out->end() && !canonical_same_text(at->first, key)) {
      // The entries held below the key are not this vertex's: they go in one erase, as the map
      // may be a sorted array, whose erase moves every entry after the gap.
      auto past = at;
      while (past != out->end() && std::string_view(past->first) < key) ++past;
      at = out->erase(at, past);
    }
    if (at != out->end() && canonical_same_text(at->first, key)) {
      if (!read_canonical_metadata_value(c, &at->second, depth)) return false;
      ++at;
      continue;
    }
    MetadataValue value;
    if (!read_canonical_metadata_value(c, &value, depth)) return false;
    // A new key goes after every entry kept: the entries held past it go first, so that no
    // insertion into a sorted array moves them, and each key read after it is new as well.
    out->erase(at, out->end());
    out->emplace_hint(out->end(), key, std::move(value));
    at = out->end();
  }
  out->erase(at, out->end());
  return true;
}

// One metadata value into `out`, or only checked as it would be read when `out` is null.
bool read_canonical_metadata_value(CanonicalCursor& c, MetadataValue* out, int depth) {
  if (depth > kCanonicalMetadataDepth) return false;
  if (c.key("Null")) {
    if (out) *out = MetadataNull{};
    return true;
  }
  std::string_view name;
  if (!c.byte(0xa1) || !c.unchecked_text(name)) return false;
  std::size_t variant = 1;
  while (variant < kCanonicalMetadataNames.size() && !canonical_same_text(kCanonicalMetadataNames[variant], name)) {
    ++variant;
  }
  switch (variant) {
    case 1: {
      bool value = false;
      if (!read_canonical_field(c, value)) return false;
      if (out) *out = value;
      return true;
    }
    case 2: {
      std::uint64_t argument = 0;
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      const bool negative = c.peek_major(1);
      if (!c.head(negative ? 1 : 0, argument) || argument > kMax) return false;
      const auto magnitude = static_cast<std::int64_t>(argument);
      if (out) out->value = negative ? -1 - magnitude : magnitude;  // in place when it holds an Int already
      return true;
    }
    case 3: {
      double value = 0;
      if (!c.float_item(value)) return false;
      if (out) *out = value;
      return true;
    }
    case 4: {
      std::string_view text;
      if (!c.text(text)) return false;
      if (out) out->value.emplace<std::string>(text);
      return true;
    }
    case 5: {
      ByteView bytes;
      if (!c.bytes(bytes)) return false;
      if (out) out->value.emplace<Bytes>(bytes.begin(), bytes.end());
      return true;
    }
    case 6: {
      std::uint64_t count = 0;
      if (!c.head(4, count) || count > c.left()) return false;
      if (!out) {
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!read_canonical_metadata_value(c, nullptr, depth + 1)) return false;
        }
        return true;
      }
      MetadataArray& array = out->value.emplace<MetadataArray>();
      // An announced count is not trusted for room: each element takes at least one byte of
      // the input, but many times that in memory.
      array.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kCanonicalArrayReserve)));
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!read_canonical_metadata_value(c, &array.emplace_back(), depth + 1)) return false;
      }
      return true;
    }
    case 7:
      return read_canonical_metadata_entries(c, out ? &out->value.emplace<MetadataObject>() : nullptr, depth + 1);
    default:
      return false;  // an unknown name
  }
}

// The metadata map checked as read_canonical_metadata_entries checks it, only the text of the
// entry under `key` taken, when its value is a String.
bool read_canonical_metadata_text(CanonicalCursor& c, std::string_view key, std::optional<std::string_view>& text) {
  text.reset();
  std::uint64_t count = 0;
  if (!c.head(5, count) || count > c.left()) return false;
  std::string_view previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view found;
    if (!c.text(found) || (i > 0 && !(previous < found))) return false;
    previous = found;
    if (canonical_same_text(found, key)) {
      CanonicalCursor string_value = c;
      std::string_view value;
      if (string_value.byte(0xa1) && string_value.key("String") && string_value.text(value)) {
        c = string_value;
        text = value;
        continue;
      }
    }
    if (!read_canonical_metadata_value(c, nullptr, 0)) return false;
  }
  return true;
}

// The agent entry's value: null, or a text shared through `agents` when it holds it.
bool read_canonical_agent(CanonicalCursor& c, std::optional<Did>& agent, RecentDids* agents) {
  if (c.byte(0xf6)) {
    agent.reset();
    return true;
  }
  std::string_view text;
  if (!c.unchecked_text(text)) return false;
  if (const Did* kept = agents ? agents->find(text) : nullptr) {
    // A text kept earlier was checked when it was first read; a reused vertex may hold its
    // Did already.
    if (!agent || agent->view().data() != kept->view().data()) agent = *kept;
    return true;
  }
  if (!canonical_valid_utf8(text)) return false;
  Did did{std::string(text)};
  agent = agents ? agents->keep(std::move(did)) : std::move(did);
  return true;
}

}  // namespace

const Did* RecentDids::find(std::string_view text) const {
  for (const std::optional<Did>& did : dids_) {
    if (did && canonical_same_text(did->view(), text)) return &*did;
  }
  return nullptr;
}

namespace {

// The map head, the "parents" key and the head of the array of ids, leaving `count` the number
// of ids announced (bounded by what the input can hold).
bool read_canonical_parents_head(CanonicalCursor& c, std::uint64_t& count) {
  return c.byte(0xa6) && c.key("parents") && c.head(4, count) && count <= c.left() / kCanonicalIdBytes;
}

// The payload entry's value: null, or the map of its hash (into `hash`) and its size.
bool read_canonical_payload(CanonicalCursor& c, std::optional<PayloadRef>& payload, Hash32* hash) {
  if (c.byte(0xf6)) {
    payload.reset();
    return true;
  }
  PayloadRef& ref = payload ? *payload : payload.emplace();
  return c.byte(0xa2) && c.key("hash") && c.id(hash ? *hash : ref.hash) && c.key("size") && c.head(0, ref.size);
}

// The timestamp, agent and event_type entries that follow the parents; the event kind held is
// kept when its bytes repeat `last_event`, and `event` views the bytes of the one read.
bool read_canonical_stamp_agent_event(CanonicalCursor& c, Timestamp& timestamp, std::optional<Did>& agent,
                                      EventType& event_type, RecentDids* agents, ByteView last_event,
                                      ByteView& event) {
  if (!c.key("timestamp") || !c.head(0, timestamp.nanos)) return false;
  if (!c.key("agent") || !read_canonical_agent(c, agent, agents)) return false;
  if (!c.key("event_type")) return false;
  const std::size_t event_at = c.offset();
  if (!c.repeats(last_event) && !read_canonical_enum(c, event_type)) return false;
  event = c.since(event_at);
  return true;
}

}  // namespace

std::optional<std::size_t> canonical_parents_end(ByteView bytes) {
  CanonicalCursor c(bytes);
  std::uint64_t count = 0;
  if (!read_canonical_parents_head(c, count)) return std::nullopt;
  Hash32 id;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!c.id(id)) return std::nullopt;
  }
  return c.offset();
}

bool read_canonical_vertex_layout(ByteView bytes, Vertex& vertex, RecentDids* agents, HeldVertexParts* held) {
  HeldVertexParts last;
  if (held) std::swap(last, *held);  // forgotten until the read succeeds
  CanonicalCursor c(bytes);
  std::uint64_t count = 0;
  if (!read_canonical_parents_head(c, count)) return false;
  vertex.parents.resize(static_cast<std::size_t>(count));
  for (VertexId& parent : vertex.parents) {
    if (!c.id(parent.bytes)) return false;
  }
  ByteView event;
  if (!read_canonical_stamp_agent_event(c, vertex.timestamp, vertex.agent, vertex.event_type, agents, last.event, event)) {
    return false;
  }
  if (!c.key("payload") || !read_canonical_payload(c, vertex.payload, nullptr)) return false;
  if (!c.key("metadata")) return false;
  const std::size_t metadata_at = c.offset();
  if (!c.repeats(last.metadata) && !read_canonical_metadata_entries(c, &vertex.metadata, 0)) return false;
  const ByteView metadata = c.since(metadata_at);
  vertex.signature.reset();
  if (!c.at_end()) return false;
  if (held) {
    held->event = event;
    held->metadata = metadata;
  }
  return true;
}

bool read_canonical_partial_vertex(ByteView bytes, std::size_t parents_end, const PartialVertexRequest& request,
                                   PartialVertex& out, RecentDids* agents, HeldVertexParts* held) {
  HeldVertexParts last;
  if (held) std::swap(last, *held);  // forgotten until the read succeeds
  CanonicalCursor c(bytes);
  if (!c.seek(parents_end)) return false;
  ByteView event;
  if (!read_canonical_stamp_agent_event(c, out.timestamp, out.agent, out.event_type, agents, last.event, event)) {
    return false;
  }
  Hash32 unread_hash;
  if (!c.key("payload") || !read_canonical_payload(c, out.payload, request.payload_hash ? nullptr : &unread_hash)) {
    return false;
  }
  if (!request.payload_hash && out.payload) out.payload->hash = {};
  if (!c.key("metadata")) return false;
  const std::size_t metadata_at = c.offset();
  if (!c.repeats(last.metadata) && !read_canonical_metadata_text(c, request.metadata_key, out.metadata_text)) {
    return false;
  }
  const ByteView metadata = c.since(metadata_at);
  if (!c.at_end()) return false;
  if (held) {
    held->event = event;
    held->metadata = metadata;
  }
  return true;
}

}  // namespace dravolumen::core
