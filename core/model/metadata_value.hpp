#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.hpp"

namespace dravolumen::core {

struct MetadataValue;

struct MetadataNull {
  friend bool operator==(const MetadataNull&, const MetadataNull&) = default;
};
using MetadataArray = std::vector<MetadataValue>;
// std::map orders keys by their bytes (std::string compares as unsigned chars), which is the
// order the canonical encoding writes; no sort is needed when encoding.
using MetadataObject = std::map<std::string, MetadataValue>;

// A recursive value. The alternative index is the variant's tag in the numbered forms:
// 0 Null, 1 Bool, 2 Int, 3 Float, 4 String, 5 Bytes, 6 Array, 7 Object.
struct MetadataValue {
  using Variant = std::variant<MetadataNull, bool, std::int64_t, double, std::string, Bytes,
                               MetadataArray, MetadataObject>;
  Variant value;

  MetadataValue() = default;
  MetadataValue(MetadataNull v) : value(v) {}
  MetadataValue(bool v) : value(v) {}
  MetadataValue(std::int64_t v) : value(v) {}
  MetadataValue(double v) : value(v) {}
  MetadataValue(std::string v) : value(std::move(v)) {}
  MetadataValue(const char* v) : value(std::string(v)) {}
  MetadataValue(Bytes v) : value(std::move(v)) {}
  MetadataValue(MetadataArray v) : value(std::move(v)) {}
  MetadataValue(MetadataObject v) : value(std::move(v)) {}

  std::size_t index() const { return value.index(); }

  // Floats compare by bit pattern so that a value equals its own copy even when it is NaN,
  // as identity by content requires.
  friend bool operator==(const MetadataValue& a, const MetadataValue& b);
};

// Views, so that a writer taking a name each value does not measure it each time.
inline constexpr std::string_view kMetadataVariantNames[] = {"Null",   "Bool",  "Int",   "Float",
                                                             "String", "Bytes", "Array", "Object"};

}  // namespace dravolumen::core
