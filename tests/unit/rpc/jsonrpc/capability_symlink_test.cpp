#include "rpc/jsonrpc/capability_symlink.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "unit/rpc/net/net_test_support.hpp"

namespace dravolumen::rpc {
namespace capability_symlink_test {

namespace fs = std::filesystem;

TEST(CapabilitySymlink, PathBesideTheSocketUnlessTheSocketIsNamedLikeIt) {
  EXPECT_EQ(capability_symlink_path("/run/q/dravolumen.sock"), fs::path("/run/q/dag.sock"));
  EXPECT_EQ(capability_symlink_path("x.sock"), fs::path("dag.sock"));
  EXPECT_EQ(capability_symlink_path("/run/q/dag.sock"), std::nullopt);
  EXPECT_EQ(capability_symlink_path("/run/q/.."), std::nullopt);
}

TEST(CapabilitySymlink, ReplacesOnlyALinkAndRemovesOnlyItsOwn) {
  testing::SocketTempDir temp;
  const fs::path socket = temp.path() / "a.sock";
  const fs::path link = temp.path() / "dag.sock";

  // A dangling link is a link: replaced.
  fs::create_symlink(temp.path() / "gone.sock", link);
  create_capability_symlink(socket);
  EXPECT_EQ(fs::read_symlink(link), socket);

  // Taken over by another server: left at our shutdown.
  const fs::path other = temp.path() / "b.sock";
  create_capability_symlink(other);
  remove_capability_symlink(socket);
  EXPECT_EQ(fs::read_symlink(link), other);
  remove_capability_symlink(other);
  EXPECT_FALSE(fs::is_symlink(link));

  // A regular file there is no link: it stays and no link is made.
  { std::ofstream(link) << "keep"; }
  create_capability_symlink(socket);
  remove_capability_symlink(socket);
  EXPECT_FALSE(fs::is_symlink(link));
  std::ifstream in(link);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace capability_symlink_test
}  // namespace dravolumen::rpc
