#include "rpc/jsonrpc/append_line.hpp"

#include <array>
#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "core/base/hex.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_cursor.hpp"
#include "core/model/forms/event_type_json.hpp"
#include "rpc/jsonrpc/params.hpp"

namespace dravolumen::rpc {
namespace {

namespace bj = boost::json;
using core::json::JsonCursor;

// Nesting an event kind may have here: with the message and its params around it, far inside
// the parser's limit, so every kind taken would also have parsed whole.
constexpr std::size_t kAppendLineEventDepth = 32;
// The nesting of a kind built without the parser: the deepest kind has four levels.
constexpr std::size_t kAppendLinePlainDepth = 8;
// Metadata pairs an event's list has room for before it grows.
constexpr std::size_t kAppendLineMetadataRoom = 8;
// Room for the tree of a usual event kind without an allocation.
constexpr std::size_t kAppendLineEventArena = 1024;

// Reads the members of one object, `read(name)` reading each member's value: false when the
// object is not plain (a key with an escape, no ":" or "," or "}" where due) or `read` refuses.
template <class ReadMember>
bool append_line_object(JsonCursor& cursor, ReadMember&& read) {
  if (!cursor.take('{')) return false;
  if (cursor.take('}')) return true;
  do {
    auto name = cursor.plain_string();
    if (!name || !cursor.take(':') || !read(*name)) return false;
  } while (cursor.take(','));
  return cursor.take('}');
}

// Reads the elements of one array, `read()` reading each: false as above.
template <class ReadElement>
bool append_line_array(JsonCursor& cursor, ReadElement&& read) {
  if (!cursor.take('[')) return false;
  if (cursor.take(']')) return true;
  do {
    if (!read()) return false;
  } while (cursor.take(','));
  return cursor.take(']');
}

// Marks member `bit` of `seen`: false for a repeat (the general path decides what it means).
bool append_line_first(std::uint32_t& seen, std::uint32_t bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

// A text or null: the member's text, or none.
bool append_line_optional_text(JsonCursor& cursor, std::optional<std::string>& out) {
  if (cursor.take_null()) return true;
  auto text = cursor.plain_string();
  if (!text) return false;
  out.emplace(*text);
  return true;
}

// A value of plain parts — plain texts and integers, true, false, null, and arrays and objects
// (no key twice) of them, at most `depth` deep — built as the parser would build it, without
// the parser. None for any other value, with the cursor then somewhere inside it.
std::optional<bj::value> append_line_plain_value(JsonCursor& cursor, const bj::storage_ptr& storage,
                                                 std::size_t depth) {
  // The first byte tells the form, so a value is read by the one reader of its form.
  if (cursor.at('"')) {
    auto text = cursor.plain_string();
    if (!text) return std::nullopt;
    return bj::value(bj::string_view(text->data(), text->size()), storage);
  }
  const bool nested = cursor.at('[') || cursor.at('{');
  if (!nested) {
    if (auto integer = cursor.plain_integer()) return bj::value(integer->value, storage);
    if (cursor.take_literal("true")) return bj::value(true, storage);
    if (cursor.take_literal("false")) return bj::value(false, storage);
    if (cursor.take_null()) return bj::value(nullptr, storage);
    return std::nullopt;
  }
  if (depth == 0) return std::nullopt;
  if (cursor.at('[')) {
    bj::array array(storage);
    const bool read = append_line_array(cursor, [&] {
      auto element = append_line_plain_value(cursor, storage, depth - 1);
      if (element) array.push_back(std::move(*element));
      return element.has_value();
    });
    if (!read) return std::nullopt;
    return bj::value(std::move(array));
  }
  bj::object object(storage);
  const bool read = append_line_object(cursor, [&](std::string_view name) {
    if (object.contains(name)) return false;
    auto member = append_line_plain_value(cursor, storage, depth - 1);
    if (member) object.emplace(name, std::move(*member));
    return member.has_value();
  });
  if (!read) return std::nullopt;
  return bj::value(std::move(object));
}

// The event kind is read straight from its bytes in its plain form (the usual kind); else from
// its value tree, built by hand when its parts are plain, else by the parser from its bytes.
bool append_line_event_type(JsonCursor& cursor, core::EventType& out) {
  const JsonCursor start = cursor;
  if (core::event_type_from_plain_json(cursor, out)) return true;
  cursor = start;
  alignas(std::max_align_t) std::array<unsigned char, kAppendLineEventArena> buffer;
  bj::monotonic_resource arena(buffer.data(), buffer.size());
  const bj::storage_ptr storage(&arena);
  std::optional<bj::value> tree = append_line_plain_value(cursor, storage, kAppendLinePlainDepth);
  if (!tree) {
    cursor = start;
    auto text = cursor.value_text(kAppendLineEventDepth);
    if (!text) return false;
    auto parsed = core::json::parse(*text, storage);
    if (!parsed) return false;
    tree.emplace(std::move(*parsed));
  }
  return !core::event_type_from_json_value_into(*tree, out);
}

bool append_line_parents(JsonCursor& cursor, std::vector<core::VertexId>& parents) {
  if (cursor.take_null()) return true;
  return append_line_array(cursor, [&] {
    auto hex = cursor.plain_string();
    core::VertexId id;
    if (!hex || !core::from_hex_into(*hex, id.bytes)) return false;
    parents.push_back(id);
    return true;
  });
}

bool append_line_metadata(JsonCursor& cursor, MetadataPairs& pairs) {
  if (cursor.take_null()) return true;
  return append_line_array(cursor, [&] {
    std::optional<std::string_view> key;
    std::optional<std::string_view> value;
    const bool read = append_line_object(cursor, [&](std::string_view name) {
      std::optional<std::string_view>* slot = name == "key" ? &key : name == "value" ? &value : nullptr;
      if (slot == nullptr || *slot) return false;
      *slot = cursor.plain_string();
      return slot->has_value();
    });
    if (!read || !key || !value) return false;
    // Room for the few pairs an event carries at once, not grown pair by pair.
    if (pairs.empty()) pairs.reserve(kAppendLineMetadataRoom);
    pairs.emplace_back(*key, *value);
    return true;
  });
}

// A text or null as the agent: the memory's Did when it names the same agent, else a new one,
// which the memory then keeps.
bool append_line_agent(JsonCursor& cursor, AppendLineMemory& memory, std::optional<core::Did>& out) {
  if (cursor.take_null()) return true;
  auto text = cursor.plain_string();
  if (!text) return false;
  if (!memory.agent || memory.agent->view() != *text) memory.agent.emplace(std::string(*text));
  out.emplace(*memory.agent);
  return true;
}

bool append_line_params(JsonCursor& cursor, AppendLineMemory& memory, AppendEventRequest& request) {
  std::uint32_t seen = 0;
  const bool read = append_line_object(cursor, [&](std::string_view name) {
    if (name == "session_id") {
      auto text = append_line_first(seen, 1) ? cursor.plain_string() : std::nullopt;
      if (!text) return false;
      auto session = parse_session_id(*text);
      if (!session) return false;
      request.session_id = *session;
      return true;
    }
    if (name == "event_type") return append_line_first(seen, 2) && append_line_event_type(cursor, request.event_type);
    if (name == "agent") return append_line_first(seen, 4) && append_line_agent(cursor, memory, request.agent);
    if (name == "parents") return append_line_first(seen, 8) && append_line_parents(cursor, request.parents);
    if (name == "metadata") return append_line_first(seen, 16) && append_line_metadata(cursor, request.metadata);
    if (name == "payload_ref") return append_line_first(seen, 32) && append_line_optional_text(cursor, request.payload_ref);
    return false;
  });
  // The two members every event needs.
  return read && (seen & 3) == 3;
}

}  // namespace

bj::value AppendLine::id() const {
  if (id_is_text) return bj::value(bj::string_view(id_text.data(), id_text.size()));
  return bj::value(id_integer);
}

std::optional<AppendLine> read_append_line(std::string_view line, AppendLineMemory& memory) {
  JsonCursor cursor(line);
  // Read in the place it is returned from: a request is not moved on its way out.
  std::optional<AppendLine> taken(std::in_place);
  AppendLine& read = *taken;
  read.request.metadata = std::move(memory.metadata_room);
  read.request.metadata.clear();
  std::uint32_t seen = 0;
  const bool envelope = append_line_object(cursor, [&](std::string_view name) {
    if (name == "id") {
      if (!append_line_first(seen, 1)) return false;
      if (auto integer = cursor.plain_integer()) {
        read.id_text = integer->text;
        read.id_integer = integer->value;
        return true;
      }
      auto text = cursor.plain_string();
      if (!text || text->size() > kAppendLineIdBytes) return false;
      read.id_text = *text;
      read.id_is_text = true;
      return true;
    }
    if (name == "jsonrpc") return append_line_first(seen, 2) && cursor.plain_string() == "2.0";
    if (name == "method") return append_line_first(seen, 4) && cursor.plain_string() == "dag.event.append";
    if (name == "params") return append_line_first(seen, 8) && append_line_params(cursor, memory, read.request);
    return false;
  });
  if (!envelope || seen != 15 || !cursor.at_end()) taken.reset();
  return taken;
}

}  // namespace dravolumen::rpc
