/*
 * Compares the table of RPC methods, and what is derived from it, with a second copy written out
 * here as text. Rows and aliases are checked one by one in table order, then the name list, the
 * dependency object and the descriptors per domain are checked against the same expected rows. The
 * JSON forms and the self-description are compared as whole serialized texts, so key order and
 * wording count as well. A change to a method, its cost, its dependencies or the version therefore
 * has to be made on both sides.
 */
#include "rpc/method_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/codec/json.hpp"
#include "rpc/jsonrpc/self_description.hpp"

namespace dravolumen::core {
namespace method_table_test {

namespace bj = boost::json;

// "full|domain|short|dep,dep|cost|class", as the method table is documented.
constexpr std::array<std::string_view, 42> kExpectedRows{
    "dag.session.create|dag|session.create||1|low",
    "dag.session.get|dag|session.get||1|low",
    "dag.session.list|dag|session.list||1|low",
    "dag.session.discard|dag|session.discard|dag.session.create|2|low",
    "dag.event.append|dag|event.append|dag.session.create|2|low",
    "dag.event.append_batch|dag|event.append_batch|dag.session.create|5|medium",
    "dag.vertex.get|dag|vertex.get|dag.event.append|1|low",
    "dag.vertex.query|dag|vertex.query|dag.event.append|3|medium",
    "dag.vertex.children|dag|vertex.children|dag.event.append|1|low",
    "dag.frontier.get|dag|frontier.get|dag.event.append|2|low",
    "dag.genesis.get|dag|genesis.get|dag.event.append|2|low",
    "dag.merkle.root|dag|merkle.root|dag.event.append|5|medium",
    "dag.merkle.proof|dag|merkle.proof|dag.event.append|3|medium",
    "dag.merkle.verify|dag|merkle.verify||2|low",
    "dag.session.tree_hash|dag|session.tree_hash|dag.event.append|5|medium",
    "dag.slice.checkout|dag|slice.checkout||10|medium",
    "dag.slice.get|dag|slice.get|dag.slice.checkout|1|low",
    "dag.slice.list|dag|slice.list||1|low",
    "dag.slice.resolve|dag|slice.resolve|dag.slice.checkout|5|medium",
    "dag.branch|dag|branch|dag.session.create,dag.event.append|10|medium",
    "dag.diff|dag|diff|dag.session.create|5|medium",
    "dag.merge|dag|merge|dag.session.create,dag.event.append|5|medium",
    "dag.federate|dag|federate|dag.session.create|20|high",
    "dag.partial_dehydrate|dag|partial_dehydrate|dag.session.create,dag.event.append|10|medium",
    "dag.dehydration.trigger|dag|dehydration.trigger|dag.session.create,dag.event.append|50|high",
    "dag.dehydration.status|dag|dehydration.status|dag.dehydration.trigger|1|low",
    "dag.dehydration.trigger_batch|dag|dehydration.trigger_batch|dag.session.create,"
    "dag.event.append|100|high",
    "dag.pipeline.ingest|dag|pipeline.ingest||60|high",
    "health.check|health|check||1|low",
    "health.liveness|health|liveness||1|low",
    "health.readiness|health|readiness||1|low",
    "health.metrics|health|metrics||1|low",
    "capabilities.list|capabilities|list||1|low",
    "identity.get|identity|get||1|low",
    "tools.list|tools|list||1|low",
    "tools.call|tools|call||5|medium",
    "mesh.events.record|mesh|events.record|dag.session.create,dag.event.append|3|medium",
    "vantacord.record_build|vantacord|record_build|dag.session.create,dag.event.append|10|medium",
    "vantacord.dehydrate_state|vantacord|dehydrate_state|dag.session.create,"
    "dag.dehydration.trigger|50|high",
    "auth.check|auth|check||1|low",
    "auth.mode|auth|mode||1|low",
    "auth.peer_info|auth|peer_info||1|low",
};

// The order matters, since the table is compared index by index. Several aliases may lead to one
// method, as "dehydrate" and "dehydration.execute" do, so the mapping cannot be turned round. The
// doubled braces open the std::array and the array inside it; with braced pairs as elements a
// single brace would not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kExpectedAliases{{
    {"provenance.session.create", "dag.session.create"},
    {"provenance.session.get", "dag.session.get"},
    {"provenance.session.list", "dag.session.list"},
    {"provenance.session.discard", "dag.session.discard"},
    {"provenance.event.append", "dag.event.append"},
    {"provenance.event.append_batch", "dag.event.append_batch"},
    {"provenance.vertex.get", "dag.vertex.get"},
    {"provenance.frontier.get", "dag.frontier.get"},
    {"provenance.genesis.get", "dag.genesis.get"},
    {"provenance.vertex.query", "dag.vertex.query"},
    {"provenance.vertex.children", "dag.vertex.children"},
    {"provenance.merkle.root", "dag.merkle.root"},
    {"provenance.merkle.proof", "dag.merkle.proof"},
    {"provenance.merkle.verify", "dag.merkle.verify"},
    {"provenance.slice.checkout", "dag.slice.checkout"},
    {"provenance.slice.get", "dag.slice.get"},
    {"provenance.slice.list", "dag.slice.list"},
    {"provenance.slice.resolve", "dag.slice.resolve"},
    {"provenance.dehydration.trigger", "dag.dehydration.trigger"},
    {"provenance.dehydrate", "dag.dehydrate"},
    {"provenance.dehydration.status", "dag.dehydration.status"},
    {"provenance.dehydration.trigger_batch", "dag.dehydration.trigger_batch"},
    {"provenance.pipeline.ingest", "dag.pipeline.ingest"},
    {"provenance.partial_dehydrate", "dag.partial_dehydrate"},
    {"provenance.branch", "dag.branch"},
    {"provenance.diff", "dag.diff"},
    {"provenance.merge", "dag.merge"},
    {"provenance.federate", "dag.federate"},
    {"dag.append", "dag.event.append"},
    {"dehydrate", "dag.dehydration.trigger"},
    {"dehydration.execute", "dag.dehydration.trigger"},
}};

