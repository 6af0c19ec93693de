/*
 * Takes the family seed text from the environment and settles which bytes it stands for, trying
 * hex digits first, then base64, then the text as it is.
 */
#include "rpc/handshake/family_seed.hpp"

#include <algorithm>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/utf8.hpp"

namespace dravolumen::rpc {
namespace {

// Both letter cases pass. A text of 31 digits is too short and one of 33 is odd, so both go on to
// the base64 test.
bool family_seed_is_hex_text(std::string_view text) {
  if (text.size() < 32 || text.size() % 2 != 0) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

FamilySeed family_seed_text_bytes(std::string_view text) {
  return std::make_shared<const core::Bytes>(text.begin(), text.end());
}

}  // namespace

std::optional<LoadedFamilySeed> load_family_seed(const core::EnvLookup& env) {
  const std::optional<std::string> value = core::family_seed_value(core::kServerFamilySeedVariables, true, env);
  if (!value) return std::nullopt;
  const std::string_view text = core::trim_white_space(*value);
  // Comes before base64 because hex digits are base64 letters too: 32 of them, a multiple of four,
  // would also decode, to 24 quite different bytes.
  if (family_seed_is_hex_text(text)) {
    core::log::kZelqServer.debug("FAMILY_SEED: using as raw UTF-8 bytes (hex-encoded seed)");
    return LoadedFamilySeed{family_seed_text_bytes(text), FamilySeedForm::HexText};
  }
  if (auto decoded = core::decode_base64(text)) {
    core::log::kZelqServer.debug(fmt::format("FAMILY_SEED: decoded from base64 ({} bytes)", decoded->size()));
    return LoadedFamilySeed{std::make_shared<const core::Bytes>(std::move(*decoded)), FamilySeedForm::Base64};
  }
  core::log::kZelqServer.debug("FAMILY_SEED: using as raw UTF-8 bytes (plain string)");
  return LoadedFamilySeed{family_seed_text_bytes(text), FamilySeedForm::PlainText};
}

}  // namespace dravolumen::rpc
