#include "service/uds_paths.hpp"

#include <fmt/format.h>

namespace dravolumen::service {

std::filesystem::path default_uds_path(const core::EnvLookup& env) {
  const auto family = core::family_id_from_env("DRAVOLUMEN", env);
  const std::string name = family ? fmt::format("dravolumen-{}.sock", *family) : std::string("dravolumen.sock");
  return core::runtime_socket_dir(env) / name;
}

std::filesystem::path binrpc_uds_path(const std::filesystem::path& json_path) {
  const std::filesystem::path name = json_path.filename();
  const bool has_name = !name.empty() && name != ".." && name != ".";
  const std::string stem = has_name ? json_path.stem().string() : std::string("dravolumen");
  std::string base = has_name ? json_path.parent_path().string() : json_path.string();
  if (!base.empty() && base.back() != '/') base += '/';
  return std::filesystem::path(base + fmt::format("{}.binrpc.sock", stem));
}

}  // namespace dravolumen::service
