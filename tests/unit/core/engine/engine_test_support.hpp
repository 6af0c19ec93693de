#pragma once

// Helpers shared by the engine and vertex-store tests: temporary directories, vertices numbered
// for uniqueness, and recomputations of walks and Merkle roots that share no code with the
// engine.

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/blake3_hash.hpp"
#include "core/config/env_config.hpp"
#include "core/model/ids.hpp"
#include "core/model/vertex.hpp"

namespace dravolumen::core::testing {

// A fresh directory, removed with everything in it.
class EngineTempDir {
 public:
  EngineTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravolumen-engine-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~EngineTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  EngineTempDir(const EngineTempDir&) = delete;
  EngineTempDir& operator=(const EngineTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An environment in which nothing is set but the given variables.
inline EnvLookup env_of(std::map<std::string, std::string> vars = {}) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Vertex number `n`: distinct numbers give distinct ids.
inline Vertex numbered_vertex(std::uint64_t n, std::vector<VertexId> parents = {},
                              std::optional<std::string> agent = std::nullopt,
                              std::optional<std::uint64_t> payload_size = std::nullopt) {
  std::optional<PayloadRef> payload;
  if (payload_size) {
    PayloadRef ref;
    ref.hash.fill(static_cast<std::uint8_t>(n));
    ref.size = *payload_size;
    payload = ref;
  }
  std::optional<Did> did;
  if (agent) did = Did(*agent);
  return Vertex::make(event::AgentAction{fmt::format("step-{}", n)}, std::move(parents), std::move(did), payload, {},
                      Timestamp{1'700'000'000'000'000'000ULL + n});
}

inline VertexId id_of(const Vertex& vertex) { return *vertex.id(); }

// A session as a list of (id, parents) in append order, and what its sets and walk must be.
struct GraphModel {
  std::vector<std::pair<VertexId, std::vector<VertexId>>> appended;

  void add(const VertexId& id, std::vector<VertexId> parents) { appended.emplace_back(id, std::move(parents)); }

  std::vector<VertexId> genesis() const {
    std::vector<VertexId> out;
    for (const auto& [id, parents] : appended) {
      if (parents.empty()) out.push_back(id);
    }
    return out;
  }
  // Each id joins the frontier once, when appended, and leaves it for good when a child
  // names it: the frontier is the append order without the ids that have children.
  std::vector<VertexId> frontier() const {
    std::set<VertexId> named;
    for (const auto& [id, parents] : appended) named.insert(parents.begin(), parents.end());
    std::vector<VertexId> out;
    for (const auto& [id, parents] : appended) {
      if (!named.contains(id)) out.push_back(id);
    }
    return out;
  }
  std::vector<VertexId> children(const VertexId& parent) const {
    std::vector<VertexId> out;
    for (const auto& [id, parents] : appended) {
      for (const VertexId& p : parents) {
        if (p == parent) {
          out.push_back(id);
          break;
        }
      }
    }
    return out;
  }
  // Breadth first from genesis, children in append order, each id once.
  std::vector<VertexId> walk() const {
    std::deque<VertexId> queue;
    for (const VertexId& g : genesis()) queue.push_back(g);
    std::set<VertexId> seen;
    std::vector<VertexId> out;
    while (!queue.empty()) {
      VertexId id = queue.front();
      queue.pop_front();
      if (!seen.insert(id).second) continue;
      out.push_back(id);
      for (const VertexId& child : children(id)) queue.push_back(child);
    }
    return out;
  }
};

// The Merkle root by the definition: none gives zeros, one gives the id, otherwise pad with
// zero leaves to a power of two and hash left ‖ right level by level.
inline Hash32 naive_merkle_root(std::vector<VertexId> ids) {
  if (ids.empty()) return Hash32{};
  if (ids.size() == 1) return ids.front().bytes;
  std::vector<Hash32> level;
  for (const VertexId& id : ids) level.push_back(id.bytes);
  std::size_t width = 1;
  while (width < level.size()) width *= 2;
  level.resize(width, Hash32{});
  while (level.size() > 1) {
    std::vector<Hash32> up;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      Bytes joined(level[i].begin(), level[i].end());
      joined.insert(joined.end(), level[i + 1].begin(), level[i + 1].end());
      up.push_back(blake3(joined));
    }
    level = std::move(up);
  }
  return level.front();
}

inline std::vector<VertexId> ids_of(const std::vector<Vertex>& vertices) {
  std::vector<VertexId> out;
  for (const Vertex& v : vertices) out.push_back(id_of(v));
  return out;
}

}  // namespace dravolumen::core::testing
