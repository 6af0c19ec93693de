#pragma once

// A ledger entry checked out into a session: where it came from (SliceOrigin), who holds it
// and under which mode, where it goes on resolution (ResolutionRoute), its limits
// (SliceConstraints) and where it stands (SliceState, ResolutionOutcome). Plain values; the
// variant orders are the tags of the compact binary form. Every variant and record names
// itself (kName) and lists its fields (fields()), so each form is written generically.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/blake3_hash.hpp"
#include "core/model/duration.hpp"
#include "core/model/ids.hpp"
#include "core/base/record_macros.hpp"
#include "core/base/reflect.hpp"
#include "core/records/slice_mode.hpp"

namespace dravolumen::core {

// A copyable owning box for the recursive members of a route: copying copies the boxed value,
// so a route tree is a plain value like every other record. Never empty, except after being
// moved from; a moved-from box may only be assigned to or destroyed.
template <class T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  // Implicit from anything T is made from, so a nested route is written as the route itself.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && std::is_constructible_v<T, U &&>)
  Box(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;
};

struct SliceOrigin {
  static constexpr std::string_view kName = "SliceOrigin";

  std::string spine_id;
  Hash32 entry_hash{};
  std::uint64_t entry_index = 0;
  std::optional<std::string> certificate_id;
  Did owner;

  static constexpr auto fields() {
    using reflect::field;
    return std::tuple{field("spine_id", &SliceOrigin::spine_id),
                      field("entry_hash", &SliceOrigin::entry_hash),
                      field("entry_index", &SliceOrigin::entry_index),
                      field("certificate_id", &SliceOrigin::certificate_id),
                      field("owner", &SliceOrigin::owner)};
  }
  friend bool operator==(const SliceOrigin&, const SliceOrigin&) = default;
};

// Defaults: no duration limit, no re-slicing, no depth limit, nothing forbidden.
struct SliceConstraints {
  static constexpr std::string_view kName = "SliceConstraints";

  std::optional<Duration> max_duration;
  bool allow_reslice = false;
  std::optional<std::uint32_t> max_reslice_depth;
  std::vector<std::string> forbidden_operations;

  static constexpr auto fields() {
    using reflect::field;
    return std::tuple{field("max_duration", &SliceConstraints::max_duration),
                      field("allow_reslice", &SliceConstraints::allow_reslice),
                      field("max_reslice_depth", &SliceConstraints::max_reslice_depth),
                      field("forbidden_operations", &SliceConstraints::forbidden_operations)};
  }
  friend bool operator==(const SliceConstraints&, const SliceConstraints&) = default;
};

namespace resolution_outcome {
DRAVOLUMEN_RECORD_UNIT(ReturnedUnchanged);
DRAVOLUMEN_RECORD_1(Committed, Hash32, new_entry);
DRAVOLUMEN_RECORD_3(Transferred, std::string, new_spine, Hash32, new_entry, Did, new_owner);
DRAVOLUMEN_RECORD_2(Anchored, std::string, waypoint_spine, Hash32, waypoint_entry);
DRAVOLUMEN_RECORD_UNIT(Consumed);
}  // namespace resolution_outcome
using ResolutionOutcome =
    std::variant<resolution_outcome::ReturnedUnchanged, resolution_outcome::Committed,
                 resolution_outcome::Transferred, resolution_outcome::Anchored,
                 resolution_outcome::Consumed>;

namespace slice_state {
DRAVOLUMEN_RECORD_UNIT(Active);
DRAVOLUMEN_RECORD_2(Anchored, std::string, waypoint_spine, Hash32, anchor_entry);
DRAVOLUMEN_RECORD_1(Resolving, Timestamp, started_at);
DRAVOLUMEN_RECORD_2(Resolved, ResolutionOutcome, outcome, Timestamp, resolved_at);
}  // namespace slice_state
using SliceState = std::variant<slice_state::Active, slice_state::Anchored,
                                slice_state::Resolving, slice_state::Resolved>;

namespace route_condition {
DRAVOLUMEN_RECORD_UNIT(SessionSuccess);
DRAVOLUMEN_RECORD_UNIT(SessionRollback);
DRAVOLUMEN_RECORD_UNIT(SessionTimeout);
DRAVOLUMEN_RECORD_1(EventOccurred, std::string, event_type);
DRAVOLUMEN_RECORD_1(ExternalTrigger, std::string, trigger_id);
DRAVOLUMEN_RECORD_UNIT(AllPartiesConfirmed);
DRAVOLUMEN_RECORD_UNIT(LoanExpired);
DRAVOLUMEN_RECORD_UNIT(OwnerRecall);
}  // namespace route_condition
using RouteCondition =
    std::variant<route_condition::SessionSuccess, route_condition::SessionRollback,
                 route_condition::SessionTimeout, route_condition::EventOccurred,
                 route_condition::ExternalTrigger, route_condition::AllPartiesConfirmed,
                 route_condition::LoanExpired, route_condition::OwnerRecall>;

struct ResolutionRoute;

// One branch of a conditional route: when `condition` holds, the entry takes `route`.
struct ConditionalRoute {
  static constexpr std::string_view kName = "ConditionalRoute";
  RouteCondition condition;
  Box<ResolutionRoute> route;
  static constexpr auto fields() {
    return std::tuple{reflect::field("condition", &ConditionalRoute::condition),
                      reflect::field("route", &ConditionalRoute::route)};
  }
  friend bool operator==(const ConditionalRoute&, const ConditionalRoute&) = default;
};

namespace resolution_route {
DRAVOLUMEN_RECORD_UNIT(ReturnToOrigin);
DRAVOLUMEN_RECORD_1(CommitToOrigin, bool, include_summary);
DRAVOLUMEN_RECORD_1(RouteToSpine, std::string, target_spine);
DRAVOLUMEN_RECORD_1(WaypointReturn, std::string, waypoint_spine);
// The first condition that holds picks its route, `default_route` ("default") otherwise.
struct Conditional {
  static constexpr std::string_view kName = "Conditional";
  std::vector<ConditionalRoute> conditions;
  Box<ResolutionRoute> default_route;
  static constexpr auto fields() {
    return std::tuple{reflect::field("conditions", &Conditional::conditions),
                      reflect::field("default", &Conditional::default_route)};
  }
  friend bool operator==(const Conditional&, const Conditional&) = default;
};
}  // namespace resolution_route

using ResolutionRouteVariant =
    std::variant<resolution_route::ReturnToOrigin, resolution_route::CommitToOrigin,
                 resolution_route::RouteToSpine, resolution_route::WaypointReturn,
                 resolution_route::Conditional>;

// Where a slice's entry goes when the slice is resolved; ReturnToOrigin when default-made.
// A struct around the variant, not an alias, so that the recursive members above can name it
// before it is complete; std::visit, std::get, holds_alternative and index() work on it as on
// the variant itself.
struct ResolutionRoute : ResolutionRouteVariant {
  using ResolutionRouteVariant::ResolutionRouteVariant;
  using ResolutionRouteVariant::operator=;
  ResolutionRoute() : ResolutionRouteVariant(resolution_route::ReturnToOrigin{}) {}
  explicit ResolutionRoute(ResolutionRouteVariant route) : ResolutionRouteVariant(std::move(route)) {}

