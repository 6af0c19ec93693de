#include "core/clients/adapter_call.hpp"

#include "core/codec/json.hpp"

namespace dravolumen::core {

std::expected<std::string, CoreError> call_adapter_text(ProtocolAdapter& adapter, std::string_view method,
                                                        const std::string& params) {
  // The adapter interface still takes a value tree: the text the caller wrote is ours and
  // always one JSON object.
  auto tree = json::parse(params);
  if (!tree || !tree->is_object()) {
    return std::unexpected(CoreError{error::Integration{"Failed to serialize args: params are not a JSON object"}});
  }
  auto result = adapter.call(method, tree->as_object());
  if (!result) return std::unexpected(std::move(result.error()));
  return json::serialize(*result);
}

}  // namespace dravolumen::core
