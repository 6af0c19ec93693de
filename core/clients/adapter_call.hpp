#pragma once

// Typed calls on a provider's ProtocolAdapter: the params go out as the JSON text the caller
// wrote (so records keep their declaration order), the result text comes back to the caller's
// reader. Nothing is retried or logged here; the adapter bounds the call.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/clients/adapters/protocol_adapter.hpp"
#include "core/model/core_error.hpp"

namespace dravolumen::core {

// `method` with the params text; the provider's result as compact JSON text, or the
// adapter's error unchanged.
std::expected<std::string, CoreError> call_adapter_text(ProtocolAdapter& adapter, std::string_view method,
                                                        const std::string& params);

// As call_adapter_text, the result read by `read(text)` -> std::expected<T, E> with E::text();
// a reading failure is Integration "Failed to deserialize response: {E::text()}".
template <class Read>
auto call_adapter_typed(ProtocolAdapter& adapter, std::string_view method, const std::string& params, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read&, std::string_view>::value_type, CoreError> {
  auto text = call_adapter_text(adapter, method, params);
  if (!text) return std::unexpected(std::move(text.error()));
  auto result = read(std::string_view(*text));
  if (!result) {
    return std::unexpected(
        CoreError{error::Integration{fmt::format("Failed to deserialize response: {}", result.error().text())}});
  }
  return std::move(*result);
}

}  // namespace dravolumen::core