  const ResolutionRouteVariant& as_variant() const { return *this; }
  ResolutionRouteVariant& as_variant() { return *this; }

  friend bool operator==(const ResolutionRoute& a, const ResolutionRoute& b) {
    return a.as_variant() == b.as_variant();
  }
};

struct SliceCheckoutRequest;

struct Slice {
  static constexpr std::string_view kName = "Slice";

  SliceId id;
  SliceOrigin origin;
  Did holder;
  Did owner;
  SliceMode mode;
  ResolutionRoute resolution_route;
  Timestamp checked_out_at;
  std::optional<Timestamp> expires_at;
  SliceConstraints constraints;
  SliceState state;
  SessionId session_id;
  VertexId checkout_vertex;

  static constexpr auto fields() {
    using reflect::field;
    return std::tuple{field("id", &Slice::id),
                      field("origin", &Slice::origin),
                      field("holder", &Slice::holder),
                      field("owner", &Slice::owner),
                      field("mode", &Slice::mode),
                      field("resolution_route", &Slice::resolution_route),
                      field("checked_out_at", &Slice::checked_out_at),
                      field("expires_at", &Slice::expires_at),
                      field("constraints", &Slice::constraints),
                      field("state", &Slice::state),
                      field("session_id", &Slice::session_id),
                      field("checkout_vertex", &Slice::checkout_vertex)};
  }

  // A fresh version-7 id, checked out now, state Active; owner and origin.owner share the
  // request's Did. Cannot fail.
  static Slice make(SliceCheckoutRequest request);

  friend bool operator==(const Slice&, const Slice&) = default;
};

// What a check-out names; Slice::make adds the id, the time and the Active state.
struct SliceCheckoutRequest {
  std::optional<Timestamp> expires_at;
  std::string spine_id;
  Hash32 entry_hash{};
  std::uint64_t entry_index = 0;
  std::optional<std::string> certificate_id;
  Did owner;
  Did holder;
  SessionId session_id;
  VertexId checkout_vertex;
  SliceMode mode;
  SliceConstraints constraints;
  ResolutionRoute resolution_route;
};

inline std::string_view slice_state_name(const SliceState& state) { return reflect::variant_name(state); }
inline std::string_view resolution_outcome_name(const ResolutionOutcome& outcome) {
  return reflect::variant_name(outcome);
}
inline std::string_view route_condition_name(const RouteCondition& condition) {
  return reflect::variant_name(condition);
}
inline std::string_view resolution_route_name(const ResolutionRoute& route) {
  return reflect::variant_name(route.as_variant());
}

}  // namespace dravolumen::core
