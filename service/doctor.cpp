/*
 * Checks whether a server could run in this environment and prints one line per check plus a
 * verdict. Each check returns a DoctorCheck with a name, a status and an optional detail, and
 * run_doctor_checks collects them in print order. A problem becomes a status, so the later checks
 * still run. doctor_verdict then reduces the list to one phrase, relying in one place on a check's
 * name and wording. Hooks can stand in for the seed lookup and the network probe.
 */
#include "service/doctor.hpp"

#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "core/clients/discovery/discovery_address.hpp"
#include "core/clients/discovery/manifest.hpp"
#include "core/clients/socket_address.hpp"
#include "core/config/env_config.hpp"
#include "core/config/rpc_config.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/store/kvdb/file_dag_store.hpp"
#include "rpc/handshake/family_seed.hpp"
#include "rpc/net/unix_listener.hpp"
#include "service/bind_failure.hpp"
#include "service/cli.hpp"
#include "service/endpoint_probe.hpp"
#include "service/service_error.hpp"
#include "service/tcp_settings.hpp"
#include "service/uds_paths.hpp"

namespace dravolumen::service {
namespace {

// Starts a real engine on the default configuration and lets it go again on return; only whether
// start() succeeded is kept.
DoctorCheck doctor_engine_check() {
  auto engine = core::DagEngine::make(core::RpcConfig::defaults());
  const bool started = engine->start().has_value();
  return {"DAG engine initialization", started ? CheckStatus::Ok : CheckStatus::Fail, std::nullopt};
}

// Opens a throw-away file store in a fresh temporary directory, then removes the directory.
DoctorCheck doctor_storage_check() {
  // Starting from Fail lets each early return below report a failure without setting it.
  DoctorCheck check{"Storage backend (kvdb)", CheckStatus::Fail, std::nullopt};
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::absolute(std::filesystem::temp_directory_path(ec), ec);
  if (ec) return check;
  std::string pattern = (base / "dravolumen-doctor-XXXXXX").string();
  // mkdtemp overwrites the six X in place with a unique suffix, so the buffer has to be writable
  // and `dir` is built only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return check;
  const std::filesystem::path dir(pattern);
  {
    // The inner block ends the store's life before its directory is removed.
    auto store = core::FileDagStore::open(dir / "doctor_check.kvdb");
    if (store) check.status = CheckStatus::Ok;
  }
  // A failed clean-up lands in `ec` and doesn't change the result.
  std::filesystem::remove_all(dir, ec);
  return check;
}

// The budget a server would give its in-memory store, and where it comes from.
DoctorCheck doctor_store_budget_check() {
  const bool configured = core::process_env("DRAVOLUMEN_MAX_STORE_BYTES").has_value();
  // The number comes from the same defaults the engine check uses; this check informs and doesn't
  // fail.
  const std::uint64_t budget = core::RpcConfig::defaults().storage.max_store_bytes;
  return {"Store budget", CheckStatus::Ok,
          fmt::format("in memory: {} bytes, {}", budget,
                      configured ? "DRAVOLUMEN_MAX_STORE_BYTES" : "half of physical memory")};
}

// The server creates the missing directories of its socket path and the socket file in the
// last one: where this process may not, the server would fail to start with this same text.
DoctorCheck doctor_uds_check() {
  const std::filesystem::path path = default_uds_path();
  if (auto usable = rpc::check_unix_socket_directory(path); !usable) {
    return {"Transport: UDS", CheckStatus::Fail,
            fmt::format("the server would fail: {}", bind_failure_text(BindTarget::UnixSocket, path.string(), usable.error()))};
  }
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception, which ends
  // in the warning below.
  const bool dir_exists = path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec);
  if (dir_exists) return {"Transport: UDS", CheckStatus::Ok, fmt::format("unconditional, path={}", path.string())};
  return {"Transport: UDS", CheckStatus::Warn,
          fmt::format("socket dir missing (will create on startup), path={}", path.string())};
}

DoctorCheck doctor_tcp_check() {
  return {"Transport: TCP", CheckStatus::Ok,
          tcp_opt_in_from_env() ? std::string("enabled via env or CLI")
                                : std::string("disabled (opt-in: --port / DRAVOLUMEN_PORT / DRAVOLUMEN_JSONRPC_PORT)")};
}

DoctorCheck doctor_zelq_check(const DoctorHooks& hooks) {
  const std::string name = "Transport: ZELQ";
  const auto family = core::family_id_from_env();
  const bool insecure = core::insecure_mode_from_env();
  // The refusals come first: an invalid id is reported before the conflict, so the conflict text
  // only ever quotes a valid one.
  if (family && !core::family_id_is_valid(*family)) {
    return {name, CheckStatus::Fail,
            fmt::format("{}, the server refuses to start", core::invalid_family_id_text(*family))};
  }
  if (family && insecure) {
    return {name, CheckStatus::Fail,
            fmt::format("conflict (FAMILY_ID={} with QUADDEX_INSECURE=1, the server refuses to start)", *family)};
  }
  if (family) {
    const bool seed =
        hooks.family_seed_present ? hooks.family_seed_present() : rpc::load_family_seed().has_value();
    if (!seed) {
      // A missing seed is a warning, so by itself it doesn't make the verdict Unhealthy.
      return {name, CheckStatus::Warn, "enforced (FAMILY_ID=(missing FAMILY_SEED \u2014 will reject all))"};
    }
    return {name, CheckStatus::Ok, fmt::format("enforced (FAMILY_ID={})", *family)};
  }
  if (insecure) return {name, CheckStatus::Ok, "bypassed (QUADDEX_INSECURE=1, dev mode)"};
  return {name, CheckStatus::Ok, "not required (no FAMILY_ID set, raw JSON-RPC)"};
}

DoctorCheck doctor_manifest_check() {
  const std::filesystem::path path = core::manifest_path(core::runtime_socket_dir());
  std::error_code ec;
  // symlink_status doesn't follow a link, so a dangling one counts as present. The call on the
  // left fills `ec`, which is why `!ec` is tested second.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    return {"Discovery: manifest", CheckStatus::Ok, fmt::format("present at {}", path.string())};
  }
  return {"Discovery: manifest", CheckStatus::Warn,
          fmt::format("absent (server not running or XDG_RUNTIME_DIR changed), expected={}", path.string())};
}

