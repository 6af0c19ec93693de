#pragma once

#include <vector>

#include "core/base/blake3_hash.hpp"
#include "core/records/dehydration_summary.hpp"
#include "core/records/session_summary.hpp"

namespace dravolumen::core {

// What one successful dehydration of a session yields: its summary, the Merkle root (the
// summary's merkle_root) and the witnesses of the gates its federated vertices came through.
struct DehydrationRun {
  SessionSummary summary;
  Hash32 root{};
  std::vector<WitnessRecord> gateway_witnesses;
};

}  // namespace dravolumen::core
