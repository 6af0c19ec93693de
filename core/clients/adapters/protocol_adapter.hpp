#pragma once

// An outbound JSON-RPC connection to one provider (a signing or permanent-storage service),
// whatever carries it: HTTP on a Unix socket, one line after the family handshake, or the
// binary RPC protocol on TCP. The engine's clients hold one per provider they use and reach it
// through call_adapter_typed.
//
// Blocking and thread-safe: any number of operations may run on one adapter at once from any
// thread, and each bounds its own waits (the limits are each implementation's). Nothing here
// may run on an I/O thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clients/transport/transport_endpoint.hpp"
#include "core/model/core_error.hpp"

namespace dravolumen::core {

class ProtocolAdapter {
 public:
  virtual ~ProtocolAdapter() = default;

  // The adapter's type and settings: `Name { field: value, .. }`, or spread one field a line
  // when `alternate`.
  virtual std::string debug_text(bool alternate = false) const = 0;
  // A constant naming the protocol: "unix", "zelq-unix", "binrpc".
  virtual std::string_view protocol() const = 0;
  // The provider's result of `method` called with the params text `args`, as JSON text; or the
  // failure (Integration or Ipc).
  virtual std::expected<std::string, CoreError> call(std::string_view method, std::string_view args) = 0;
  // `method` as a notification (no answer awaited by the caller). Fails only where no I/O is
  // needed to know (the params cannot be sent); delivery failures are logged, never returned.
  virtual std::expected<void, CoreError> notify(std::string_view method, std::string_view args) = 0;
  // Whether the provider is reachable now; never fails, never throws.
  virtual bool health_check() = 0;
  // Where the adapter points, as text (a socket path, "host:port").
  virtual std::string endpoint() const = 0;
};

// Builds the adapter for an endpoint. The transports plug in here from above the engine
// (the binary RPC client lives in rpc/); without one, no provider can be reached.
using AdapterFactory =
    std::function<std::expected<std::shared_ptr<ProtocolAdapter>, CoreError>(const TransportEndpoint&)>;

// A mesh relay endpoint is refused with "Mesh relay transport not yet implemented (peer: {},
// cap: {}). Direct transport required." whatever the factory; otherwise the factory's answer;
// without a factory, Integration "No transport adapter available for {endpoint}".
std::expected<std::shared_ptr<ProtocolAdapter>, CoreError> create_adapter(const AdapterFactory& factory,
                                                                           const TransportEndpoint& endpoint);

}  // namespace dravolumen::core