// What a server given no options would bind; it fails where such a server would refuse to
// start: an empty host, a host that is no numeric IP address, or port 65535 without a JSON-RPC
// port.
DoctorCheck doctor_config_check() {
  const std::uint16_t port = binrpc_tcp_port(std::nullopt);
  const std::string host = core::rpc_host_from_env();
  const bool development = development_env();
  // The empty host is refused first. Port 65535 can pass as part of an address but fails the last
  // test when JSON-RPC has to take the port after it.
  const bool valid = !host.empty() && core::parse_socket_address(fmt::format("{}:{}", host, port)).has_value() &&
                     jsonrpc_tcp_port(port).has_value();
  return {"Configuration valid", valid ? CheckStatus::Ok : CheckStatus::Fail,
          fmt::format("port={}, host={}, env={}", port, host, development ? "development" : "production")};
}

// Strips at most one scheme, then every trailing slash, so `host:8080//` becomes `host:8080`. The
// result is a view into the caller's text, which has to outlive it.
std::string_view doctor_trim_address(std::string_view address) {
  if (address.starts_with("http://")) address.remove_prefix(7);
  else if (address.starts_with("https://")) address.remove_prefix(8);
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

DoctorCheck doctor_discovery_check(bool comprehensive, const DoctorHooks& hooks) {
  const std::string name = "Discovery service";
  std::optional<std::string> address = core::process_env("DRAVOLUMEN_DISCOVERY_ADAPTER");
  if (!address) address = core::endpoint_from_env("DISCOVERY");
  if (!address) return {name, CheckStatus::Warn, "not configured (standalone mode)"};
  // Without --comprehensive the address is neither parsed nor contacted, so Ok here means only
  // that one is set.
  if (!comprehensive) {
    return {name, CheckStatus::Ok,
            fmt::format("configured at {} (use --comprehensive to verify connectivity)", *address)};
  }
  const std::string_view trimmed = doctor_trim_address(*address);
  auto endpoint = core::parse_discovery_address(trimmed);
  if (!endpoint) {
    const DiscoveryError error{DiscoveryErrorKind::InvalidAddress, std::string(trimmed)};
    return {name, CheckStatus::Warn, fmt::format("configured but unreachable: {}", error.message())};
  }
  // The probe gets the parsed endpoint, and a hook replaces the real one. Failure is a warning,
  // since a server can run without discovery.
  auto reached = hooks.probe ? hooks.probe(*endpoint) : probe_endpoint(*endpoint);
  if (!reached) {
    const DiscoveryError error{DiscoveryErrorKind::Unreachable, reached.error()};
    return {name, CheckStatus::Warn, fmt::format("configured but unreachable: {}", error.message())};
  }
  return {name, CheckStatus::Ok, fmt::format("reachable at {}", *address)};
}

DoctorCheck doctor_environment_check() {
  return {"Environment", CheckStatus::Ok, development_env() ? "development" : "production"};
}

}  // namespace

