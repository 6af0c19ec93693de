/*
 * Checks binding a Unix socket at a path: which directories and modes result, which existing files
 * are replaced or refused, and what removal deletes. The tests work on real files in a temporary
 * directory that each one owns, and look at the path itself without following links. Where a
 * server must be live, a plain client connects to it; the connection completes in the listen
 * queue, so nothing has to accept it.
 */
#include "rpc/net/unix_listener.hpp"

#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <fstream>

#include "unit/rpc/net/net_test_support.hpp"

namespace dravolumen::rpc {
namespace unix_listener_test {

namespace fs = std::filesystem;
using testing::SocketTempDir;
using testing::TestClient;

// Uses lstat so that a symbolic link would report its own mode and not its target's. The mask
// drops the file type bits and keeps the permissions with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(UnixListener, CreatesMissingDirectoriesPrivateAndTheSocketOwnerOnly) {
  SocketTempDir temp;
  // Neither a nor b exists yet, so the bind has to create two levels, and both are checked for
  // mode 0700.
  const fs::path path = temp.path() / "a" / "b" / "svc.sock";
  auto listener = bind_unix_listener(path);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(mode_of(temp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(TestClient::unix_socket(path).valid());
}

TEST(UnixListener, LeavesAnExistingDirectoryAsItIs) {
  SocketTempDir temp;
  const fs::path directory = temp.path() / "shared";
  // The mode is set by a separate chmod because the one given at creation is cut down by the
  // process umask. 0755 differs from the 0700 of directories the bind creates, so a changed mode
  // would show.
  fs::create_directory(directory);
  ::chmod(directory.c_str(), 0755);
  auto listener = bind_unix_listener(directory / "svc.sock");
  ASSERT_TRUE(listener);
  EXPECT_EQ(mode_of(directory), 0755u);
}

TEST(UnixListener, ReplacesAStaleSocketButNotALiveOne) {
  SocketTempDir temp;
  const fs::path path = temp.path() / "svc.sock";
  {
    auto first = bind_unix_listener(path);
    ASSERT_TRUE(first);
  }  // closed without clean-up: the file stays, as after a crash
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  // This listener stays open to the end of the test, which is what makes the same path count as
  // live for the third bind.
  auto second = bind_unix_listener(path);
  ASSERT_TRUE(second) << second.error().message;

  auto third = bind_unix_listener(path);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "socket path " + path.string() + " is in use by a running server");
  EXPECT_TRUE(TestClient::unix_socket(path).valid());  // the live server still answers
}

TEST(UnixListener, RefusesWhatIsNotASocketAndLeavesIt) {
  SocketTempDir temp;
  const fs::path file = temp.path() / "file.sock";
  std::ofstream(file) << "keep";
  // The link's target does not exist, so a check that followed links would take the path for free.
  // The refusal has to come from looking at the link itself.
  const fs::path dangling = temp.path() / "link.sock";
  fs::create_symlink(temp.path() / "nowhere", dangling);
  const fs::path directory = temp.path() / "dir.sock";
  fs::create_directory(directory);
  for (const fs::path& path : {file, dangling, directory}) {
    auto listener = bind_unix_listener(path);
    ASSERT_FALSE(listener) << path;
    EXPECT_EQ(listener.error().message, path.string() + " exists and is not a socket");
  }
  // Reading the text back shows that the refused bind neither replaced nor truncated the file.
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(fs::is_symlink(dangling));
}

TEST(UnixListener, PathLengthLimit) {
  SocketTempDir temp;
  const std::string base = temp.path().string() + "/";
  // The fill depends on the directory's length: a base of 18 characters takes 89 more to reach
  // 107, the longest path that fits the 108-byte sun_path with its ending zero. One character more
  // must be refused.
  const std::string longest = base + std::string(107 - base.size(), 'p');
  const std::string too_long = base + std::string(108 - base.size(), 'q');
  EXPECT_TRUE(bind_unix_listener(longest));
  auto refused = bind_unix_listener(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "path must be shorter than SUN_LEN");
}

TEST(UnixListener, CleanUpRemovesOnlyTheSocketWeBound) {
  SocketTempDir temp;
  const fs::path path = temp.path() / "svc.sock";
  auto listener = bind_unix_listener(path);
  ASSERT_TRUE(listener);
  // The identity of the bound file is copied out now, before another socket takes over the same
  // path.
  const BoundSocketFile ours = listener->file();
  // Someone else has since bound a socket of the same name (ours was moved away, so its inode
  // stays taken and cannot be handed out again).
  fs::rename(path, temp.path() / "moved.sock");
  auto theirs = bind_unix_listener(path);
  ASSERT_TRUE(theirs);
  // The path is the same but the file there is not the one recorded, so it is reported as Replaced
  // and left alone.
  EXPECT_EQ(remove_socket_file(ours).outcome, SocketFileRemoval::Replaced);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));

  EXPECT_EQ(remove_socket_file(theirs->file()).outcome, SocketFileRemoval::Removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // Removing a second time is no error: it reports Absent.
  EXPECT_EQ(remove_socket_file(theirs->file()).outcome, SocketFileRemoval::Absent);
}

// The check of a socket's directory fails exactly where the bind then fails, with the same
// errno and text, and creates nothing. (As root every directory is writable: the rights are
// covered by the doctor's black-box test, run as another user.)
TEST(UnixListener, DirectoryCheckAgreesWithTheBind) {
  SocketTempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  fs::create_directory(temp.path() / "existing");
  // The first two cases can be bound, one in a present directory and one needing two new levels.
  // The other two have a regular file where a directory is needed, directly above the socket or
  // one level higher.
  const fs::path cases[] = {
      temp.path() / "existing" / "svc.sock",
      temp.path() / "new" / "deeper" / "svc.sock",
      temp.path() / "file" / "svc.sock",
      temp.path() / "file" / "below" / "svc.sock",
  };
  for (const fs::path& path : cases) {
    // The check must run before the bind, since the bind may create the missing directories and
    // the next line asserts that the check did not.
    const auto checked = check_unix_socket_directory(path);
    EXPECT_FALSE(fs::exists(temp.path() / "new")) << path;
    const auto bound = bind_unix_listener(path);
    EXPECT_EQ(checked.has_value(), bound.has_value()) << path;
    if (!checked && !bound) {
      EXPECT_EQ(checked.error(), bound.error()) << path;
    }
    std::error_code ec;
    // Takes away what the bind created for the second case; otherwise the test that new is absent
    // would fail in the following rounds.
    fs::remove_all(temp.path() / "new", ec);
  }
  // The loop only compares the two errors with each other, so the wording is pinned here once.
  const auto not_a_directory = check_unix_socket_directory(temp.path() / "file" / "svc.sock");
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error().message,
            "cannot create the directory of " + (temp.path() / "file" / "svc.sock").string() + ": Not a directory");
}

}  // namespace unix_listener_test
}  // namespace dravolumen::rpc
