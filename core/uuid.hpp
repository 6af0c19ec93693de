#pragma once

#include <string>

#include <boost/uuid/uuid.hpp>

namespace dravolumen::core {

using Uuid = boost::uuids::uuid;

// The 36-character lower-case hyphenated form, e.g. "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24".
std::string uuid_to_string(const Uuid& uuid);

// Version 7: 48-bit Unix milliseconds, then version and variant bits, the rest from the
// operating system's random source. Ids made later in the same process sort after earlier ones
// only to millisecond resolution.
Uuid generate_uuid_v7();

}  // namespace dravolumen::core
