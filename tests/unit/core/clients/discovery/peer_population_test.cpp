/*
 * Fills a discovery registry through a scripted lookup and checks which services end up under
 * which capabilities. `populate_peer_registry` asks the lookup for one name after another and
 * enters the records it gets; the tests then read the registry's cache directly. `Lookup` keeps
 * the names in the order they were asked, which shows where a failure stopped the run.
 */
#include "core/clients/discovery/peer_population.hpp"

#include <map>

#include <gtest/gtest.h>

#include "core/base/log.hpp"

namespace dravolumen::core {
namespace peer_population_test {

using Records = std::vector<PeerRecord>;

// A lookup answering from a table, failing for the names in `failing`, recording the order.
struct Lookup {
  std::map<std::string, Records> answers;
  std::vector<std::string> failing;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the `Lookup` must outlive it.
  PeerLookup function() {
    return [this](const std::string& name) -> std::expected<Records, CoreError> {
      // Noted before the failure check, so a name whose lookup fails still appears in `asked`.
      asked.push_back(name);
      if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
        return std::unexpected(CoreError{error::Integration{"binrpc error: the request exceeded its deadline"}});
      }
      // A name without a table entry gets an empty list, which is a successful lookup that found
      // nobody.
      return answers[name];
    };
  }
};

std::vector<std::string> ids_under(const DiscoveryRegistry& registry, Capability capability) {
  std::vector<std::string> ids;
  for (const auto& entry : registry.cached(capability)) ids.push_back(entry.service_id);
  return ids;
}

TEST(PeerPopulation, EachServiceFoundIsEnteredUnderItsRowsCapabilities) {
  DiscoveryRegistry registry("dravoLumen");
  Lookup lookup;
  // The repeated `signer-1` is entered twice, as nothing merges equal records, and the record
  // whose address does not parse is skipped without ending the run.
  lookup.answers["signing"] = {{"signer-1", "/run/signer.sock"}, {"bad", "nocolon"}, {"signer-1", "/run/signer.sock"}};
  lookup.answers["permanent-storage"] = {{"store", "10.0.0.5:7000"}};
  lookup.answers["payload-storage"] = {};
  log::Capture capture;
  ASSERT_TRUE(populate_peer_registry(lookup.function(), registry));
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"signing", "permanent-storage", "payload-storage"}));
  EXPECT_EQ(ids_under(registry, KnownCapability::Signing), (std::vector<std::string>{"signer-1", "signer-1"}));
  // One lookup name can stand for several capabilities: the two `signing` records are listed here
  // as well.
  EXPECT_EQ(ids_under(registry, KnownCapability::DidVerification).size(), 2u);
  for (auto capability : {KnownCapability::PermanentCommit, KnownCapability::SliceCheckout, KnownCapability::SliceResolution})
    EXPECT_EQ(ids_under(registry, capability), std::vector<std::string>{"store"});
  EXPECT_TRUE(ids_under(registry, KnownCapability::PayloadStorage).empty());
  const auto store = registry.cached(KnownCapability::PermanentCommit).front();
  EXPECT_EQ(store.endpoint, (TransportEndpoint{endpoint::Tcp{"10.0.0.5", 7000}}));
  // The stored entry carries the capabilities of its row, since a `PeerRecord` names just a
  // service and an address.
  EXPECT_EQ(store.capabilities, (std::vector<Capability>{KnownCapability::PermanentCommit, KnownCapability::SliceCheckout,
                                                         KnownCapability::SliceResolution}));
  EXPECT_EQ(store.health_interval, kDiscoveryHealthInterval);
  EXPECT_TRUE(capture.contains("DEBUG Skipping service with unparseable endpoint endpoint=nocolon"));
}

TEST(PeerPopulation, AFailedLookupEndsThePopulationAndKeepsWhatCameBefore) {
  DiscoveryRegistry registry("dravoLumen");
  Lookup lookup;
  lookup.answers["signing"] = {{"signer", "/run/s.sock"}};
  lookup.failing = {"permanent-storage"};
  auto populated = populate_peer_registry(lookup.function(), registry);
  ASSERT_FALSE(populated);
  EXPECT_EQ(populated.error().message(), "integration error: binrpc error: the request exceeded its deadline");
  // `payload-storage` is missing because the failure ended the run before it was asked.
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"signing", "permanent-storage"}));
  EXPECT_EQ(ids_under(registry, KnownCapability::Signing), std::vector<std::string>{"signer"});
}

}  // namespace peer_population_test
}  // namespace dravolumen::core
