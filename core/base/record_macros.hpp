#pragma once

#include <string_view>
#include <tuple>

#include "core/base/reflect.hpp"

// Declares a record of the data model with up to three fields: a struct named `Type` that
// names itself (kName = "Type") and lists its fields (fields(), in declaration order, each
// named after its member) as reflect.hpp describes, with value-initialised members and
// member-wise equality. Records with more fields, an unnamed value or a name of their own are
// written out by hand in the same shape.
#define DRAVOLUMEN_RECORD_UNIT(Type)                                  \
  struct Type {                                                       \
    static constexpr std::string_view kName = #Type;                  \
    static constexpr auto fields() { return std::tuple<>{}; }         \
    friend bool operator==(const Type&, const Type&) = default;       \
  }

#define DRAVOLUMEN_RECORD_1(Type, T1, f1)                                                    \
  struct Type {                                                                             \
    static constexpr std::string_view kName = #Type;                                        \
    T1 f1{};                                                                                \
    static constexpr auto fields() {                                                        \
      return std::tuple{::dravolumen::core::reflect::field(#f1, &Type::f1)};                \
    }                                                                                       \
    friend bool operator==(const Type&, const Type&) = default;                             \
  }

#define DRAVOLUMEN_RECORD_2(Type, T1, f1, T2, f2)                                            \
  struct Type {                                                                             \
    static constexpr std::string_view kName = #Type;                                        \
    T1 f1{};                                                                                \
    T2 f2{};                                                                                \
    static constexpr auto fields() {                                                        \
      return std::tuple{::dravolumen::core::reflect::field(#f1, &Type::f1),                 \
                        ::dravolumen::core::reflect::field(#f2, &Type::f2)};                \
    }                                                                                       \
    friend bool operator==(const Type&, const Type&) = default;                             \
  }

#define DRAVOLUMEN_RECORD_3(Type, T1, f1, T2, f2, T3, f3)                                    \
  struct Type {                                                                             \
    static constexpr std::string_view kName = #Type;                                        \
    T1 f1{};                                                                                \
    T2 f2{};                                                                                \
    T3 f3{};                                                                                \
    static constexpr auto fields() {                                                        \
      return std::tuple{::dravolumen::core::reflect::field(#f1, &Type::f1),                 \
                        ::dravolumen::core::reflect::field(#f2, &Type::f2),                 \
                        ::dravolumen::core::reflect::field(#f3, &Type::f3)};                \
    }                                                                                       \
    friend bool operator==(const Type&, const Type&) = default;                             \
  }