// The six fields of an expected row.
std::vector<std::string_view> fields_of(std::string_view row) {
  // Splitting keeps empty fields, so a row without dependencies still gives six parts, with an
  // empty one at index 3. The parts are views into the row's characters and stay valid only as
  // long as those do.
  std::vector<std::string_view> out;
  for (auto part : std::views::split(row, '|')) out.emplace_back(part.begin(), part.end());
  return out;
}

// Writes a table entry in the same form as the expected rows, so that one string comparison covers
// all six fields. The cost class is worked out from the cost here, so a moved class boundary shows
// up in this text too.
std::string row_text(const MethodTableEntry& row) {
  return fmt::format("{}|{}|{}|{}|{}|{}", row.full_name, row.domain, row.short_name,
                     fmt::join(row.depends_on, ","), row.cost, cost_class(row.cost));
}

TEST(MethodTable, RowsInTableOrder) {
  // Stops the test on a different count, since the loop would otherwise index past the end of the
  // shorter list.
  ASSERT_EQ(METHOD_TABLE.size(), kExpectedRows.size());
  for (std::size_t i = 0; i < METHOD_TABLE.size(); ++i) {
    EXPECT_EQ(row_text(METHOD_TABLE[i]), kExpectedRows[i]) << "row " << i;
  }
}

TEST(MethodTable, NameListIsTheFullNamesInTableOrderBuiltOnce) {
  const std::vector<std::string_view>& names = niche_method_names();
  ASSERT_EQ(names.size(), kExpectedRows.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], fields_of(kExpectedRows[i])[0]) << i;
  }
  // The same address on a second call shows that the list is kept and not built anew, so callers
  // may hold on to the reference.
  EXPECT_EQ(&niche_method_names(), &names);
}

TEST(MethodTable, CostClassBoundaries) {
  // The pairs 2 and 3, and 10 and 11, sit on either side of the two boundaries: a cost of 2 is
  // still low, 3 to 10 are medium, and 11 upwards is high.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "low"},   {2, "low"},   {3, "medium"},  {10, "medium"},
      {11, "high"}, {20, "high"}, {UINT64_MAX, "high"}};
  for (auto [cost, expected] : cases) EXPECT_EQ(cost_class(cost), expected) << cost;
}

