// Kernels of the vertex core, each next to the raw cost of the same work, so the ratios
// printed at the end mean something on a noisy machine.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>

#include "core/base/blake3_hash.hpp"
#include "core/model/merkle.hpp"
#include "core/model/vertex.hpp"
#include "ratio_reporter.hpp"

namespace dravolumen::core {
namespace {

// A typical appended event: one parent, an agent, a small struct kind and two metadata entries.
Vertex typical_vertex() {
  VertexId parent;
  for (int i = 0; i < 32; ++i) parent.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Metadata metadata;
  metadata.emplace("score", std::int64_t{42});
  metadata.emplace("zone", std::string("north"));
  return Vertex::make(event::GameEvent{"arena", "round_won"}, {parent}, Did("did:key:z6Mkexample"),
                      std::nullopt, std::move(metadata), Timestamp{1700000000000000000ULL});
}

// Canonical encoding and BLAKE3 from the fields, as on append (the vertex has no caches).
void BM_VertexIdCompute(benchmark::State& state) {
  const Vertex v = typical_vertex();
  for (auto _ : state) benchmark::DoNotOptimize(v.hash_canonical_bytes());
}
BENCHMARK(BM_VertexIdCompute);

void BM_RawBlake3SameBytes(benchmark::State& state) {
  const Bytes bytes = **typical_vertex().to_canonical_bytes();
  state.counters["bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) benchmark::DoNotOptimize(blake3(bytes));
}
BENCHMARK(BM_RawBlake3SameBytes);

std::vector<VertexId> many_ids(std::size_t n) {
  std::vector<VertexId> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i * 0x9e3779b97f4a7c15ULL;
    std::memcpy(ids[i].bytes.data(), &x, sizeof x);
  }
  return ids;
}

constexpr std::size_t kMerkleLeaves = 100'000;

void BM_MerkleRoot100k(benchmark::State& state) {
  const auto ids = many_ids(kMerkleLeaves);
  for (auto _ : state) benchmark::DoNotOptimize(compute_merkle_root_of_ids(ids));
}
BENCHMARK(BM_MerkleRoot100k)->Unit(benchmark::kMillisecond);

// The same node hashes in a bare loop: copy the leaves into a padded buffer, then hash pairs.
void BM_BareLoopSameNodes(benchmark::State& state) {
  const auto ids = many_ids(kMerkleLeaves);
  for (auto _ : state) {
    std::vector<Hash32> nodes(std::bit_ceil(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) nodes[i] = ids[i].bytes;
    for (std::size_t width = nodes.size(); width > 1; width /= 2) {
      for (std::size_t i = 0; i < width / 2; ++i) {
        std::uint8_t block[64];
        std::memcpy(block, nodes[2 * i].data(), 32);
        std::memcpy(block + 32, nodes[2 * i + 1].data(), 32);
        nodes[i] = blake3(block);
      }
    }
    benchmark::DoNotOptimize(nodes.front());
  }
}
BENCHMARK(BM_BareLoopSameNodes)->Unit(benchmark::kMillisecond);

const bench::RegisterRatio kVertexIdRatio{"vertex id / raw BLAKE3 of the same bytes", "BM_VertexIdCompute",
                                          "BM_RawBlake3SameBytes", 2.0};
const bench::RegisterRatio kMerkleRatio{"Merkle root 100k / bare loop of the same nodes", "BM_MerkleRoot100k",
                                        "BM_BareLoopSameNodes", 1.2};

}  // namespace
}  // namespace dravolumen::core
