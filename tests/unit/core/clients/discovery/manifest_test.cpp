/*
 * Writes capability manifests into a temporary directory and checks their text, file modes,
 * replacement and removal. `write_manifest` returns the path and the bytes it wrote, and that
 * record is later handed to `remove_manifest_if_ours`, which decides whether the file on disk may
 * go. The fixture gives each test its own directory, so the fixed file name does not clash between
 * tests.
 */
#include "core/clients/discovery/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace manifest_test {

class ManifestFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "manifest-test-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in the buffer itself, so `pattern` holds the real
    // directory name afterwards and must be writable.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // A file that cannot be opened yields an empty string here, not a failure.
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Leaves `address` unset, which the JSON text shows as null.
  CapabilityManifest sample(std::string socket) const {
    CapabilityManifest m;
    m.version = "0.14.17";
    m.socket = std::move(socket);
    m.capabilities = {"dag.session.create", "auth.peer_info"};
    return m;
  }

  std::filesystem::path root;
};

TEST_F(ManifestFiles, TextIsIndentedInDeclarationOrderWithoutFinalNewline) {
  CapabilityManifest m = sample("/run/quaddex/dravolumen.sock");
  EXPECT_EQ(manifest_json_text(m),
            "{\n  \"tarvel\": \"dravolumen\",\n  \"version\": \"0.14.17\",\n  \"socket\": "
            "\"/run/quaddex/dravolumen.sock\",\n  \"address\": null,\n  \"capabilities\": [\n    "
            "\"dag.session.create\",\n    \"auth.peer_info\"\n  ]\n}");
  m.address = "[::1]:9400";
  m.socket = "/tmp/a \"b\".sock";
  const std::string text = manifest_json_text(m);
  EXPECT_NE(text.find("  \"address\": \"[::1]:9400\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"socket\": \"/tmp/a \\\"b\\\".sock\""), std::string::npos) << text;
}

TEST_F(ManifestFiles, WriteCreatesPrivateDirAndPublicFileWhateverTheUmask) {
  // A mask of 077 would cut a plain 0644 creation down to 0600. The mask belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  const mode_t old = ::umask(077);
  const auto dir = root / "deep" / "quaddex";
  auto written = write_manifest(dir, sample("s"));
  ::umask(old);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->path, dir / "dravolumen.json");
  EXPECT_EQ(contents(written->path), written->bytes);
  struct stat st{};
  ASSERT_EQ(::stat(written->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the manifest: the temporary file was renamed away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(ManifestFiles, RemovalLeavesAnotherWritersManifest) {
  auto first = write_manifest(root, sample("/a.sock"));
  ASSERT_TRUE(first.has_value());
  auto second = write_manifest(root, sample("/b.sock"));
  ASSERT_TRUE(second.has_value());
  // Both writes go to the same path, so the file now holds the second socket's text and the first
  // record no longer matches it.
  EXPECT_FALSE(remove_manifest_if_ours(*first));
  EXPECT_EQ(contents(root / "dravolumen.json"), second->bytes);
  EXPECT_TRUE(remove_manifest_if_ours(*second));
  EXPECT_FALSE(std::filesystem::exists(root / "dravolumen.json"));
  // The file is already gone, which counts as nothing removed and not as an error.
  EXPECT_FALSE(remove_manifest_if_ours(*second));
}

TEST_F(ManifestFiles, RemovalDoesNotFollowALinkAndWriteReplacesIt) {
  auto published = write_manifest(root, sample("/a.sock"));
  ASSERT_TRUE(published.has_value());
  const auto elsewhere = root / "elsewhere.json";
  std::filesystem::rename(published->path, elsewhere);
  std::filesystem::create_symlink(elsewhere, published->path);
  // The link leads to exactly the published bytes, so comparing contents through it would match.
  // The refusal has to come from the path being a link.
  EXPECT_FALSE(remove_manifest_if_ours(*published));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  // A new write replaces the link itself, not the file it points at.
  auto again = write_manifest(root, sample("/c.sock"));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(again->path));
  EXPECT_EQ(contents(elsewhere), published->bytes);
}

TEST_F(ManifestFiles, UnwritableDirectoryFailsWithItsPath) {
  // The superuser bypasses the permission bits, so the write would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::filesystem::permissions(root, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto written = write_manifest(root, sample("s"));
  // Restored before the assertions, which may end the test early, so that `TearDown` finds a
  // directory it can work in.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("Permission denied"), std::string::npos) << written.error();
}

}  // namespace manifest_test
}  // namespace dravolumen::core
