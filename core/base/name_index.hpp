#pragma once

// An open-addressed index over a fixed list of names, built at compile time: a name is found
// in one probe or two and one full comparison, where a pass over the list compared each name
// in turn. Method names and the names of a variant's alternatives are looked up this way on
// every request. A collision costs one more probe, never a wrong match.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dravolumen::core {

template <std::size_t N>
class NameIndex {
  static_assert(N < 0xffff, "slots hold a position plus one in 16 bits");

 public:
  constexpr explicit NameIndex(std::span<const std::string_view, N> names) {
    for (std::size_t i = 0; i < N; ++i) {
      names_[i] = names[i];
      std::size_t at = slot_of(names[i]);
      while (slots_[at] != 0) at = (at + 1) & (kSlots - 1);
      slots_[at] = static_cast<std::uint16_t>(i + 1);
    }
  }

  // The position of `name` in the list, or none.
  constexpr std::optional<std::size_t> find(std::string_view name) const noexcept {
    for (std::size_t at = slot_of(name); slots_[at] != 0; at = (at + 1) & (kSlots - 1)) {
      const std::size_t position = slots_[at] - 1u;
      if (names_[position] == name) return position;
    }
    return std::nullopt;
  }

 private:
  // A power of two, at least four times the names: probes stay short.
  static constexpr std::size_t kSlots = [] {
    std::size_t slots = 8;
    while (slots < 4 * N) slots *= 2;
    return slots;
  }();

  // The length and a few bytes spread over the name: names that share a long prefix, such as
  // "dag.session.create" and "dag.session.list", still fall apart.
  static constexpr std::size_t slot_of(std::string_view name) noexcept {
    if (name.empty()) return 0;
    const auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i])); };
    const std::size_t n = name.size();
    return (n * 131 + at(n - 1) * 31 + at(n / 2) * 7 + at(n >= 2 ? n - 2 : 0) * 17 + at(n > 4 ? 4 : 0)) &
           (kSlots - 1);
  }

  std::array<std::string_view, N> names_{};
  std::array<std::uint16_t, kSlots> slots_{};  // a position plus one; 0 when empty
};

}  // namespace dravolumen::core
