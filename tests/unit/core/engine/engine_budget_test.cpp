// What a client can make the engine hold: the in-memory store's budget, which refuses a write
// whole, and the ceilings on what a session may be created with.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/dag_engine.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace engine_budget_test {

using testing::env_of;
using testing::id_of;
using testing::numbered_vertex;

std::shared_ptr<DagEngine> started_engine(RpcConfig config) {
  EngineIntegrations integrations;
  integrations.env = env_of();
  auto engine = DagEngine::make(std::move(config), std::move(integrations));
  EXPECT_TRUE(engine->start().has_value());
  return engine;
}

std::uint64_t cost_of(const Vertex& vertex) {
  return InMemoryDagStore::vertex_cost((*vertex.to_canonical_bytes())->size(), vertex.parents.size(), nullptr);
}

// A chain of `count` vertices from a genesis vertex.
std::vector<Vertex> chain_of(std::uint64_t count) {
  std::vector<Vertex> chain;
  for (std::uint64_t i = 1; i <= count; ++i) {
    std::vector<VertexId> parents;
    if (!chain.empty()) parents.push_back(id_of(chain.back()));
    chain.push_back(numbered_vertex(i, parents));
  }
  return chain;
}

bool is_store_limit(const CoreError& error) { return error.is<error::StoreLimitExceeded>(); }

// A budget with room for 10 vertices of a chain: appends, a batch and a branch that would pass
// it are refused whole and leave everything as it was; a discard gives its bytes back.
TEST(EngineStoreBudget, AWriteThatWouldPassTheBudgetIsRefusedWholeAndKeepsNothing) {
  const std::vector<Vertex> chain = chain_of(16);
  std::uint64_t ten = 0;
  for (std::size_t i = 0; i < 10; ++i) ten += cost_of(chain[i]);
  RpcConfig config = RpcConfig::defaults(env_of());
  config.storage.max_store_bytes = ten + cost_of(chain[10]) - 1;
  auto engine = started_engine(config);
  const SessionId session = *engine->create_session(SessionConfig::make(session_type::General{}));

  // Six one by one, then a batch of five that would pass: none of it goes in.
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(engine->append_vertex(session, chain[i]).has_value()) << i;
  auto batch = engine->append_batch(session, std::vector<Vertex>(chain.begin() + 6, chain.begin() + 11));
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(is_store_limit(batch.error())) << batch.error().message();
  EXPECT_EQ(engine->get_session(session)->vertex_count, 6u);
  EXPECT_FALSE(engine->get_vertex(session, id_of(chain[6])).has_value());

  // Four more fit exactly; the eleventh does not, and its text gives bytes and budget.
  for (std::size_t i = 6; i < 10; ++i) ASSERT_TRUE(engine->append_vertex(session, chain[i]).has_value()) << i;
  auto refused = engine->append_vertex(session, chain[10]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("store limit exceeded: {} of {} bytes", ten + cost_of(chain[10]),
                                                    config.storage.max_store_bytes));
  // A vertex the session holds costs nothing: appending it again is still a duplicate.
  EXPECT_EQ(engine->append_vertex(session, chain[9]), id_of(chain[9]));

  // A branch copying the session would double it: refused, and no branch session stays.
  const std::size_t sessions = engine->list_sessions().size();
  auto branched = engine->branch(session, id_of(chain[9]), "copy");
  ASSERT_FALSE(branched.has_value());
  EXPECT_TRUE(is_store_limit(branched.error())) << branched.error().message();
  EXPECT_EQ(engine->list_sessions().size(), sessions);
  EXPECT_LE(engine->store_budget()->held_bytes, config.storage.max_store_bytes);

  // Discarding the session returns its bytes: the same writes go in again.
  ASSERT_TRUE(engine->discard_session(session).has_value());
  EXPECT_EQ(engine->store_budget()->held_bytes, 0u);
  const SessionId again = *engine->create_session(SessionConfig::make(session_type::General{}));
  EXPECT_TRUE(engine->append_batch(again, std::vector<Vertex>(chain.begin(), chain.begin() + 10)).has_value());
}

