/*
 * Turns data model values into debug text by passing a DebugWriter down through nested values.
 * Public overloads for variants hand over to write_value, which visits the active alternative;
 * write_alternative then looks up that type's shape and writes its name and fields, calling
 * write_value again for each field, so nested enums and identifiers come out inside their parent.
 * Error types get their shapes from the macros below, while event types act as their own shape.
 * Identifiers, metadata and the vertex are written by hand, and the text grows strictly in call
 * order, so the order of statements is the order of the output.
 */
#include "core/model/forms/debug_text.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "core/base/hex.hpp"
#include "core/base/reflect.hpp"

namespace dravolumen::core {
namespace {

// The error types carry no description of their own; these describe them in the terms of
// reflect.hpp (kName, fields(), kNewtype), so that errors print through the same routine as
// the event kinds.
template <class T>
struct Shape {
  using type = T;  // the event vocabulary describes itself
};
// Falls back to T itself unless a specialisation exists, so a specialisation has to appear before
// the first use of shape_t for that type.
template <class T>
using shape_t = typename Shape<T>::type;

// The printed name is the stringised type name, so renaming the C++ type changes the text. The
// generated struct is named from Type alone, without its namespace: a type of the same name in
// both ipc_phase and error would define one shape struct twice and fail to compile.
#define DRAVOLUMEN_UNIT_SHAPE(Namespace, Type)                \
  struct Type##Shape {                                        \
    static constexpr std::string_view kName = #Type;          \
    static constexpr auto fields() { return std::tuple<>{}; } \
  };                                                          \
  template <>                                                 \
  struct Shape<Namespace::Type> {                             \
    using type = Type##Shape;                                 \
  }

// kNewtype selects the tuple form in write_alternative, which never prints the field name, so "0"
// is a mere placeholder. The real member name is lost from the text as well: Config prints as
// Config("...") and not with text: in front.
#define DRAVOLUMEN_NEWTYPE_SHAPE(Namespace, Type, member)                              \
  struct Type##Shape {                                                                 \
    static constexpr std::string_view kName = #Type;                                   \
    static constexpr bool kNewtype = true;                                             \
    static constexpr auto fields() { return std::tuple{field("0", &Namespace::Type::member)}; } \
  };                                                                                   \
  template <>                                                                          \
  struct Shape<Namespace::Type> {                                                      \
    using type = Type##Shape;                                                          \
  }

// Ties the printed field name to the member's spelling; renaming the member renames the field in
// the output.
#define DRAVOLUMEN_FIELD(Type, member) field(#member, &error::Type::member)
// Argument order is printing order. No kNewtype is set, so a record with a single field keeps its
// braces and its field name.
#define DRAVOLUMEN_RECORD_SHAPE(Type, ...)                                \
  struct Type##Shape {                                                    \
    static constexpr std::string_view kName = #Type;                      \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; }    \
  };                                                                      \
  template <>                                                             \
  struct Shape<error::Type> {                                             \
    using type = Type##Shape;                                             \
  }

// These shapes are reached through the phase field of error::Ipc as well as through write_debug
// for a bare IpcPhase.
DRAVOLUMEN_UNIT_SHAPE(ipc_phase, Connect);
DRAVOLUMEN_UNIT_SHAPE(ipc_phase, Write);
DRAVOLUMEN_UNIT_SHAPE(ipc_phase, Read);
DRAVOLUMEN_UNIT_SHAPE(ipc_phase, InvalidJson);
DRAVOLUMEN_NEWTYPE_SHAPE(ipc_phase, HttpStatus, code);
DRAVOLUMEN_UNIT_SHAPE(ipc_phase, NoResult);
DRAVOLUMEN_NEWTYPE_SHAPE(ipc_phase, JsonRpcError, code);

DRAVOLUMEN_NEWTYPE_SHAPE(error, Config, text);
DRAVOLUMEN_RECORD_SHAPE(InvalidConfig, DRAVOLUMEN_FIELD(InvalidConfig, key),
                        DRAVOLUMEN_FIELD(InvalidConfig, reason));