TEST(MethodAliases, TableAndMappingInSearchOrder) {
  ASSERT_EQ(METHOD_ALIASES.size(), kExpectedAliases.size());
  for (std::size_t i = 0; i < METHOD_ALIASES.size(); ++i) {
    const auto [alias, canonical] = kExpectedAliases[i];
    EXPECT_EQ(METHOD_ALIASES[i].alias, alias) << i;
    EXPECT_EQ(METHOD_ALIASES[i].canonical, canonical) << i;
    // Checks the look-up function as well as the table, so a mistake in the search shows even when
    // the data is right.
    EXPECT_EQ(canonical_method_name(alias), canonical) << alias;
  }
}

TEST(MethodAliases, AsJsonObjectFromAliasToCanonicalName) {
  const bj::object mappings = method_aliases_to_json_value();
  ASSERT_EQ(mappings.size(), 31u);
  for (const auto& [alias, canonical] : kExpectedAliases) {
    // if_contains gives a null pointer for a missing key, so the assertion has to come before the
    // value is read.
    const bj::value* found = mappings.if_contains(alias);
    ASSERT_NE(found, nullptr) << alias;
    EXPECT_EQ(found->as_string(), canonical) << alias;
  }
  // The keys are in ascending byte order and not in table order: "dag.append" and the two
  // dehydration aliases end the table but come first here, ahead of the names starting with
  // "provenance.".
  EXPECT_TRUE(json::serialize(mappings).starts_with(
      R"({"dag.append":"dag.event.append","dehydrate":"dag.dehydration.trigger",)"
      R"("dehydration.execute":"dag.dehydration.trigger","provenance.branch":"dag.branch",)"));
}

TEST(CanonicalMethodName, PrefixesAliasesAndUnknownNames) {
  // A prefix counts only with its dot and in lower case, so "dravolumen" alone stays as it is
  // while "dravolumen." leaves an empty name. Names are not trimmed or matched in part:
  // "provenance.merge " and "provenance.merg" come back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dravolumen.dag.vertex.get", "dag.vertex.get"},
      {"dravo_lumen.health.check", "health.check"},
      // A stripped name is not looked up among the aliases.
      {"dravolumen.provenance.branch", "provenance.branch"},
      {"dravo_lumen.dehydrate", "dehydrate"},
      {"dravolumen.", ""},
      {"dravo_lumen.", ""},
      {"dravolumen", "dravolumen"},
      {"dravo_lumen", "dravo_lumen"},
      {"Dravolumen.dag.vertex.get", "Dravolumen.dag.vertex.get"},
      {"provenance.merge", "dag.merge"},
      {"dehydrate", "dag.dehydration.trigger"},
      {"dehydration.execute", "dag.dehydration.trigger"},
      {"PROVENANCE.MERGE", "PROVENANCE.MERGE"},
      {"provenance.merge ", "provenance.merge "},
      {"provenance.merg", "provenance.merg"},
      {"dag.session.create", "dag.session.create"},
      {"no.such.method", "no.such.method"},
      {"", ""},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(canonical_method_name(name), expected) << name;
}

TEST(CanonicalMethodName, ResultIsPartOfTheArgumentOrAStaticText) {
  const std::string stripped = "dravolumen.dag.merge";
  // "dravolumen." is 11 characters long, so the result starts at offset 11 of the argument itself.
  // Nothing is copied, and the argument must outlive the result.
  EXPECT_EQ(canonical_method_name(stripped).data(), stripped.data() + 11);

  const std::string unknown = "no.such.method";
  // An unknown name comes back as a view of the same characters, with the same lifetime rule.
  EXPECT_EQ(canonical_method_name(unknown).data(), unknown.data());

  const std::string alias = "provenance.merge";  // not the table's own storage
  // For an alias the result points into the table and does not depend on the argument's lifetime.
  // Index 26 is the place of "provenance.merge", so adding or moving an alias before it means
  // changing this number.
  EXPECT_EQ(canonical_method_name(alias).data(), METHOD_ALIASES[26].canonical.data());
}

