/*
 * Turns the JSON text of a discovery reply into records while it is being parsed, without building
 * a document tree. A stack of frames remembers which container is open, and from the top frame
 * each arriving value gets a slot that says what it stands for. The event handlers then store the
 * value, open a new frame, skip it or refuse it. Endpoints are appended to the result as they
 * begin and filled in place, and their required fields are checked when they close.
 */
#include "core/clients/discovery/discovery_response.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_event_reader.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

constexpr std::string_view kCapabilitiesExpected = "a list of capability strings or objects with a 'name' field";

// What the next value of the text stands for.
enum class Slot { Response, Result, Endpoint, ServiceId, Address, Capabilities, CapabilityElement, CapabilityName, Skip };

// Object and array forms of one record have separate kinds because they find a field differently:
// by the last key, or by the element's index. Skip covers a container whose whole content is
// ignored.
enum class FrameKind { ResponseObject, ResponseArray, ResultArray, EndpointObject, EndpointArray, CapabilityArray, CapabilityObject, Skip };

struct Frame {
  FrameKind kind;
  std::size_t elements = 0;       // array elements met so far
  Slot member_slot = Slot::Skip;  // object frames: the slot of the member whose key came last
};

// Reads a DiscoveryResponse into `result` from the events of Boost's streaming parser, so that
// a repeated key, an array longer than its record and the position of a refused value stay
// visible. The first refusal stops the parser; syntax faults are Boost's and are worded by
// json::parse.
class ResponseReader : public JsonEventReader<ResponseReader> {
 public:
  explicit ResponseReader(DiscoveryResponse& result) : result_(result) {}

  // begin_value must run exactly once per value, before anything else is decided, because it
  // advances the element count of the enclosing array. It has no error code to set, so the
  // handlers look at failure_ right after it.
  bool on_object_begin(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    switch (slot) {
      case Slot::Response: return push(FrameKind::ResponseObject);
      case Slot::Endpoint: return begin_endpoint(FrameKind::EndpointObject);
      case Slot::CapabilityElement:
        // Clears the name left by an earlier element, so an object without a string "name" adds
        // nothing to the list.
        name_.reset();
        return push(FrameKind::CapabilityObject);
      case Slot::Skip:
      case Slot::CapabilityName: return push(FrameKind::Skip);
      default: return refuse(ec, invalid_type("map", expectation(slot)));
    }
  }

  bool on_object_end(std::size_t, bj::error_code& ec) {
    const FrameKind kind = frames_.back().kind;
    frames_.pop_back();
    if (kind == FrameKind::EndpointObject) {
      // The seen flags still describe this endpoint, since no other endpoint can begin before it
      // closes. An empty object reports service_id, the first one tested.
      if (!seen_service_id_) return refuse(ec, missing_field("service_id"));
      if (!seen_address_) return refuse(ec, missing_field("address"));
    }
    // The name is added only at the closing brace, so an object adds at most one text. A repeated
    // "name" is not refused: {"name":"a","name":"b"} adds "b", and {"name":"a","name":5} adds "a".
    if (kind == FrameKind::CapabilityObject && name_) endpoint().capabilities.push_back(std::move(*name_));
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    switch (slot) {
      case Slot::Response: return push(FrameKind::ResponseArray);
      case Slot::Result:
        // The array form has no key to pass through declare, so the flag is set here as well.
        seen_result_ = true;
        return push(FrameKind::ResultArray);
      case Slot::Endpoint: return begin_endpoint(FrameKind::EndpointArray);
      case Slot::Capabilities: return push(FrameKind::CapabilityArray);
      case Slot::Skip:
      case Slot::CapabilityElement:
      // An array inside the capability list, or as a "name", gets a Skip frame, so strings within
      // it are not mistaken for capabilities.
      case Slot::CapabilityName: return push(FrameKind::Skip);
      default: return refuse(ec, invalid_type("sequence", expectation(slot)));
    }
  }

