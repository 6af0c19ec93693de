/*
 * Keeps a symbolic link with a fixed name next to a server's socket. Creating and removing both
 * derive the link's path from the socket path, do nothing when there is none, and unlink only an
 * entry that is itself a symbolic link. Neither reports failure to its caller.
 */
#include "rpc/jsonrpc/capability_symlink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::rpc {
namespace {

constexpr std::string_view kCapabilityLinkName = "dag.sock";

// lstat examines the entry itself where stat would follow it, so a dangling link still counts as a
// link; a missing path gives false.
bool capability_symlink_is_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> capability_symlink_path(const std::filesystem::path& socket_path) {
  const std::filesystem::path name = socket_path.filename();
  if (name.empty() || name == "." || name == ".." || name == kCapabilityLinkName) return std::nullopt;
  return socket_path.parent_path() / kCapabilityLinkName;
}

void create_capability_symlink(const std::filesystem::path& socket_path) {
  const auto link = capability_symlink_path(socket_path);
  if (!link) return;
  // symlink() fails with EEXIST on a name already present, so a link left from an earlier run has
  // to go first.
  if (capability_symlink_is_link(*link)) ::unlink(link->c_str());
  const std::string& target = socket_path.native();
  // c_str() would cut a path at an embedded NUL and link to the wrong target, so such a path never
  // reaches symlink() and is reported as EINVAL.
  if (target.find('\0') != std::string::npos || ::symlink(target.c_str(), link->c_str()) != 0) {
    const int error = target.find('\0') != std::string::npos ? EINVAL : errno;
    core::log::kJsonRpcUdsSymlinks.debug("failed to create capability symlink (discovery degraded)",
                     {{"symlink", link->string()}, {"target", target}, {"error", std::system_category().message(error)}});
    return;
  }
  core::log::kJsonRpcUdsSymlinks.debug("capability domain symlink created", {{"symlink", link->string()}});
}

void remove_capability_symlink(const std::filesystem::path& socket_path) {
  const auto link = capability_symlink_path(socket_path);
  if (!link || !capability_symlink_is_link(*link)) return;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(*link, error);
  if (error || target != socket_path) return;
  ::unlink(link->c_str());
  core::log::kJsonRpcUdsSymlinks.debug("capability symlink removed", {{"symlink", link->string()}});
}

}  // namespace dravolumen::rpc
