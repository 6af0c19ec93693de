#pragma once

// The discovery service's binary RPC interface, as this service calls it: a client stub over
// RpcClientChannel (the framing, envelopes and deadlines of our own protocol), with the
// interface's records in the compact encoding.
//
//   message   the method's variant index (varint), then its argument
//   answer    the same variant index, then the answer value; nothing may follow it
//
//   0 discover     text (a service name)          list of VelkromeServiceInfo
//   1 discover_all -                              list of VelkromeServiceInfo   (not called)
//   2 register     VelkromeRegistration           VelkromeRegistrationReply
//   3 unregister   text (a service id)            bool, text                    (not called)
//   4 health       -                              text, text, u64, u64          (not called)
//   5 version      -                              text, text, list of text      (not called)
//
// Thread-safe as the channel is: calls from several threads share the connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.hpp"
#include "rpc/binrpc/rpc_client_channel.hpp"

namespace dravolumen::rpc {

enum class DiscoveryRpcMethod : std::uint32_t { Discover = 0, DiscoverAll, Register, Unregister, Health, Version };

// The argument of register, fields in wire order.
struct VelkromeRegistration {
  std::string service_id;
  std::string name;
  std::string kind;
  std::string endpoint;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const VelkromeRegistration&, const VelkromeRegistration&) = default;
};

// The answer of register: a flag byte that must be 0 or 1, then a text.
struct VelkromeRegistrationReply {
  bool accepted = false;
  std::string message;
  friend bool operator==(const VelkromeRegistrationReply&, const VelkromeRegistrationReply&) = default;
};

// One element of a discover answer: four texts, then an optional JSON value of which only the
// absent form (tag 0) is read; a present one fails the whole answer.
struct VelkromeServiceInfo {
  std::string entry_id;
  std::string service_id;
  std::string endpoint;
  std::string info;
  friend bool operator==(const VelkromeServiceInfo&, const VelkromeServiceInfo&) = default;
};

// The message bytes of the two calls made.
core::Bytes encode_discover_message(std::string_view service_name);
core::Bytes encode_register_message(const VelkromeRegistration& registration);

// Answers, read whole. Failures: "unexpected answer variant {index}" for another method's
// index, the compact reader's texts ("invalid u8 while decoding bool, expected 0 or 1, found
// 2", "io error: unexpected end of file", …), "metadata values are not supported" for a present
// metadata value, and "Slice had bytes remaining after deserialization" for bytes left over.
std::expected<VelkromeRegistrationReply, std::string> decode_register_answer(core::ByteView answer);
std::expected<std::vector<VelkromeServiceInfo>, std::string> decode_discover_answer(core::ByteView answer);

class DiscoveryRpc {
 public:
  explicit DiscoveryRpc(std::unique_ptr<RpcClientChannel> channel) : channel_(std::move(channel)) {}

  // Connects within `timeout` on `loop` (none: a loop of its own), ended early by `stop`; fails
  // with the OS error's text.
  static std::expected<DiscoveryRpc, std::string> connect(const TcpAddress& address, std::chrono::milliseconds timeout,
                                                          std::shared_ptr<OutboundLoop> loop = nullptr,
                                                          const core::StopSignal* stop = nullptr);

  // One call each, answered by `deadline`. Failures: the channel's texts ("the request
  // exceeded its deadline", "the channel was disconnected due to a critical error", …) or the
  // answer reader's; `lost` (when given) is set when the connection is gone after the call.
  std::expected<std::vector<VelkromeServiceInfo>, std::string> discover(std::chrono::steady_clock::time_point deadline,
                                                                        std::string_view service_name,
                                                                        bool* lost = nullptr);
  std::expected<VelkromeRegistrationReply, std::string> register_service(
      std::chrono::steady_clock::time_point deadline, const VelkromeRegistration& registration, bool* lost = nullptr);

  // Closes the connection at once; calls in flight fail. Safe while another thread calls.
  void close();

 private:
  std::expected<core::Bytes, std::string> call(std::chrono::steady_clock::time_point deadline,
                                               const core::Bytes& message, bool* lost);

  std::unique_ptr<RpcClientChannel> channel_;
};

}  // namespace dravolumen::rpc
