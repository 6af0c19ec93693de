/*
 * Joins the runtime socket directory with a file name that carries the family id when there is
 * one.
 */
#include "service/uds_paths.hpp"

#include <fmt/format.h>

namespace dravolumen::service {

std::filesystem::path default_uds_path(const core::EnvLookup& env) {
  const auto family = core::family_id_from_env("DRAVOLUMEN", env);
  const std::string name = family ? fmt::format("dravolumen-{}.sock", *family) : std::string("dravolumen.sock");
  return core::runtime_socket_dir(env) / name;
}

}  // namespace dravolumen::service