  bool on_array_end(std::size_t, bj::error_code& ec) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    // Two elements suffice because capabilities may be left off: ["id","addr"] is accepted, while
    // ["id"] is refused with length 1. A fourth element was already refused by begin_value.
    if (frame.kind == FrameKind::EndpointArray && frame.elements < 2) {
      return refuse(ec, invalid_length(frame.elements, "struct DiscoveredEndpoint with 3 elements"));
    }
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (in_skip()) return true;
    const std::string key = take_key(s);
    Frame& frame = frames_.back();
    // Without this reset, the value of an unknown key would be stored under the slot of the key
    // before it.
    frame.member_slot = Slot::Skip;
    switch (frame.kind) {
      case FrameKind::ResponseObject:
        if (key == "result") return declare(seen_result_, key, Slot::Result, ec);
        break;
      case FrameKind::EndpointObject:
        if (key == "service_id") return declare(seen_service_id_, key, Slot::ServiceId, ec);
        if (key == "address") return declare(seen_address_, key, Slot::Address, ec);
        if (key == "capabilities") return declare(seen_capabilities_, key, Slot::Capabilities, ec);
        break;
      case FrameKind::CapabilityObject:
        if (key == "name") frame.member_slot = Slot::CapabilityName;
        break;
      default:
        break;
    }
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    const Slot slot = begin_value();
    std::string text = take_text(s);
    if (failure_) return refuse(ec);
    switch (slot) {
      case Slot::ServiceId: endpoint().service_id = std::move(text); return true;
      case Slot::Address: endpoint().address = std::move(text); return true;
      case Slot::CapabilityElement: endpoint().capabilities.push_back(std::move(text)); return true;
      case Slot::CapabilityName: name_ = std::move(text); return true;
      case Slot::Skip: return true;
      default: return refuse(ec, invalid_type("string " + quote_debug(text), expectation(slot)));
    }
  }

  bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
    drop_number();
    return scalar(fmt::format("integer `{}`", i), ec);
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
    drop_number();
    return scalar(fmt::format("integer `{}`", u), ec);
  }
  bool on_double(double boost_value, bj::string_view tail, bj::error_code& ec) {
    const double exact = exact_double(boost_value, tail);
    return scalar(fmt::format("floating point `{}`", json::format_double(exact)), ec);
  }
  bool on_bool(bool b, bj::error_code& ec) { return scalar(b ? "boolean `true`" : "boolean `false`", ec); }
  bool on_null(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    // A null "result" is no providers.
    if (slot == Slot::Result) return seen_result_ = true;
    return take_scalar(slot, "null", ec);
  }

  // Looking at the top frame is enough: every container opened inside a skipped one is given a
  // Skip frame too.
  bool in_skip() const { return !frames_.empty() && frames_.back().kind == FrameKind::Skip; }

 private:
  bool push(FrameKind kind) {
    frames_.push_back(Frame{kind});
    return true;
  }

  // Appends an empty endpoint that endpoint() returns until the next one begins, and clears the
  // flags, which are shared by all endpoints in turn.
  bool begin_endpoint(FrameKind kind) {
    result_.result.emplace_back();
    seen_service_id_ = seen_address_ = seen_capabilities_ = false;
    return push(kind);
  }

  DiscoveredEndpoint& endpoint() { return result_.result.back(); }

  // Marks a known key as met and directs the next value to its slot. The key counts even when its
  // value is null, so {"result":null,"result":[]} is refused as a duplicate.
  bool declare(bool& seen, const std::string& key, Slot slot, bj::error_code& ec) {
    if (seen) return refuse(ec, duplicate_field(key));
    seen = true;
    frames_.back().member_slot = slot;
    return true;
  }

  // The slot of the value that starts now, counting it in an enclosing array. Sets the failure
  // for an element beyond a record's last field.
  Slot begin_value() {
    if (frames_.empty()) return Slot::Response;
    Frame& frame = frames_.back();
    // The index is the count before this value, so the first element has index 0.
    const std::size_t index = frame.elements++;
    switch (frame.kind) {
      case FrameKind::Skip: return Slot::Skip;
      case FrameKind::ResponseObject:
      case FrameKind::EndpointObject:
      case FrameKind::CapabilityObject: return frame.member_slot;
      case FrameKind::ResponseArray:
        if (index == 0) return Slot::Result;
        break;
      case FrameKind::ResultArray: return Slot::Endpoint;
      case FrameKind::EndpointArray:
        // Array form: the position names the field, and the flag is set in the same step as the
        // slot is returned.
        if (index == 0) return seen_service_id_ = true, Slot::ServiceId;
        if (index == 1) return seen_address_ = true, Slot::Address;
        if (index == 2) return seen_capabilities_ = true, Slot::Capabilities;
        break;
      case FrameKind::CapabilityArray: return Slot::CapabilityElement;
    }
    // Reached by a second element of the response array or a fourth of an endpoint array. The Skip
    // returned here is not acted on, as the callers test failure_ first.
    failure_ = JsonReadError{"trailing characters"};
    return Slot::Skip;
  }

  static std::string_view expectation(Slot slot) {
    switch (slot) {
      case Slot::Response: return "struct DiscoveryResponse";
      case Slot::Result: return "a sequence";
      case Slot::Endpoint: return "struct DiscoveredEndpoint";
      case Slot::ServiceId:
      case Slot::Address: return "a string";
      case Slot::Capabilities: return kCapabilitiesExpected;
      default: return "";
    }
  }

  bool scalar(std::string_view found, bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    return take_scalar(slot, found, ec);
  }

  // Decides for values that are neither text nor container. In the list ["a",5,"b"] the 5 is
  // passed over and "a" and "b" remain; a 5 as an address is refused.
  bool take_scalar(Slot slot, std::string_view found, bj::error_code& ec) {
    // Capability elements and names of other kinds are skipped, not refused.
    if (slot == Slot::Skip || slot == Slot::CapabilityElement || slot == Slot::CapabilityName) return true;
    return refuse(ec, invalid_type(found, expectation(slot)));
  }

  // Innermost container last; empty only before the outermost value begins and after it has ended.
  std::vector<Frame> frames_;
  bool seen_result_ = false;
  bool seen_service_id_ = false;
  bool seen_address_ = false;
  bool seen_capabilities_ = false;
  std::optional<std::string> name_;  // the string "name" of the capability object being read
  DiscoveryResponse& result_;
};

}  // namespace

// The reader fills the local response directly, so a refusal halfway leaves some endpoints in it;
// they are dropped and only the error text is returned.
std::expected<DiscoveryResponse, std::string> read_discovery_response(std::string_view body) {
  DiscoveryResponse response;
  if (auto read = read_json_events<ResponseReader>(body, response); !read) return std::unexpected(read.error().text());
  return response;
}

}  // namespace dravolumen::core
