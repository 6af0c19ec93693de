#include "core/base/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "core/base/hex.hpp"
#include "core/base/utf8.hpp"

namespace dravolumen::core {
namespace {

// The hyphenated form, the one this service writes and almost every caller sends: its five
// groups of digits put side by side and read as 32 digits at once; false for anything else,
// which the checks of parse_uuid then name.
bool parse_hyphenated_uuid(std::string_view text, Uuid& uuid) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  char digits[32];
  std::memcpy(digits, text.data(), 8);
  std::memcpy(digits + 8, text.data() + 9, 4);
  std::memcpy(digits + 12, text.data() + 14, 4);
  std::memcpy(digits + 16, text.data() + 19, 4);
  std::memcpy(digits + 20, text.data() + 24, 12);
  return from_hex_into(std::string_view(digits, sizeof digits), std::span<std::uint8_t>(uuid.data, 16));
}

// The character that starts at byte `at`, for a message: its whole UTF-8 sequence, or U+FFFD
// when the bytes there are no well-formed sequence (the text is not known to be UTF-8).
std::string_view character_at(std::string_view text, std::size_t at) {
  const Utf8Sequence sequence = decode_utf8(text.substr(at));
  return sequence.valid ? text.substr(at, sequence.length) : kReplacementCharacterUtf8;
}

}  // namespace

std::string uuid_to_string(const Uuid& uuid) { return boost::uuids::to_string(uuid); }

// Boost.UUID's string_generator accepts these forms too, but it throws one bare exception for
// every fault, and readers of slice ids must say which fault they met; hence this parser.
std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  constexpr std::string_view kPrefix = "urn:uuid:";
  constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

  if (Uuid uuid{}; parse_hyphenated_uuid(text, uuid)) return uuid;
  if (text.empty() || text.size() > kPrefix.size() + 36) {
    return std::unexpected(fmt::format("invalid length: found {}", text.size()));
  }
  std::string_view body = text;
  std::size_t offset = 0;  // of `body` in `text`, for character positions
  bool framed = true;
  if (body.starts_with(kPrefix)) {
    body.remove_prefix(kPrefix.size());
    offset = kPrefix.size();
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  } else {
    framed = false;
  }

  std::array<std::size_t, 5> lengths{};
  std::size_t groups = 1;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      ++groups;
    } else if (hex_digit_value(body[i]) < 0) {
      return std::unexpected(fmt::format("invalid character: found `{}` at {}",
                                         character_at(text, offset + i), offset + i));
    } else if (groups <= lengths.size()) {
      ++lengths[groups - 1];
    }
  }
  if (groups == 1 && !framed) {
    if (body.size() != 32) {
      return std::unexpected(fmt::format("invalid length: found {}", text.size()));
    }
  } else {
    if (groups != kGroupLengths.size()) {
      return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
    }
    for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
      if (lengths[g] != kGroupLengths[g]) {
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                           g, kGroupLengths[g], lengths[g]));
      }
    }
  }

  // Exactly 32 digits remain once the hyphens are passed over.
  Uuid uuid{};
  std::size_t nibble = 0;
  for (const char c : body) {
    if (c == '-') continue;
    const int digit = hex_digit_value(c);
    std::uint8_t& byte = uuid.data[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? digit << 4 : byte | digit);
    ++nibble;
  }
  return uuid;
}

Uuid generate_uuid_v7() {
  Uuid uuid{};
  // getrandom blocks only before the kernel's pool is first seeded, which a running
  // service is long past; a short read is retried.
  std::size_t filled = 0;
  while (filled < 10) {
    const ssize_t n = getrandom(uuid.data + 6 + filled, 10 - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  for (int i = 0; i < 6; ++i) {
    uuid.data[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  }
  uuid.data[6] = static_cast<std::uint8_t>(0x70 | (uuid.data[6] & 0x0f));
  uuid.data[8] = static_cast<std::uint8_t>(0x80 | (uuid.data[8] & 0x3f));
  return uuid;
}

}  // namespace dravolumen::core
