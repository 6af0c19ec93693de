#pragma once

// A base for scripted test adapters that only answer `call`: the other operations of the
// interface do nothing (notify succeeds, health_check says yes).

#include <string>
#include <string_view>

#include "core/clients/adapters/protocol_adapter.hpp"

namespace dravolumen::core::testing {

class CallOnlyAdapter : public ProtocolAdapter {
 public:
  std::string debug_text(bool) const override { return "CallOnlyAdapter"; }
  std::string_view protocol() const override { return "test"; }
  std::expected<void, CoreError> notify(std::string_view, std::string_view) override { return {}; }
  bool health_check() override { return true; }
  std::string endpoint() const override { return "test"; }
};

}  // namespace dravolumen::core::testing
