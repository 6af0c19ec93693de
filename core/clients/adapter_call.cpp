/*
 * A non-template forwarder to the adapter's virtual call, used by call_adapter_typed before it
 * reads the text.
 */
#include "core/clients/adapter_call.hpp"

namespace dravolumen::core {

std::expected<std::string, CoreError> call_adapter_text(ProtocolAdapter& adapter, std::string_view method,
                                                        const std::string& params) {
  return adapter.call(method, params);
}

}  // namespace dravolumen::core
