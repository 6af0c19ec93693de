/*
 * Carries JSON-RPC calls to a TCP provider over one shared connection kept in a mutex-guarded
 * slot. A call takes the open connection or makes one, checks its arguments, sends, and turns a
 * channel failure or the provider's error text into an Integration error. A broken connection is
 * taken out of the slot, so the next call reconnects. One-way calls connect and send later on the
 * notification worker, which is why the state sits in a shared block that can outlive the adapter.
 */
#include "rpc/adapters/binary_rpc_adapter.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/adapters/adapter_jsonrpc.hpp"
#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::rpc {
namespace {

core::CoreError binrpc_integration(std::string text) { return core::CoreError{core::error::Integration{std::move(text)}}; }

// Whether `args` is one JSON value; the failure names the reader's fault.
std::expected<void, core::CoreError> binrpc_check_args(std::string_view args) {
  // Just the verdict is used: the parsed value is dropped and the original text is sent, so number
  // forms and key order reach the provider as written.
  auto parsed = core::json::parse(args, core::kAdapterParamsDepth);
  if (!parsed) return std::unexpected(binrpc_integration(fmt::format("Invalid JSON args: {}", parsed.error().text())));
  return {};
}

}  // namespace

BinaryRpcAdapter::BinaryRpcAdapter(std::string endpoint, TcpAddress address, Limits limits,
                                   std::shared_ptr<core::NotificationWorker> notifications,
                                   RpcClientChannel::Options channel)
    : shared_(std::make_shared<Shared>()), notifications_(std::move(notifications)) {
  shared_->channel = std::move(channel);
  shared_->endpoint = std::move(endpoint);
  // The text has to be taken before the address is moved from; later logs and error messages read
  // this copy.
  shared_->address_text = rpc_client_address_text(address);
  shared_->address = std::move(address);
  shared_->limits = limits;
}

// Looks in the slot, connects with no lock held, then looks again. Two callers that both find no
// open connection may both connect: the first to store wins, and the second returns the stored one
// while its own reference is released. A slow connect therefore does not hold up a thread that
// just needs the slot.
std::expected<std::shared_ptr<RpcClientChannel>, core::CoreError> BinaryRpcAdapter::Shared::connection() {
  {
    std::lock_guard lock(slot_mutex);
    if (slot && slot->is_open()) return slot;
  }
  core::log::kAdapters.debug("Establishing binrpc connection", {{"endpoint", address_text}});
  auto made = RpcClientChannel::connect(address, limits.connect_timeout, channel);
  if (!made) {
    return std::unexpected(
        binrpc_integration(fmt::format("Failed to connect to binrpc service at {}: {}", address_text, made.error())));
  }
  std::shared_ptr<RpcClientChannel> fresh = std::move(*made);
  std::shared_ptr<RpcClientChannel> kept;
  std::shared_ptr<RpcClientChannel> replaced;  // closed ones end outside the lock
  {
    std::lock_guard lock(slot_mutex);
    if (slot && slot->is_open()) {
      kept = slot;  // another call stored one meanwhile; the new one is dropped
    } else {
      // The new pointer is copied into the slot because it is still returned below; the old value,
      // null or closed, leaves through the outer variable.
      replaced = std::exchange(slot, fresh);
    }
  }
  if (kept) return kept;
  core::log::kAdapters.info("binrpc connection established", {{"endpoint", address_text}});
  return fresh;
}

void BinaryRpcAdapter::Shared::retire(const std::shared_ptr<RpcClientChannel>& channel) {
  // Declared ahead of the lock so that, if this is the last reference, the channel is destroyed
  // after the mutex is released.
  std::shared_ptr<RpcClientChannel> retired;
  {
    std::lock_guard lock(slot_mutex);
    // By the time a call fails, the slot may hold a newer connection, and comparing pointers keeps
    // it. If two calls fail on one channel, the first empties the slot; should a third call then
    // store a new connection, the second failure changes nothing.
    if (slot == channel) retired = std::move(slot);
  }
}

