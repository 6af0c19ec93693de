#pragma once

// The adapter for a provider on TCP: each call is one `call` of the providers' binary RPC
// service (oxa_tarvel_json_rpc.hpp) over one connection the adapter makes on first use and
// shares between all its calls.
//
// Connection reuse: a call that finds the connection closed replaces it before sending, so a
// restarted provider is reached again; calls in flight when it breaks fail at once and are
// never retried (nothing is signed or committed twice). A reply that does not decode as the
// call's response retires the connection as well. The lock guards only the slot: no lock is
// held while connecting or calling, and a connection is emptied from the slot only while the
// slot still holds it.
//
// Limits: connecting within `connect_timeout` (5 s); each call within `call_deadline` (10 s),
// after which it fails and a Cancel is sent.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/clients/adapters/notification_worker.hpp"
#include "core/clients/adapters/protocol_adapter.hpp"
#include "rpc/adapters/oxa_tarvel_json_rpc.hpp"

namespace dravolumen::rpc {

class BinaryRpcAdapter final : public core::ProtocolAdapter {
 public:
  struct Limits {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds call_deadline{10000};
  };

  // `endpoint`: the "host:port" text the adapter was made for; `address`: where it connects;
  // `channel`: the loop its connection runs on and the stop that ends its connect (its limits
  // are the channel's own).
  BinaryRpcAdapter(std::string endpoint, TcpAddress address, Limits limits,
                   std::shared_ptr<core::NotificationWorker> notifications, RpcClientChannel::Options channel = {});

  std::string debug_text(bool alternate = false) const override;
  std::string_view protocol() const override { return "binrpc"; }
  // Integration failures: "Failed to connect to binrpc service at {addr}: {error}"; "Invalid
  // JSON args: {error}" (after connecting; `args` is otherwise sent unchanged); "binrpc call
  // failed: {channel's text}"; "Remote error: {provider's text}".
  std::expected<std::string, core::CoreError> call(std::string_view method, std::string_view args) override;
  // "Invalid JSON args: {error}" at once, before any I/O; otherwise queued and returned: the
  // call runs on the notification worker, its answer dropped, a failure logged DEBUG "One-way
  // binrpc call failed (fire-and-forget)" (also for a full queue, "notification queue full").
  std::expected<void, core::CoreError> notify(std::string_view method, std::string_view args) override;
  // Yes for an open connection or a new one made now; sends nothing.
  bool health_check() override;
  std::string endpoint() const override { return shared_->endpoint; }

 private:
  struct Shared {
    std::string endpoint;
    TcpAddress address;
    std::string address_text;
    Limits limits;
    RpcClientChannel::Options channel;
    std::mutex slot_mutex;
    std::shared_ptr<RpcClientChannel> slot;

    // The open connection, made now when there is none.
    std::expected<std::shared_ptr<RpcClientChannel>, core::CoreError> connection();
    // Empties the slot if it still holds `channel`.
    void retire(const std::shared_ptr<RpcClientChannel>& channel);
    // One call on the open connection: the provider's answer, or the channel's failure
    // ("binrpc call failed: {}"), which retires a broken connection.
    std::expected<OxaCallOutcome, core::CoreError> call_on(const std::shared_ptr<RpcClientChannel>& channel,
                                                        std::string_view method, std::string_view args);
  };

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<core::NotificationWorker> notifications_;
};

}  // namespace dravolumen::rpc
