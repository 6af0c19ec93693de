/*
 * Publishes a capability manifest as a JSON file in a directory and withdraws it later. Writing
 * goes to a temporary file that is renamed over the final name, so a reader of that name finds
 * either the earlier file or the complete new one. The path and exact bytes are handed back to the
 * caller, and removal compares the file with them so that a manifest since replaced by different
 * content stays in place.
 */
#include "core/clients/discovery/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/codec/json.hpp"
#include "core/codec/json_indent.hpp"

namespace dravolumen::core {
namespace {

std::string manifest_errno_text(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::generic_category().message(error));
}

// One write may take only part of the bytes, so the rest is offered again. On failure errno is
// left as write set it, for the caller to read.
bool manifest_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string manifest_json_text(const CapabilityManifest& manifest) {
  std::string compact;
  json::ObjectWriter writer{compact};
  writer.field("tarvel", manifest.tarvel).field("version", manifest.version).field("socket", manifest.socket);
  // A missing address is written as an explicit null, so the key is present either way.
  if (manifest.address) writer.field("address", *manifest.address);
  else writer.field("address", nullptr);
  writer.key("capabilities").begin_array();
  for (const auto& name : manifest.capabilities) writer.value(std::string_view(name));
  writer.end_array().finish();
  return json::indent_json_text(compact);
}

std::filesystem::path manifest_path(const std::filesystem::path& dir) {
  return dir / fmt::format("{}.json", kManifestTarvel);
}

std::expected<PublishedManifest, std::string> write_manifest(const std::filesystem::path& dir,
                                                             const CapabilityManifest& manifest) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    // True only when a directory was newly created, so the permissions of one that already existed
    // are left alone. Failing to narrow them does not stop the publishing, hence the cleared
    // error.
    if (std::filesystem::create_directories(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      ec.clear();
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  }
  PublishedManifest published{manifest_path(dir), manifest_json_text(manifest)};

  // A name no other writer uses: the pid and a per-process counter.
  static std::atomic<unsigned> counter{0};
  // The temporary file lies in the target directory because rename cannot move a file across file
  // systems.
  const std::filesystem::path temporary =
      dir / fmt::format(".{}.json.{}.{}.tmp", kManifestTarvel, ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(manifest_errno_text(temporary, errno));
  int error = 0;
  // The mode given to open is reduced by the process's umask; fchmod sets 0644 regardless, so a
  // umask of 077 does not leave the file at 0600.
  if (::fchmod(fd, 0644) != 0 || !manifest_write_all(fd, published.bytes)) error = errno;
  // Close can report a write error that was delayed, so it counts as a failure too, but an earlier
  // error is kept as the one to report.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), published.path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(manifest_errno_text(published.path, rename_error));
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(manifest_errno_text(temporary, error));
  }
  return published;
}

// False means that nothing was removed: the file could not be opened, its content differs, or
// unlink failed. O_NOFOLLOW makes a symbolic link at that name count as not ours.
bool remove_manifest_if_ours(const PublishedManifest& published) {
  const int fd = ::open(published.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than ours tells a longer file apart.
  std::string content(published.bytes.size() + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; whatever was read is then judged by the
    // comparison.
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(filled);
  if (content != published.bytes) return false;
  return ::unlink(published.path.c_str()) == 0;
}

}  // namespace dravolumen::core
