#pragma once

// The family seed: the key material a client proves knowledge of in the family handshake. Read
// once when the Unix JSON-RPC server starts and shared, unchanged, by all its connections. Its
// bytes are a secret: nothing logs or shows them, only their count.

#include <memory>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/config/env_config.hpp"

namespace dravolumen::rpc {

using FamilySeed = std::shared_ptr<const core::Bytes>;

// How the seed text was read, for the DEBUG line (and for tests).
enum class FamilySeedForm : std::uint8_t { HexText, Base64, PlainText };

struct LoadedFamilySeed {
  FamilySeed bytes;
  FamilySeedForm form = FamilySeedForm::PlainText;
};

// The seed from DRAVOLUMEN_FAMILY_SEED, or, only when that is unset or not UTF-8, FAMILY_SEED
// (core::family_seed_value over kServerFamilySeedVariables); a blank one gives none, any other
// is trimmed of Unicode white space. Then, in this order:
//   - 32 or more ASCII hex digits, even in number: the text's own bytes (not decoded);
//   - canonical padded standard base64: the decoded bytes;
//   - anything else: the text's own bytes.
// Logs the form at DEBUG ("FAMILY_SEED: using as raw UTF-8 bytes (hex-encoded seed)",
// "FAMILY_SEED: decoded from base64 ({n} bytes)", "FAMILY_SEED: using as raw UTF-8 bytes
// (plain string)").
std::optional<LoadedFamilySeed> load_family_seed(const core::EnvLookup& env = core::process_env);

}  // namespace dravolumen::rpc