std::expected<OxaCallOutcome, core::CoreError> BinaryRpcAdapter::Shared::call_on(
    const std::shared_ptr<RpcClientChannel>& channel, std::string_view method, std::string_view args) {
  const OxaTarvelJsonRpcClient client(channel);
  // The deadline starts here, after connecting, so the two limits add up: with the defaults of
  // 5000 ms and 10000 ms, a call that must connect first may take about 15 s.
  auto outcome = client.call(std::chrono::steady_clock::now() + limits.call_deadline, method, args);
  if (!outcome) {
    const RpcClientError failure = outcome.error().channel;
    // An undecodable reply also arrives as Disconnected and so retires the channel. Other failures
    // leave the connection in the slot for later calls.
    if (failure == RpcClientError::Disconnected || failure == RpcClientError::AlreadyShutdown) retire(channel);
    // The stop closes the channel under the call: its caller is told why, not that the
    // connection broke.
    const bool stopped = this->channel.stop != nullptr && this->channel.stop->requested();
    return std::unexpected(binrpc_integration(fmt::format(
        "binrpc call failed: {}", stopped ? core::kServiceStoppingText : rpc_client_error_text(failure))));
  }
  return std::move(*outcome);
}

std::string BinaryRpcAdapter::debug_text(bool alternate) const {
  std::string out;
  core::DebugWriter w(out, alternate);
  w.debug_struct("BinaryRpcAdapter")
      .field("endpoint", [&](core::DebugWriter& d) { d.write_quoted(shared_->endpoint); })
      .field("addr", [&](core::DebugWriter& d) { d.write(shared_->address_text); })
      .field("connection",
             [&](core::DebugWriter& d) {
               // Trying the lock lets debug output go on while another thread holds the slot,
               // printing a marker instead of waiting.
               std::unique_lock lock(shared_->slot_mutex, std::try_to_lock);
               if (!lock.owns_lock()) {
                 d.write("<locked>");
               } else if (!shared_->slot) {
                 d.write("None");
               } else {
                 d.tuple("Some", [](core::DebugWriter& inner) {
                   inner.debug_struct("BinaryRpcConnection")
                       .field("client", [](core::DebugWriter& c) { c.write("OxaTarvelJsonRpcClient"); })
                       .finish();
                 });
               }
             })
      .field("timeout_duration",
             [&](core::DebugWriter& d) {
               const auto ms = shared_->limits.call_deadline.count();
               // Whole seconds print as seconds: 10000 gives "10s", while 1500 gives "1500ms".
               d.write(ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms));
             })
      .finish();
  return out;
}

std::expected<std::string, core::CoreError> BinaryRpcAdapter::call(std::string_view method, std::string_view args) {
  // With bad JSON and an unreachable provider, this order makes the caller see the connection
  // error; notify checks the JSON first.
  auto channel = shared_->connection();
  if (!channel) return std::unexpected(std::move(channel.error()));
  if (auto checked = binrpc_check_args(args); !checked) return std::unexpected(std::move(checked.error()));
  if (core::log::enabled(core::log::Level::Debug)) {
    core::log::kAdapters.debug("Calling binrpc method", {{"method", method}, {"endpoint", shared_->address_text}});
  }
  auto outcome = shared_->call_on(*channel, method, args);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The exchange itself succeeded, but a provider's error text is still a failure to the caller.
  // Once that alternative has returned, the std::get below cannot throw.
  if (auto* failure = std::get_if<oxa_call::Error>(&*outcome)) {
    return std::unexpected(binrpc_integration(fmt::format("Remote error: {}", failure->text)));
  }
  return std::move(std::get<oxa_call::Result>(*outcome).json);
}

std::expected<void, core::CoreError> BinaryRpcAdapter::notify(std::string_view method, std::string_view args) {
  if (auto checked = binrpc_check_args(args); !checked) return std::unexpected(std::move(checked.error()));
  core::log::kAdapters.debug("Calling binrpc method (oneway)", {{"method", method}, {"endpoint", shared_->address_text}});
  // The provider's own answer, a result or an error text, is dropped unlogged.
  notifications_->post_logged(
      std::string(method),
      [shared = shared_, method = std::string(method), args = std::string(args)]() -> std::expected<void, core::CoreError> {
        // The connection is looked up when the task runs, not when it is queued, so any connecting
        // is done then and does not delay the caller of notify.
        auto channel = shared->connection();
        if (!channel) return std::unexpected(std::move(channel.error()));
        auto done = shared->call_on(*channel, method, args);
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
      },
      core::log::Level::Debug, "One-way binrpc call failed (fire-and-forget)");
  return {};
}

bool BinaryRpcAdapter::health_check() {
  // A connection made here stays in the slot for the next call, so the check may take up to the
  // connect timeout when none is open.
  auto channel = shared_->connection();
  if (!channel) {
    core::log::kAdapters.warn("binrpc adapter connection failed",
                    {{"endpoint", shared_->address_text}, {"error", channel.error().message()}});
    return false;
  }
  core::log::kAdapters.debug("binrpc adapter connection healthy", {{"endpoint", shared_->address_text}});
  return true;
}

}  // namespace dravolumen::rpc