TEST(OperationDependencies, OneSortedEntryPerRow) {
  const bj::object deps = niche_operation_dependencies();
  ASSERT_EQ(deps.size(), 42u);
  // The dependencies keep the order of their row and are not sorted: "dag.session.create" stands
  // before "dag.event.append".
  EXPECT_EQ(json::serialize(deps.at("dag.merge")),
            R"(["dag.session.create","dag.event.append"])");
  EXPECT_EQ(json::serialize(deps.at("health.check")), "[]");
  EXPECT_EQ(json::serialize(deps.at("vantacord.dehydrate_state")),
            R"(["dag.session.create","dag.dehydration.trigger"])");
  // Keys are held, not only written, in ascending byte order.
  std::string_view previous;
  for (const auto& member : deps) {
    // The empty view sorts before any key that is not empty, so the first comparison holds.
    // Strictly less also rules out a repeated key.
    EXPECT_LT(previous, std::string_view{member.key()});
    previous = member.key();
  }
  EXPECT_EQ(deps.begin()->key(), "auth.check");
  // Goes from the table to the object, so each row must have its entry with the same names in the
  // same order.
  for (const MethodTableEntry& row : METHOD_TABLE) {
    const bj::array& names = deps.at(row.full_name).as_array();
    ASSERT_EQ(names.size(), row.depends_on.size()) << row.full_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(names[i].as_string(), row.depends_on[i]) << row.full_name;
    }
  }
}

TEST(MethodDescriptors, OnePerDomainInAscendingOrderWithTheirRowCounts) {
  const std::vector<MethodDescriptor> descriptors = niche_method_descriptors();
  // The counts add up to 42, the number of rows, so no method is lost or listed under two domains.
  const std::pair<std::string_view, std::size_t> expected[] = {
      {"auth", 3}, {"capabilities", 1}, {"dag", 28}, {"health", 4},
      {"identity", 1}, {"mesh", 1}, {"tools", 2}, {"vantacord", 2}};
  ASSERT_EQ(descriptors.size(), std::size(expected));
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    EXPECT_EQ(descriptors[i].domain, expected[i].first);
    EXPECT_EQ(descriptors[i].methods.size(), expected[i].second) << expected[i].first;
    // The version is written out here and again in the JSON texts further down, so a new version
    // means changing all of them.
    EXPECT_EQ(descriptors[i].version, "0.14.17");
  }
}

TEST(MethodDescriptors, EachDomainListsItsRowsInTableOrder) {
  // Per domain, "name|deps|class" of the documented rows against the descriptor's methods.
  for (const MethodDescriptor& descriptor : niche_method_descriptors()) {
    std::vector<std::string> expected;
    for (std::string_view row : kExpectedRows) {
      // Fields 0, 3 and 5 are used below: the name, the dependencies still joined by commas, and
      // the cost class. Field 1 is the domain that selects the row.
      const std::vector<std::string_view> f = fields_of(row);
      if (f[1] == descriptor.domain) {
        expected.push_back(fmt::format("{}|{}|{}", f[0], f[3], f[5]));
      }
    }
    std::vector<std::string> actual;
    // The descriptor's cost is the class as text, such as "low", not the number from the table.
    for (const MethodCostEntry& method : descriptor.methods) {
      actual.push_back(
          fmt::format("{}|{}|{}", method.name, fmt::join(method.deps, ","), method.cost));
    }
    // Comparing whole lists catches a missing method, an extra one and a changed order in one
    // check.
    EXPECT_EQ(actual, expected) << descriptor.domain;
  }

  const std::vector<MethodDescriptor> descriptors = niche_method_descriptors();
  // Descriptors are sorted by domain, so index 2 is "dag", after "auth" and "capabilities", and
  // index 3 used below is "health". A new domain that sorts before these shifts both numbers.
  const MethodDescriptor& dag = descriptors[2];
  EXPECT_EQ(dag.methods.front().name, "dag.session.create");
  EXPECT_EQ(dag.methods.back().name, "dag.pipeline.ingest");
  for (const MethodCostEntry& method : descriptors[3].methods) {
    EXPECT_EQ(method.cost, "low") << method.name;
    EXPECT_TRUE(method.deps.empty()) << method.name;
  }
}

