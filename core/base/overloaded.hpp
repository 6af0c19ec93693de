#pragma once

namespace dravolumen::core {

// A visitor assembled from lambdas, one per alternative of a std::variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace dravolumen::core