DRAVOLUMEN_NEWTYPE_SHAPE(error, SessionNotFound, id);
DRAVOLUMEN_NEWTYPE_SHAPE(error, SessionExists, id);
DRAVOLUMEN_RECORD_SHAPE(SessionNotActive, DRAVOLUMEN_FIELD(SessionNotActive, session_id),
                        DRAVOLUMEN_FIELD(SessionNotActive, state));
DRAVOLUMEN_RECORD_SHAPE(SessionLimitExceeded, DRAVOLUMEN_FIELD(SessionLimitExceeded, session_id),
                        DRAVOLUMEN_FIELD(SessionLimitExceeded, limit),
                        DRAVOLUMEN_FIELD(SessionLimitExceeded, value));
DRAVOLUMEN_NEWTYPE_SHAPE(error, VertexNotFound, id);
DRAVOLUMEN_NEWTYPE_SHAPE(error, InvalidVertex, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, ParentNotFound, id);
DRAVOLUMEN_RECORD_SHAPE(HashMismatch, DRAVOLUMEN_FIELD(HashMismatch, expected),
                        DRAVOLUMEN_FIELD(HashMismatch, actual));
DRAVOLUMEN_NEWTYPE_SHAPE(error, SignatureRequired, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, InvalidSignature, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, Storage, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, Serialization, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, Deserialization, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, InvalidProof, text);
DRAVOLUMEN_RECORD_SHAPE(RootMismatch, DRAVOLUMEN_FIELD(RootMismatch, expected),
                        DRAVOLUMEN_FIELD(RootMismatch, actual));
DRAVOLUMEN_NEWTYPE_SHAPE(error, SliceNotFound, id);
DRAVOLUMEN_NEWTYPE_SHAPE(error, InvalidSliceOperation, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, SliceAlreadyResolved, id);
// One field but still a record: it prints as SliceExpired { slice_id: ... }, whereas SliceNotFound
// above prints its id in parentheses without a name.
DRAVOLUMEN_RECORD_SHAPE(SliceExpired, DRAVOLUMEN_FIELD(SliceExpired, slice_id));
DRAVOLUMEN_RECORD_SHAPE(SliceModeNotAllowed, DRAVOLUMEN_FIELD(SliceModeNotAllowed, mode),
                        DRAVOLUMEN_FIELD(SliceModeNotAllowed, operation));
DRAVOLUMEN_NEWTYPE_SHAPE(error, ResliceNotAllowed, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, DehydrationFailed, text);
DRAVOLUMEN_RECORD_SHAPE(MissingAttestation, DRAVOLUMEN_FIELD(MissingAttestation, attester));
DRAVOLUMEN_NEWTYPE_SHAPE(error, AttestationVerificationFailed, text);
DRAVOLUMEN_NEWTYPE_SHAPE(error, CommitExists, text);
DRAVOLUMEN_RECORD_SHAPE(CapabilityProvider, DRAVOLUMEN_FIELD(CapabilityProvider, capability),
                        DRAVOLUMEN_FIELD(CapabilityProvider, message));
DRAVOLUMEN_NEWTYPE_SHAPE(error, Integration, text);
// The phase is itself a variant, so its text nests: Ipc { phase: Connect, message: "..." }.
DRAVOLUMEN_RECORD_SHAPE(Ipc, DRAVOLUMEN_FIELD(Ipc, phase), DRAVOLUMEN_FIELD(Ipc, message));
DRAVOLUMEN_NEWTYPE_SHAPE(error, Internal, text);
// The unit lives only in the member name, which the tuple form drops: a value of 5000 reads
// Timeout(5000).
DRAVOLUMEN_NEWTYPE_SHAPE(error, Timeout, millis);
DRAVOLUMEN_UNIT_SHAPE(error, Cancelled);
DRAVOLUMEN_RECORD_SHAPE(StoreLimitExceeded, DRAVOLUMEN_FIELD(StoreLimitExceeded, bytes),
                        DRAVOLUMEN_FIELD(StoreLimitExceeded, limit));

