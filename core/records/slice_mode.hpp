#pragma once

// The terms under which a slice's holder has a checked-out ledger entry. The engine stores a
// mode unchanged and never looks into it. Variant order is fixed (compact binary tag):
// Copy, Loan, Consignment, Escrow, Waypoint, Transfer; ResolutionTrigger: EventType, Timeout,
// External. Not to be confused with EventSliceMode (event_type.hpp), the one-field mode an
// event records, whose variants live in namespace slice_mode; these live in slice_mode_kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/model/duration.hpp"
#include "core/model/ids.hpp"
#include "core/base/reflect.hpp"

namespace dravolumen::core {

struct LoanTerms {
  static constexpr std::string_view kName = "LoanTerms";

  std::optional<Duration> max_duration;
  std::optional<Duration> grace_period;
  bool auto_return = false;

  static constexpr auto fields() {
    return std::tuple{reflect::field("max_duration", &LoanTerms::max_duration),
                      reflect::field("grace_period", &LoanTerms::grace_period),
                      reflect::field("auto_return", &LoanTerms::auto_return)};
  }
  friend bool operator==(const LoanTerms&, const LoanTerms&) = default;
};

// One trigger of a consignment; each variant holds one unnamed value.
namespace resolution_trigger {
struct EventType {
  static constexpr std::string_view kName = "EventType";
  static constexpr bool kNewtype = true;
  std::string event_type;
  static constexpr auto fields() { return std::tuple{reflect::field("0", &EventType::event_type)}; }
  friend bool operator==(const EventType&, const EventType&) = default;
};
struct Timeout {
  static constexpr std::string_view kName = "Timeout";
  static constexpr bool kNewtype = true;
  Duration after;
  static constexpr auto fields() { return std::tuple{reflect::field("0", &Timeout::after)}; }
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
struct External {
  static constexpr std::string_view kName = "External";
  static constexpr bool kNewtype = true;
  std::string trigger_id;
  static constexpr auto fields() { return std::tuple{reflect::field("0", &External::trigger_id)}; }
  friend bool operator==(const External&, const External&) = default;
};
}  // namespace resolution_trigger
using ResolutionTrigger = std::variant<resolution_trigger::EventType, resolution_trigger::Timeout,
                                       resolution_trigger::External>;

namespace slice_mode_kind {
struct Copy {
  static constexpr std::string_view kName = "Copy";
  bool allow_recopy = false;
  static constexpr auto fields() { return std::tuple{reflect::field("allow_recopy", &Copy::allow_recopy)}; }
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Loan {
  static constexpr std::string_view kName = "Loan";
  LoanTerms terms;
  bool allow_subloan = false;
  static constexpr auto fields() {
    return std::tuple{reflect::field("terms", &Loan::terms),
                      reflect::field("allow_subloan", &Loan::allow_subloan)};
  }
  friend bool operator==(const Loan&, const Loan&) = default;
};
struct Consignment {
  static constexpr std::string_view kName = "Consignment";
  Did consignee;
  std::vector<ResolutionTrigger> resolution_triggers;
  static constexpr auto fields() {
    return std::tuple{reflect::field("consignee", &Consignment::consignee),
                      reflect::field("resolution_triggers", &Consignment::resolution_triggers)};
  }
  friend bool operator==(const Consignment&, const Consignment&) = default;
};
// Reading relates no field to another: required_confirmations may exceed the parties, and
// confirmations need not be parties.
struct Escrow {
  static constexpr std::string_view kName = "Escrow";
  std::vector<Did> parties;
  std::uint32_t required_confirmations = 0;
  std::vector<Did> confirmations;
  static constexpr auto fields() {
    return std::tuple{reflect::field("parties", &Escrow::parties),
                      reflect::field("required_confirmations", &Escrow::required_confirmations),
                      reflect::field("confirmations", &Escrow::confirmations)};
  }
  friend bool operator==(const Escrow&, const Escrow&) = default;
};
struct Waypoint {
  static constexpr std::string_view kName = "Waypoint";
  std::string waypoint_spine;
  static constexpr auto fields() { return std::tuple{reflect::field("waypoint_spine", &Waypoint::waypoint_spine)}; }
  friend bool operator==(const Waypoint&, const Waypoint&) = default;
};
struct Transfer {
  static constexpr std::string_view kName = "Transfer";
  Did new_owner;
  static constexpr auto fields() { return std::tuple{reflect::field("new_owner", &Transfer::new_owner)}; }
  friend bool operator==(const Transfer&, const Transfer&) = default;
};
}  // namespace slice_mode_kind
using SliceMode = std::variant<slice_mode_kind::Copy, slice_mode_kind::Loan,
                               slice_mode_kind::Consignment, slice_mode_kind::Escrow,
                               slice_mode_kind::Waypoint, slice_mode_kind::Transfer>;

inline std::string_view slice_mode_name(const SliceMode& mode) { return reflect::variant_name(mode); }
inline std::string_view resolution_trigger_name(const ResolutionTrigger& trigger) {
  return reflect::variant_name(trigger);
}

}  // namespace dravolumen::core
