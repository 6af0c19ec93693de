#pragma once

// The capability manifest: a small JSON file a running server leaves in the runtime socket
// directory so that local programs can find it without talking to it. Nothing in the service
// reads it back.
//
// The file is replaced atomically (a private temporary file renamed onto it), so a reader never
// sees half a manifest, and it is removed at the end only while it still holds what this
// process wrote: servers sharing the directory never remove each other's manifest.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravolumen::core {

inline constexpr std::string_view kManifestTarvel = "dravolumen";

struct CapabilityManifest {
  std::string tarvel = std::string(kManifestTarvel);
  std::string version;
  std::string socket;                  // the JSON-RPC Unix socket path
  std::optional<std::string> address;  // the bound binary RPC TCP address; none without TCP
  std::vector<std::string> capabilities;
};

// The file's bytes: keys in the order tarvel, version, socket, address, capabilities, two
// spaces per level, one capability per line, no newline after the closing brace.
std::string manifest_json_text(const CapabilityManifest& manifest);

// `dir`/"{tarvel}.json", that is "dravolumen.json" whatever the family id.
std::filesystem::path manifest_path(const std::filesystem::path& dir);

// What a successful write leaves for the removal: where, and the exact bytes.
struct PublishedManifest {
  std::filesystem::path path;
  std::string bytes;
};

// Creates `dir` if missing (mode 0700: it also holds the sockets), writes the manifest into a
// new temporary file beside the target (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0644 whatever the
// umask) and renames it onto manifest_path(dir). Fails with the system's text of the step that
// failed, "{path}: {error}"; the temporary file is removed then.
std::expected<PublishedManifest, std::string> write_manifest(const std::filesystem::path& dir,
                                                             const CapabilityManifest& manifest);

// Removes the manifest when the file at its path (opened without following a symbolic link)
// still holds exactly `published.bytes`; true when it was removed. Never fails.
bool remove_manifest_if_ours(const PublishedManifest& published);

}  // namespace dravolumen::core