#undef DRAVOLUMEN_UNIT_SHAPE
#undef DRAVOLUMEN_NEWTYPE_SHAPE
#undef DRAVOLUMEN_FIELD
#undef DRAVOLUMEN_RECORD_SHAPE

// The text of a field's value, by the field's type.
template <class V>
  requires reflect::is_variant_v<V>
void write_value(DebugWriter& w, const V& value);

// The overloads for field types have to be declared above write_alternative. Its unqualified call
// finds those visible at its definition, and argument-dependent lookup does not reach into an
// unnamed namespace, so an overload for a new field type belongs in this group too.
void write_value(DebugWriter& w, const std::string& text) { w.write_quoted(text); }

// The optional overload of write_debug cannot serve here: its body would call write_debug on a
// bare string, which the header deletes. An empty string still prints as Some(""), distinct from
// None.
void write_value(DebugWriter& w, const std::optional<std::string>& text) {
  if (!text) {
    w.write("None");
    return;
  }
  w.tuple("Some", [&](DebugWriter& inner) { inner.write_quoted(*text); });
}

void write_value(DebugWriter& w, bool value) { w.write_bool(value); }

template <std::integral I>
  requires(!std::same_as<I, bool>)
void write_value(DebugWriter& w, I value) {
  // Signedness alone picks the routine, so any integer width is accepted and a std::uint8_t goes
  // out as a number, not as a character.
  if constexpr (std::is_signed_v<I>) {
    w.write_signed(value);
  } else {
    w.write_unsigned(value);
  }
}

// Identifiers (the nested enums, variants all, take the overload above).
template <class T>
  requires(!reflect::is_variant_v<T>) &&
          requires(DebugWriter& w, const T& value) { write_debug(w, value); }
// The constraint also fails for types whose write_debug is deleted, since choosing a deleted
// function makes the expression invalid; such a type is not picked up here by way of a conversion
// to MetadataValue.
void write_value(DebugWriter& w, const T& value) {
  write_debug(w, value);
}

// One alternative of a variant: its name alone, the tuple form around its one unnamed value,
// or the struct form with its fields in declaration order.
template <class T>
void write_alternative(DebugWriter& w, const T& value) {
  using S = shape_t<T>;
  // The field count is tested first because a unit shape has no element for std::get<0> to take.
  if constexpr (reflect::field_count<S>() == 0) {
    w.write(S::kName);
  } else if constexpr (reflect::is_newtype<S>()) {
    // The shape holds pointers to members of T, not of S, so they apply directly to the value
    // being printed.
    const auto member = std::get<0>(S::fields()).member;
    w.tuple(S::kName, [&](DebugWriter& inner) { write_value(inner, value.*member); });
  } else {
    // The builder stays open while the fields are written, and finish() follows the last of them.
    // Each callback writes to the writer it is handed rather than to w, a habit the nested writers
    // below share.
    auto out = w.debug_struct(S::kName);
    reflect::for_each_field<S>([&](const auto& f) {
      out.field(f.name, [&](DebugWriter& inner) { write_value(inner, value.*(f.member)); });
    });
    out.finish();
  }
}

// Defined after write_alternative because the two call each other. For SessionEnd { outcome:
// Failure { reason: "timed out" } } the first visit picks SessionEnd, its outcome field comes back
// here for a second visit that picks Failure, and reason ends in the string overload.
template <class V>
  requires reflect::is_variant_v<V>
void write_value(DebugWriter& w, const V& value) {
  std::visit([&](const auto& alternative) { write_alternative(w, alternative); }, value);
}

void write_uuid(DebugWriter& w, std::string_view name, const Uuid& uuid) {
  // A UUID's text is 32 hex digits and 4 hyphens, 36 characters. The buffer has no room for a
  // terminator, which is why the append below passes the length explicitly.
  char text[36];
  boost::uuids::to_chars(uuid, text);  // lower-case, hyphenated
  // Appending straight to the output string suits this text because it holds no line feed that the
  // multi-line form would have to indent.
  std::string& out = w.inline_out();
  out.append(name);
  out.push_back('(');
  out.append(text, sizeof text);
  out.push_back(')');
}

}  // namespace

