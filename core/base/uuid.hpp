#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace dravolumen::core {

using Uuid = boost::uuids::uuid;

// The 36-character lower-case hyphenated form, e.g. "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24".
std::string uuid_to_string(const Uuid& uuid);

// Version 7: 48-bit Unix milliseconds, then version and variant bits, the rest from the
// operating system's random source. Ids made later in the same process sort after earlier ones
// only to millisecond resolution.
Uuid generate_uuid_v7();

// Reads a UUID from one of four texts, hexadecimal digits in either case, any version and
// variant bits: 32 digits; the hyphenated 8-4-4-4-12 form (36 characters); that form between
// "{" and "}"; or "urn:uuid:" (lower case) followed by it. The digits spell the 16 bytes in
// order, high half first.
//
// Fails with the description of the first fault met, in this order of checks:
//   "invalid length: found {n}"       the text is empty or longer than 45 bytes, or is made of
//                                     hexadecimal digits only, unframed, but not of 32 (n: bytes)
//   "invalid character: found `{c}` at {i}"
//                                     the first character, inside the braces or after the
//                                     prefix, that is neither a digit nor "-"; i is its 0-based
//                                     offset in the whole text (every byte before it is ASCII,
//                                     so bytes and characters count alike)
//   "invalid group count: expected 5, found {n}"
//                                     the "-" characters cut the text into n != 5 groups
//   "invalid group length in group {g}: expected {e}, found {n}"
//                                     the first of the five groups (from 0) whose length is not
//                                     8, 4, 4, 4, 12 as its place requires
// Braces count as a frame only as the first and the last character together, and the prefix
// only at the start; a lone brace is an invalid character.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace dravolumen::core