// The budget is one for all sessions, and each session's unused grant counts against it only
// up to the grant size.
TEST(EngineStoreBudget, SessionsShareOneBudget) {
  const std::vector<Vertex> chain = chain_of(4);
  RpcConfig config = RpcConfig::defaults(env_of());
  config.storage.max_store_bytes = cost_of(chain[0]) * 2;
  auto engine = started_engine(config);
  const SessionId a = *engine->create_session(SessionConfig::make(session_type::General{}));
  const SessionId b = *engine->create_session(SessionConfig::make(session_type::General{}));
  ASSERT_TRUE(engine->append_vertex(a, chain[0]).has_value());
  // The first session took the whole budget as its grant; the second finds nothing left.
  auto refused = engine->append_vertex(b, chain[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_store_limit(refused.error()));
  ASSERT_TRUE(engine->discard_session(a).has_value());
  EXPECT_TRUE(engine->append_vertex(b, chain[0]).has_value());
}

TEST(EngineSessionCeilings, ASessionAboveAMaximumIsRefusedWithTheFieldAndTheMaximum) {
  RpcConfig config = RpcConfig::defaults(env_of());
  config.max_session_vertices = 1000;
  auto engine = started_engine(config);
  const struct {
    std::uint64_t max_vertices;
    std::uint64_t max_payload_bytes;
    std::string refusal;  // empty: created
  } cases[] = {
      {1000, std::uint64_t{1} << 30, ""},
      {1001, std::uint64_t{1} << 30, "invalid configuration value for 'max_vertices': above the service maximum of 1000"},
      {UINT64_MAX, std::uint64_t{1} << 30,
       "invalid configuration value for 'max_vertices': above the service maximum of 1000"},
      {10, (std::uint64_t{1} << 30) + 1,
       "invalid configuration value for 'max_payload_bytes': above the service maximum of 1073741824"},
  };
  for (const auto& c : cases) {
    SessionConfig session = SessionConfig::make(session_type::General{});
    session.max_vertices = c.max_vertices;
    session.max_payload_bytes = c.max_payload_bytes;
    const std::size_t before = engine->list_sessions().size();
    auto created = engine->create_session(session);
    if (c.refusal.empty()) {
      EXPECT_TRUE(created.has_value()) << c.max_vertices;
    } else {
      ASSERT_FALSE(created.has_value()) << c.max_vertices;
      EXPECT_EQ(created.error().message(), c.refusal);
      EXPECT_EQ(engine->list_sessions().size(), before);
    }
  }
}

TEST(EngineStoreBudget, LimitsComeFromTheEnvironmentWithSafeDefaults) {
  const RpcConfig plain = RpcConfig::defaults(env_of());
  EXPECT_EQ(plain.storage.max_store_bytes, half_physical_memory());
  EXPECT_EQ(plain.max_session_vertices, 10'000'000u);
  EXPECT_EQ(plain.discovery, DiscoveryCacheLimits{});
  const RpcConfig set = RpcConfig::defaults(
      env_of({{"DRAVOLUMEN_MAX_STORE_BYTES", "268435456"}, {"DRAVOLUMEN_MAX_SESSION_VERTICES", "+500"},
              {"DRAVOLUMEN_DISCOVERY_MAX_CAPABILITIES", "16"}, {"DRAVOLUMEN_DISCOVERY_MAX_KEYS", "32"}}));
  EXPECT_EQ(set.storage.max_store_bytes, 268435456u);
  EXPECT_EQ(set.max_session_vertices, 500u);
  EXPECT_EQ(set.discovery, (DiscoveryCacheLimits{.max_capabilities_per_provider = 16, .max_keys = 32}));
  for (const char* bad : {"0", "", "-1", "1e9", "12 "}) {
    const RpcConfig fallback = RpcConfig::defaults(env_of({{"DRAVOLUMEN_MAX_STORE_BYTES", bad}}));
    EXPECT_EQ(fallback.storage.max_store_bytes, half_physical_memory()) << bad;
  }
}

}  // namespace engine_budget_test
}  // namespace dravolumen::core