void write_debug(DebugWriter& w, const VertexId& id) {
  std::string& out = w.inline_out();
  out.append("VertexId(");
  // Eight bytes give 16 hex digits. Nothing marks the cut, so the text is not the full id, and two
  // ids that share their first eight bytes print alike.
  append_hex(out, ByteView(id.bytes).first(8));
  out.push_back(')');
}

void write_debug(DebugWriter& w, const Timestamp& timestamp) {
  w.write("Timestamp(");
  w.write_unsigned(timestamp.nanos);
  w.write("ns)");
}

void write_debug(DebugWriter& w, const PayloadRef& payload) {
  std::string& out = w.inline_out();
  out.append("PayloadRef(");
  // Shortened to 16 digits like a vertex id, but here the three dots show that the hash goes on.
  append_hex(out, ByteView(payload.hash).first(8));
  out.append("..., ");
  // Appends through out and writes through w land in the same text, so the size has to follow the
  // hash and the dots.
  w.write_unsigned(payload.size);
  w.write(" bytes)");
}

void write_debug(DebugWriter& w, const Did& did) {
  // Not escaped: a line feed in the identifier reaches the output, and in the multi-line form
  // the indentation follows it like any other line.
  w.write("Did(");
  w.write(did.view());
  w.write(")");
}

void write_debug(DebugWriter& w, const Signature& signature) {
  // Prints the length and leaves the signature bytes out of the text; an empty signature reads
  // Signature(0 bytes).
  w.write("Signature(");
  w.write_unsigned(signature.bytes().size());
  w.write(" bytes)");
}

void write_debug(DebugWriter& w, const SessionId& id) { write_uuid(w, "SessionId", id.uuid); }
void write_debug(DebugWriter& w, const SliceId& id) { write_uuid(w, "SliceId", id.uuid); }

// These types are variants, so the visiting overload of write_value takes them. The overload for
// identifiers excludes variants; without that both would match and the call would be ambiguous.
void write_debug(DebugWriter& w, const EventType& event) { write_value(w, event); }
void write_debug(DebugWriter& w, const SessionOutcome& outcome) { write_value(w, outcome); }
void write_debug(DebugWriter& w, const AgentRole& role) { write_value(w, role); }
void write_debug(DebugWriter& w, const LeaveReason& reason) { write_value(w, reason); }
void write_debug(DebugWriter& w, const MeshLeaveReason& reason) { write_value(w, reason); }
void write_debug(DebugWriter& w, const EventSliceMode& mode) { write_value(w, mode); }
void write_debug(DebugWriter& w, const ResolutionType& resolution) { write_value(w, resolution); }

namespace {

// A vertex's metadata (Metadata) or a nested object's entries (MetadataObject), as a map.
template <class Map>
void write_debug_entries(DebugWriter& w, const Map& entries) {
  auto map = w.debug_map();
  // Entries are neither sorted nor filtered here. Values go back to write_debug for MetadataValue,
  // which calls this function again for a nested object, so the recursion is as deep as the
  // metadata is nested.
  for (const auto& [key, value] : entries) {
    map.entry([&](DebugWriter& out) { out.write_quoted(key); },
              [&](DebugWriter& out) { write_debug(out, value); });
  }
  map.finish();
}

}  // namespace