TEST(MethodDescriptors, SharedListIsBuiltOnceAndEqualsAFreshBuild) {
  const std::vector<MethodDescriptor>& shared = method_descriptor_list();
  // Two calls must give the same object, while the next line checks that sharing has not changed
  // its contents.
  EXPECT_EQ(&method_descriptor_list(), &shared);
  EXPECT_EQ(shared, niche_method_descriptors());

  // Emptying a copy must leave the shared list alone: its first domain, "auth", still has its
  // three methods.
  std::vector<MethodDescriptor> copy = shared;
  copy.front().methods.clear();
  EXPECT_EQ(method_descriptor_list().front().methods.size(), 3u);
}

TEST(MethodDescriptors, JsonFormWithSortedKeys) {
  const std::vector<MethodDescriptor>& descriptors = method_descriptor_list();
  const bj::value all = method_descriptors_to_json_value(descriptors);
  ASSERT_EQ(all.as_array().size(), 8u);
  // Keys come out in ascending order at both levels: domain, methods, version outside, and cost,
  // deps, name inside. A method without dependencies still has an empty deps array.
  EXPECT_EQ(json::serialize(all.as_array()[0]),
            R"({"domain":"auth","methods":[{"cost":"low","deps":[],"name":"auth.check"},)"
            R"({"cost":"low","deps":[],"name":"auth.mode"},)"
            R"({"cost":"low","deps":[],"name":"auth.peer_info"}],"version":"0.14.17"})");
  // Index 5 is "mesh", chosen because its method has dependencies, which must appear in row order.
  EXPECT_EQ(json::serialize(all.as_array()[5]),
            R"({"domain":"mesh","methods":[{"cost":"medium",)"
            R"("deps":["dag.session.create","dag.event.append"],"name":"mesh.events.record"}],)"
            R"("version":"0.14.17"})");
  // No descriptors give an empty array, not null.
  EXPECT_EQ(json::serialize(method_descriptors_to_json_value({})), "[]");
}

TEST(SelfDescription, IdentityAndReadinessTexts) {
  // The adjacent literals join into one text without any separator, so the space between
  // "session-scoped" and "working" has to stand at the end of the first piece.
  EXPECT_EQ(json::serialize(niche_self_description()),
            R"({"description":"Ephemeral content-addressed DAG engine for session-scoped )"
            R"(working memory","domain":"dag","license":"AGPL-3.0-or-later",)"
            R"("protocol":"jsonrpc_2.0","tarvel":"dravolumen","transport":"http+binrpc",)"
            R"("version":"0.14.17"})");
  // Both states have the same members and differ only in the status text.
  EXPECT_EQ(json::serialize(niche_readiness(true)),
            R"({"status":"ready","tarvel":"dravolumen","version":"0.14.17"})");
  EXPECT_EQ(json::serialize(niche_readiness(false)),
            R"({"status":"not_ready","tarvel":"dravolumen","version":"0.14.17"})");
}