std::string_view check_status_symbol(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok: return "[\u2713]";
    case CheckStatus::Warn: return "[!]";
    case CheckStatus::Fail: return "[\u2717]";
  }
  // Reached only by a value outside the enumeration; the warning sign serves for it.
  return "[!]";
}

std::vector<DoctorCheck> run_doctor_checks(bool comprehensive, const DoctorHooks& hooks) {
  std::vector<DoctorCheck> checks;
  checks.push_back(doctor_engine_check());
  checks.push_back(doctor_storage_check());
  checks.push_back(doctor_store_budget_check());
  checks.push_back(doctor_uds_check());
  checks.push_back(doctor_tcp_check());
  checks.push_back(doctor_zelq_check(hooks));
  checks.push_back(doctor_manifest_check());
  checks.push_back(doctor_config_check());
  checks.push_back(doctor_discovery_check(comprehensive, hooks));
  checks.push_back(doctor_environment_check());
  return checks;
}

std::string doctor_verdict(const std::vector<DoctorCheck>& checks) {
  bool standalone = false;
  for (const auto& check : checks) {
    // One failure decides the verdict at once, whatever came before. The standalone finding is
    // only remembered, because a later check may still fail.
    if (check.status == CheckStatus::Fail) return "Unhealthy";
    // This depends on the exact name and on the word "standalone" in the text of
    // doctor_discovery_check; changing either there turns the verdict into plain Healthy.
    if (check.name == "Discovery service" && check.status == CheckStatus::Warn && check.detail &&
        check.detail->find("standalone") != std::string::npos) {
      standalone = true;
    }
  }
  return standalone ? "Healthy (standalone mode)" : "Healthy";
}

void run_doctor(bool comprehensive, std::ostream& out, const DoctorHooks& hooks) {
  // Flushed before the checks run, so the heading is visible while a slow probe is still waiting.
  out << fmt::format("dravoLumen Doctor v{}\n", kVersion) << std::string(30, '=') << "\n" << std::flush;
  const std::vector<DoctorCheck> checks = run_doctor_checks(comprehensive, hooks);
  for (const auto& check : checks) {
    out << fmt::format("{} {}{}\n", check_status_symbol(check.status), check.name,
                       check.detail ? fmt::format(" ({})", *check.detail) : std::string());
  }
  out << fmt::format("\nOverall: {}\n", doctor_verdict(checks));
}

}  // namespace dravolumen::service