void write_debug(DebugWriter& w, const MetadataValue& value) {
  // The table is indexed by the variant's position, so its names have to stay in the order of the
  // alternatives.
  const std::string_view name = kMetadataVariantNames[value.index()];
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        // Null has no content to put in parentheses, so its name stands alone.
        if constexpr (std::is_same_v<T, MetadataNull>) {
          w.write(name);
        } else {
          w.tuple(name, [&](DebugWriter& inner) {
            if constexpr (std::is_same_v<T, bool>) {
              inner.write_bool(content);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              inner.write_signed(content);
            } else if constexpr (std::is_same_v<T, double>) {
              inner.write_float(content);
            } else if constexpr (std::is_same_v<T, std::string>) {
              inner.write_quoted(content);
            } else if constexpr (std::is_same_v<T, Bytes>) {
              inner.write_bytes(content);
            } else if constexpr (std::is_same_v<T, MetadataArray>) {
              // Elements keep their own tags: an object with k set to an array of 1 and null
              // prints as Object({"k": Array([Int(1), Null])}).
              auto list = inner.debug_list();
              for (const MetadataValue& element : content) {
                list.item([&](DebugWriter& item) { write_debug(item, element); });
              }
              list.finish();
            } else {
              // Stops the build when an alternative is added without a branch, instead of letting
              // it fall into the map form.
              static_assert(std::is_same_v<T, MetadataObject>);
              write_debug_entries(inner, content);
            }
          });
        }
      },
      value.value);
}

void write_debug(DebugWriter& w, const Metadata& metadata) { write_debug_entries(w, metadata); }

void write_debug(DebugWriter& w, const Vertex& vertex) {
  auto out = w.debug_struct("Vertex");
  // Reads the cached id without computing it, so a vertex whose id has not been asked for prints
  // None.
  out.field("id", [&](DebugWriter& f) { write_debug(f, vertex.cached_id()); });
  out.field("canonical_bytes", [&](DebugWriter& f) {
    // Tested by hand because the cache is a pointer-like handle and not a std::optional, so the
    // header's optional overload does not apply. The dereference is valid only inside this branch.
    if (const SharedBytes& bytes = vertex.cached_canonical_bytes()) {
      f.tuple("Some", [&](DebugWriter& inner) { inner.write_bytes(*bytes); });
    } else {
      f.write("None");
    }
  });
  out.field("parents", [&](DebugWriter& f) {
    auto list = f.debug_list();
    for (const VertexId& parent : vertex.parents) {
      list.item([&](DebugWriter& item) { write_debug(item, parent); });
    }
    list.finish();
  });
  // The fields are listed by hand, not taken from reflection: a field added to Vertex shows up
  // only once a line is added here, at the place where it should print.
  out.field("timestamp", [&](DebugWriter& f) { write_debug(f, vertex.timestamp); });
  out.field("agent", [&](DebugWriter& f) { write_debug(f, vertex.agent); });
  out.field("signature", [&](DebugWriter& f) { write_debug(f, vertex.signature); });
  out.field("event_type", [&](DebugWriter& f) { write_debug(f, vertex.event_type); });
  out.field("payload", [&](DebugWriter& f) { write_debug(f, vertex.payload); });
  out.field("metadata", [&](DebugWriter& f) { write_debug(f, vertex.metadata); });
  out.finish();
}

void write_debug(DebugWriter& w, const std::expected<Vertex, CoreError>& result) {
  // A failed lookup nests the error's own text, for example Err(VertexNotFound(VertexId(...))).
  if (result) {
    w.tuple("Ok", [&](DebugWriter& inner) { write_debug(inner, *result); });
  } else {
    w.tuple("Err", [&](DebugWriter& inner) { write_debug(inner, result.error()); });
  }
}

// The variant sits in the error's value member, and the wrapper adds no text of its own; an
// IpcPhase is the variant itself.
void write_debug(DebugWriter& w, const CoreError& error) { write_value(w, error.value); }
void write_debug(DebugWriter& w, const IpcPhase& phase) { write_value(w, phase); }

void write_debug(DebugWriter& w, std::span<const Did> agents) {
  // An empty span still opens and finishes a list, so it prints as [] and not as nothing.
  auto list = w.debug_list();
  for (const Did& agent : agents) {
    list.item([&](DebugWriter& item) { write_debug(item, agent); });
  }
  list.finish();
}

}  // namespace dravolumen::core
