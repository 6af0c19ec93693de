#pragma once

// Progress of one session's dehydration, as the engine records it per session. A session that
// never started one reports Pending. Variant order is the compact binary tag.
// JSON value form: a unit variant is its name ("Pending"); the others one-key objects,
// {"CollectingAttestations": {"collected": n, "required": n}},
// {"Completed": {"commit_ref": {...}}}, {"Failed": {"error": text}}.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/json/value.hpp>

#include "core/records/commit_ref.hpp"
#include "core/base/record_macros.hpp"
#include "core/base/reflect.hpp"

namespace dravolumen::core {

namespace dehydration_status {
DRAVOLUMEN_RECORD_UNIT(Pending);
DRAVOLUMEN_RECORD_UNIT(ComputingRoot);
DRAVOLUMEN_RECORD_UNIT(GeneratingSummary);
struct CollectingAttestations {
  static constexpr std::string_view kName = "CollectingAttestations";
  std::uint64_t collected = 0;
  std::uint64_t required = 0;
  static constexpr auto fields() {
    return std::tuple{reflect::field("collected", &CollectingAttestations::collected),
                      reflect::field("required", &CollectingAttestations::required)};
  }
  friend bool operator==(const CollectingAttestations&, const CollectingAttestations&) = default;
};
DRAVOLUMEN_RECORD_UNIT(Committing);
struct Completed {
  static constexpr std::string_view kName = "Completed";
  CommitRef commit_ref;
  static constexpr auto fields() { return std::tuple{reflect::field("commit_ref", &Completed::commit_ref)}; }
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  static constexpr std::string_view kName = "Failed";
  std::string error;
  static constexpr auto fields() { return std::tuple{reflect::field("error", &Failed::error)}; }
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace dehydration_status
using DehydrationStatus =
    std::variant<dehydration_status::Pending, dehydration_status::ComputingRoot,
                 dehydration_status::GeneratingSummary,
                 dehydration_status::CollectingAttestations, dehydration_status::Committing,
                 dehydration_status::Completed, dehydration_status::Failed>;

inline std::string_view dehydration_status_name(const DehydrationStatus& status) {
  return reflect::variant_name(status);
}

// Debug texts: record_debug_text.hpp.
boost::json::value dehydration_status_to_json(const DehydrationStatus& status);

}  // namespace dravolumen::core
