#pragma once

// The result records of the service operations that only responses carry (besides the shared
// records of core/: SessionInfo, Slice, DehydrationStatus, ServiceMetrics, MethodDescriptor).
// Each lists its fields in wire order; the binary RPC form writes every field, a zero count and
// an absent text included (the JSON-RPC forms may leave some out, which is their concern).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/model/ids.hpp"
#include "core/base/reflect.hpp"

namespace dravolumen::rpc {

using core::reflect::field;

// What `health` reports: healthy exactly while the engine runs; state is the lifecycle
// state's display text; active_sessions counts every session in the table.
struct HealthStatus {
  static constexpr std::string_view kName = "HealthStatus";
  bool healthy = false;
  std::string state;
  std::uint64_t active_sessions = 0;
  std::uint64_t total_vertices = 0;
  std::uint64_t uptime_seconds = 0;
  static constexpr auto fields() {
    return std::tuple{field("healthy", &HealthStatus::healthy), field("state", &HealthStatus::state),
                      field("active_sessions", &HealthStatus::active_sessions),
                      field("total_vertices", &HealthStatus::total_vertices),
                      field("uptime_seconds", &HealthStatus::uptime_seconds)};
  }
  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

struct BranchResult {
  static constexpr std::string_view kName = "BranchResult";
  core::SessionId session_id;  // the new branch
  std::uint64_t vertex_count = 0;
  core::SessionId parent_session_id;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &BranchResult::session_id),
                      field("vertex_count", &BranchResult::vertex_count),
                      field("parent_session_id", &BranchResult::parent_session_id)};
  }
  friend bool operator==(const BranchResult&, const BranchResult&) = default;
};

struct DiffResult {
  static constexpr std::string_view kName = "DiffResult";
  std::vector<core::VertexId> only_in_base;
  std::vector<core::VertexId> only_in_other;
  std::uint64_t common_count = 0;
  static constexpr auto fields() {
    return std::tuple{field("only_in_base", &DiffResult::only_in_base),
                      field("only_in_other", &DiffResult::only_in_other),
                      field("common_count", &DiffResult::common_count)};
  }
  friend bool operator==(const DiffResult&, const DiffResult&) = default;
};

struct FederateResult {
  static constexpr std::string_view kName = "FederateResult";
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t rejected = 0;
  std::vector<core::VertexId> frontier;
  static constexpr auto fields() {
    return std::tuple{field("imported", &FederateResult::imported),
                      field("skipped", &FederateResult::skipped),
                      field("rejected", &FederateResult::rejected),
                      field("frontier", &FederateResult::frontier)};
  }
  friend bool operator==(const FederateResult&, const FederateResult&) = default;
};

struct PartialDehydrateResult {
  static constexpr std::string_view kName = "PartialDehydrateResult";
  std::string merkle_root;  // 64 lower-case hex digits
  std::uint64_t sealed_count = 0;
  std::uint64_t open_count = 0;
  bool session_open = false;
  static constexpr auto fields() {
    return std::tuple{field("merkle_root", &PartialDehydrateResult::merkle_root),
                      field("sealed_count", &PartialDehydrateResult::sealed_count),
                      field("open_count", &PartialDehydrateResult::open_count),
                      field("session_open", &PartialDehydrateResult::session_open)};
  }
  friend bool operator==(const PartialDehydrateResult&, const PartialDehydrateResult&) = default;
};

struct BatchDehydrationEntry {
  static constexpr std::string_view kName = "BatchDehydrationEntry";
  core::SessionId session_id;
  std::optional<std::string> merkle_root;  // hex text, on success only
  bool success = false;
  std::optional<std::string> error;  // the engine error's text, on failure only
  static constexpr auto fields() {
    return std::tuple{field("session_id", &BatchDehydrationEntry::session_id),
                      field("merkle_root", &BatchDehydrationEntry::merkle_root),
                      field("success", &BatchDehydrationEntry::success),
                      field("error", &BatchDehydrationEntry::error)};
  }
  friend bool operator==(const BatchDehydrationEntry&, const BatchDehydrationEntry&) = default;
};

struct PipelineIngestResult {
  static constexpr std::string_view kName = "PipelineIngestResult";
  core::SessionId session_id;
  std::vector<core::VertexId> vertex_ids;  // in event order
  std::optional<std::string> merkle_root;  // hex text, when dehydrated
  std::uint64_t appended = 0;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &PipelineIngestResult::session_id),
                      field("vertex_ids", &PipelineIngestResult::vertex_ids),
                      field("merkle_root", &PipelineIngestResult::merkle_root),
                      field("appended", &PipelineIngestResult::appended)};
  }
  friend bool operator==(const PipelineIngestResult&, const PipelineIngestResult&) = default;
};

}  // namespace dravolumen::rpc
