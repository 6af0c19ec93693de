#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Readers of the environment variables that several parts of the service share, so that every
// caller reads a variable, and falls back from it, the same way. None of them fails: each gives
// its fallback for an unset or unusable value.
//
// A variable counts as set only when it exists and its value is valid UTF-8; any other value is
// treated exactly like an unset variable. A set value is taken unchanged (not trimmed, and the
// empty text is a value) unless a reader says otherwise.
//
// Every reader takes the environment as a lookup function, the process environment by default,
// so that callers and tests can read from a table without touching the real environment.
namespace dravolumen::core {

// The value of one variable, or none when it is not set (by the rule above).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. Safe on any number of threads as long as nobody changes the
// environment at the same time.
std::optional<std::string> process_env(std::string_view name);

// The value of "{prefix}_ENDPOINT" if set, else of "{prefix}_ADDRESS" if set, else none.
// Prefixes in use: "DISCOVERY", and for the provenance provider "PROVENANCE_QUERY" then
// "PROVENANCE".
std::optional<std::string> endpoint_from_env(std::string_view prefix, const EnvLookup& env = process_env);

// The provenance provider's address: the first set of PROVENANCE_QUERY_ENDPOINT,
// PROVENANCE_QUERY_ADDRESS, PROVENANCE_ENDPOINT and PROVENANCE_ADDRESS.
std::optional<std::string> provenance_endpoint_from_env(const EnvLookup& env = process_env);

// An unsigned decimal number: one optional leading "+", then only the digits 0-9, at most
// `max`. Empty text, a lone sign, "-", white space or any other character, or a larger value
// give none.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX);

// A period or time-out in whole seconds from `name`. Unset gives `default_secs` silently. A set
// value that is not an unsigned decimal number logs the warning
// "Failed to parse duration (seconds), using default" (fields key = the name, value = the raw
// text) and gives the default. Zero is refused too, with the warning
// "Zero duration is not allowed, using default" and the same fields: a zero period would spin
// its task and a zero time-out would fail every call.
// In use: DRAVOLUMEN_MESH_POLL_INTERVAL_SECS (30), DRAVOLUMEN_HEARTBEAT_INTERVAL_SECS (45).
std::uint64_t duration_secs_from_env(std::string_view name, std::uint64_t default_secs,
                                     const EnvLookup& env = process_env);

// A time-out in milliseconds from `name`. Unset or not an unsigned decimal number gives
// `default_ms` silently; zero logs "Zero duration is not allowed, using default" (fields key and
// value) and gives the default.
std::uint64_t duration_millis_from_env(std::string_view name, std::uint64_t default_ms,
                                       const EnvLookup& env = process_env);

// A limit (a count or a size) from `name`. Unset gives `default_value` silently; a set value
// that is not a positive unsigned decimal number logs the warning "Failed to parse limit,
// using default" (fields key = the name, value = the raw text, bounded) and gives the default.
// In use: DRAVOLUMEN_MAX_STORE_BYTES, DRAVOLUMEN_MAX_SESSION_VERTICES,
// DRAVOLUMEN_DISCOVERY_MAX_CAPABILITIES, DRAVOLUMEN_DISCOVERY_MAX_KEYS, DRAVOLUMEN_REQUEST_BUDGET_BYTES.
std::uint64_t limit_from_env(std::string_view name, std::uint64_t default_value, const EnvLookup& env = process_env);

// Half of the machine's physical memory in bytes (1 GiB when the system does not tell).
std::uint64_t half_physical_memory();

inline constexpr std::uint64_t kDefaultProvenanceTimeoutMs = 5000;

// PROVENANCE_TIMEOUT_MS through duration_millis_from_env, default 5000 ms.
std::uint64_t provenance_timeout_ms_from_env(const EnvLookup& env = process_env);

// The host the TCP servers bind without a host option: DRAVOLUMEN_RPC_HOST if set, else
// DRAVOLUMEN_HOST if set, else "127.0.0.1". The binary RPC on TCP has no authentication, so
// listening on every interface takes an explicit choice of the operator.
std::string rpc_host_from_env(const EnvLookup& env = process_env);

inline constexpr std::string_view kDefaultBindHost = "127.0.0.1";

// The host option when given (unchanged, the empty text included), else rpc_host_from_env.
std::string resolve_bind_host(const std::optional<std::string>& host_option,
                              const EnvLookup& env = process_env);

// A port number 0-65535 from `name`; none when unset or not a valid port. Logs nothing.
// In use: DRAVOLUMEN_RPC_PORT, DRAVOLUMEN_PORT, DRAVOLUMEN_JSONRPC_PORT.
std::optional<std::uint16_t> port_from_env_var(std::string_view name, const EnvLookup& env = process_env);

// False only when DRAVOLUMEN_RPC_ENABLED is set and, in lower case, is exactly "false".
bool rpc_enabled_from_env(const EnvLookup& env = process_env);

// The directory of the sockets and the capability manifest: "$XDG_RUNTIME_DIR/quaddex" when
// XDG_RUNTIME_DIR is set (an empty value gives the relative path "quaddex"), else
// "/run/quaddex".
std::filesystem::path runtime_socket_dir(const EnvLookup& env = process_env);

// The family id: "{prefix}_FAMILY_ID" (the service's upper-case name, "DRAVOLUMEN"), and only
// when that is not set at all, FAMILY_ID. The value is trimmed of Unicode white space at both
// ends; an empty result or exactly "default" gives none. A prefixed variable that is set but
// blank or "default" gives none without looking at FAMILY_ID.
std::optional<std::string> family_id_from_env(std::string_view prefix = "DRAVOLUMEN",
                                              const EnvLookup& env = process_env);

// The variables that carry the family seed, in the order they are read. The server side of the
// handshake reads the first two (kServerFamilySeedVariables) and decodes what it finds; the
// client side reads all three and proves the text as it stands.
inline constexpr std::array<std::string_view, 3> kFamilySeedVariables = {"DRAVOLUMEN_FAMILY_SEED", "FAMILY_SEED",
                                                                         "OSTRUNE_FAMILY_SEED"};
inline constexpr std::span<const std::string_view> kServerFamilySeedVariables{kFamilySeedVariables.data(), 2};

// The one lookup of both sides: the value of the first of `names` that is set, untrimmed; with
// `utf8_only`, a value that is not UTF-8 counts as unset (the next name is read). A value
// that is blank (Unicode white space only) gives none without looking further. A secret:
// callers never log it.
std::optional<std::string> family_seed_value(std::span<const std::string_view> names, bool utf8_only,
                                             const EnvLookup& env = process_env);

// The family seed text the handshake client proves: family_seed_value over every variable of
// kFamilySeedVariables, the first set deciding alone; the whole value, untrimmed (the client
// trims it when it keys its MAC).
std::optional<std::string> read_family_seed_env(const EnvLookup& env = process_env);

// A family id names the sockets it scopes, so it must be a plain file name: ASCII letters,
// digits, '.', '_' and '-' only, not empty and not beginning with '.' (no separator, no "..").
bool family_id_is_valid(std::string_view id);
// "invalid family id: {id} (…the rule above)", the configuration error of an id that is not.
std::string invalid_family_id_text(std::string_view id);

// True when QUADDEX_INSECURE, trimmed of white space at both ends, is exactly "1", "true" or
// "yes" (lower case only).
bool insecure_mode_from_env(const EnvLookup& env = process_env);

// `text` without the Unicode White_Space characters at either end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace dravolumen::core
