/*
 * Turns environment variables into typed settings. Each reader asks the lookup it was given for a
 * name, parses or trims the text, and gives a fallback when the value is missing or can't be used;
 * some of them log a warning as they do so. The numeric readers share parse_unsigned_decimal, and
 * the family and insecure-mode readers share trim_white_space. Nothing is cached, so a later call
 * sees the environment as it is then.
 */
#include "core/config/env_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/utf8.hpp"

namespace dravolumen::core {
namespace {

// Folds only A-Z of `text`; `lower` must be in lower case already, or a capital in it can't match.
bool is_ascii_lower_equal(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Takes a decoded code point, not a byte: 0xA0 is the no-break space here, but as a byte it is
// also the tail of other characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminating zero, which a string_view doesn't promise, hence the copy.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> endpoint_from_env(std::string_view prefix, const EnvLookup& env) {
  std::string name(prefix);
  name += "_ENDPOINT";
  if (auto value = env(name)) return value;
  // Cuts the name back to the prefix, so that the second suffix replaces the first instead of
  // following it.
  name.resize(prefix.size());
  name += "_ADDRESS";
  return env(name);
}

std::optional<std::string> provenance_endpoint_from_env(const EnvLookup& env) {
  // Both names of the longer prefix are tried before either name of the shorter one, so
  // PROVENANCE_QUERY_ADDRESS wins over PROVENANCE_ENDPOINT.
  if (auto value = endpoint_from_env("PROVENANCE_QUERY", env)) return value;
  return endpoint_from_env("PROVENANCE", env);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit can neither pass `max` nor wrap. With max
    // 65535 and value 6553, a digit 5 passes (65530 / 10 = 6553) and gives 65535, while a digit 6
    // is refused (65529 / 10 = 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t duration_secs_from_env(std::string_view name, std::uint64_t default_secs,
                                     const EnvLookup& env) {
  const std::optional<std::string> raw = env(name);
  if (!raw) return default_secs;
  const std::optional<std::uint64_t> secs = parse_unsigned_decimal(*raw);
  if (!secs) {
    log::kSafeEnv.warn("Failed to parse duration (seconds), using default", {{"key", name}, {"value", *raw}});
    return default_secs;
  }
  if (*secs == 0) {
    log::kSafeEnv.warn("Zero duration is not allowed, using default", {{"key", name}, {"value", *raw}});
    return default_secs;
  }
  return *secs;
}

std::uint64_t duration_millis_from_env(std::string_view name, std::uint64_t default_ms,
                                       const EnvLookup& env) {
  const std::optional<std::string> raw = env(name);
  if (!raw) return default_ms;
  const std::optional<std::uint64_t> millis = parse_unsigned_decimal(*raw);
  if (!millis) return default_ms;
  if (*millis == 0) {
    log::kSafeEnv.warn("Zero duration is not allowed, using default", {{"key", name}, {"value", *raw}});
    return default_ms;
  }
  return *millis;
}

std::uint64_t limit_from_env(std::string_view name, std::uint64_t default_value, const EnvLookup& env) {
  const std::optional<std::string> raw = env(name);
  if (!raw) return default_value;
  const std::optional<std::uint64_t> value = parse_unsigned_decimal(*raw);
  // Zero shares the warning of unreadable text here, whereas duration_secs_from_env words the two
  // cases apart.
  if (!value || *value == 0) {
    log::kSafeEnv.warn("Failed to parse limit, using default", {{"key", name}, {"value", *raw}});
    return default_value;
  }
  return *value;
}

std::uint64_t half_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it can't tell; catching that before the casts keeps it from becoming a
  // huge unsigned number.
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  // Multiplies in 64 bits and halves last: 2,097,152 pages of 4096 bytes are 8 GiB, which gives 4
  // GiB.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

std::uint64_t provenance_timeout_ms_from_env(const EnvLookup& env) {
  return duration_millis_from_env("PROVENANCE_TIMEOUT_MS", kDefaultProvenanceTimeoutMs, env);
}

std::string rpc_host_from_env(const EnvLookup& env) {
  // An empty value is still a set one, so it is returned and DRAVOLUMEN_HOST is not read.
  if (auto host = env("DRAVOLUMEN_RPC_HOST")) return std::move(*host);
  if (auto host = env("DRAVOLUMEN_HOST")) return std::move(*host);
  return std::string(kDefaultBindHost);
}

std::string resolve_bind_host(const std::optional<std::string>& host_option, const EnvLookup& env) {
  if (host_option) return *host_option;
  return rpc_host_from_env(env);
}

std::optional<std::uint16_t> port_from_env_var(std::string_view name, const EnvLookup& env) {
  const std::optional<std::string> raw = env(name);
  if (!raw) return std::nullopt;
  // The UINT16_MAX bound refuses 65536 and above here, so the cast below loses nothing.
  const std::optional<std::uint64_t> port = parse_unsigned_decimal(*raw, UINT16_MAX);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

bool rpc_enabled_from_env(const EnvLookup& env) {
  const std::optional<std::string> raw = env("DRAVOLUMEN_RPC_ENABLED");
  // Only that one word turns it off: unset, empty, "0", "no" or " false" with its blank all leave
  // RPC enabled.
  return !(raw && is_ascii_lower_equal(*raw, "false"));
}

std::filesystem::path runtime_socket_dir(const EnvLookup& env) {
  const std::optional<std::string> dir = env("XDG_RUNTIME_DIR");
  if (!dir) return "/run/quaddex";
  // path::operator/ inserts one separator unless the left side is empty or ends in one.
  return std::filesystem::path(*dir) / "quaddex";
}

std::optional<std::string> family_id_from_env(std::string_view prefix, const EnvLookup& env) {
  std::string name(prefix);
  name += "_FAMILY_ID";
  std::optional<std::string> raw = env(name);
  if (!raw) raw = env("FAMILY_ID");
  if (!raw) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*raw);
  if (trimmed.empty() || trimmed == "default") return std::nullopt;
  // `trimmed` points into `raw`, which ends with this call, so the result must be a copy.
  return std::string(trimmed);
}

std::optional<std::string> family_seed_value(std::span<const std::string_view> names, bool utf8_only,
                                             const EnvLookup& env) {
  for (std::string_view name : names) {
    std::optional<std::string> value = env(name);
    // process_env drops text that isn't UTF-8 by itself, so this check matters for a lookup that
    // lets such values through.
    if (!value || (utf8_only && !is_valid_utf8(std::string_view(*value)))) continue;
    // Returns instead of going on: a blank DRAVOLUMEN_FAMILY_SEED hides a FAMILY_SEED that is set.
    if (trim_white_space(*value).empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_family_seed_env(const EnvLookup& env) {
  return family_seed_value(kFamilySeedVariables, false, env);
}

bool family_id_is_valid(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  // The ranges are spelled out, so the locale has no say and every byte of a non-ASCII character
  // is refused.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string invalid_family_id_text(std::string_view id) {
  // The id is the environment's text, echoed to a terminal: its control characters escaped.
  return fmt::format("invalid family id: {} (only ASCII letters, digits, '.', '_' and '-', not beginning with '.')",
                     log::escape_controls(id));
}

bool insecure_mode_from_env(const EnvLookup& env) {
  const std::optional<std::string> raw = env("QUADDEX_INSECURE");
  if (!raw) return false;
  const std::string_view value = trim_white_space(*raw);
  return value == "1" || value == "true" || value == "yes";
}

// Works on whole code points from both ends and returns a view into `text`, so the caller must
// keep the text alive. No-break space, "x", blank is four bytes: begin moves to 2, end to 3, and
// "x" is left. For text that is all white space, begin reaches the end, the second loop doesn't
// run and the view is empty.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence sequence = decode_utf8(text.substr(begin));
    if (!sequence.valid || !is_white_space(sequence.code_point)) break;
    begin += sequence.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = utf8_sequence_start_before(text, end);
    if (start < begin) break;
    const Utf8Sequence sequence = decode_utf8(text.substr(start, end - start));
    // The decoded character must end exactly at `end`; otherwise the bytes up to it are not one
    // whole character, and trimming stops.
    if (!sequence.valid || sequence.length != end - start || !is_white_space(sequence.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace dravolumen::core