TEST(SelfDescription, NineToolDescriptorsInOrder) {
  // Adjacent literals form one tool's text and a comma ends it, so a lost comma would join two
  // tools and fail the size check below. Two pieces use the delimiter x because their text
  // contains )" itself, which would end a plain raw string too early. The "required" member is
  // left out where no property is mandatory, as in "health.check".
  const std::string_view expected[] = {
      R"({"description":"Create a new ephemeral DAG session for scoped working memory",)"
      R"("inputSchema":{"properties":{"description":{"type":"string"},)"
      R"("session_type":{"default":"General","enum":["General"],)"
      R"("type":"string"},"ttl_seconds":{"type":"integer"}},"type":"object"},)"
      R"("name":"dag.session.create"})",

      R"({"description":"Append a content-addressed event vertex to a session DAG",)"
      R"("inputSchema":{"properties":{"agent":{"type":"string"},)"
      R"("event_type":{"type":"string"},"parents":{"items":{"type":"string"},)"
      R"("type":"array"},"payload_ref":{"type":"string"},)"
      R"("session_id":{"format":"uuid","type":"string"}},)"
      R"("required":["session_id","event_type"],"type":"object"},"name":"dag.event.append"})",

      R"({"description":"Compute the Merkle root hash proving integrity of an entire session )"
      R"(DAG","inputSchema":{"properties":{"session_id":{"format":"uuid","type":"string"}},)"
      R"("required":["session_id"],"type":"object"},"name":"dag.merkle.root"})",

      R"({"description":"Dehydrate a session: collapse to summary + commit to permanent )"
      R"(storage","inputSchema":{"properties":{"session_id":{"format":"uuid",)"
      R"("type":"string"}},"required":["session_id"],"type":"object"},)"
      R"("name":"dag.dehydration.trigger"})",

      R"({"description":"Append multiple event vertices in a single batch call (amortized )"
      R"x(lock, 10× less contention)","inputSchema":{"properties":{"requests":{"items":)x"
      R"({"properties":{"agent":{"type":"string"},"event_type":{"type":"string"},)"
      R"("parents":{"items":{"type":"string"},"type":"array"},)"
      R"("session_id":{"format":"uuid","type":"string"}},)"
      R"("required":["session_id","event_type"],"type":"object"},"type":"array"}},)"
      R"("required":["requests"],"type":"object"},"name":"dag.event.append_batch"})",

      R"({"description":"Dehydrate multiple sessions concurrently (N sessions → 1 provenance )"
      R"x(RPC)","inputSchema":{"properties":{"session_ids":{"items":{"format":"uuid",)x"
      R"("type":"string"},"type":"array"}},"required":["session_ids"],"type":"object"},)"
      R"("name":"dag.dehydration.trigger_batch"})",

      R"({"description":"Coordinated bulk ingest: create session + batch append + optional )"
      R"(dehydrate in one call","inputSchema":{"properties":{"dehydrate":{"default":false,)"
      R"("type":"boolean"},"description":{"type":"string"},"events":{"items":)"
      R"({"properties":{"agent":{"type":"string"},"event_type":{"type":"string"},)"
      R"("parents":{"items":{"type":"string"},"type":"array"},)"
      R"("session_id":{"type":"string"}},"required":["session_id","event_type"],)"
      R"("type":"object"},"type":"array"},"session_type":{)"
      R"("enum":["General"],"type":"string"}},)"
      R"("required":["session_type","events"],"type":"object"},"name":"dag.pipeline.ingest"})",

      R"({"description":"Check dravoLumen service health, uptime, and version",)"
      R"("inputSchema":{"properties":{},"type":"object"},"name":"health.check"})",

      R"({"description":"List all capabilities this tarvel exposes with cost and dependency )"
      R"(info","inputSchema":{"properties":{},"type":"object"},"name":"capabilities.list"})",
  };
  const bj::array tools = niche_tool_descriptors();
  // Must stop on a mismatch, because the loop indexes the expected texts by the number of tools.
  ASSERT_EQ(tools.size(), std::size(expected));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(json::serialize(tools[i]), expected[i]) << "tool " << i;
  }
}

TEST(SelfDescription, NonAsciiDescriptionsAreUtf8) {
  const bj::array tools = niche_tool_descriptors();
  // Indexes 4 and 5 are the two batch tools, whose descriptions hold characters outside ASCII. The
  // views point into the tools array, which therefore has to stay alive until the checks are done.
  const std::string_view batch = tools[4].at("description").as_string();
  const std::string_view fan_in = tools[5].at("description").as_string();
  // The bytes are given as escapes, so the check does not depend on how the source file is
  // encoded: C3 97 is the multiplication sign and E2 86 92 the arrow. The space after each escape
  // also ends it, as a hex escape takes in all hex digits that follow.
  EXPECT_NE(batch.find("10\xC3\x97 less"), std::string_view::npos);
  EXPECT_NE(fan_in.find("sessions \xE2\x86\x92 1"), std::string_view::npos);
}

}  // namespace method_table_test
}  // namespace dravolumen::core
