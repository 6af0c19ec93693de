/*
 * Turns discover and register calls into compact-encoded messages, sends them over one client
 * channel and decodes the answers. Each public call runs the same path: encode, the private call,
 * then decode. Decoders read strictly in wire order, from the variant index through the value to a
 * check that no bytes remain, and the first failure ends the decoding. Errors of the channel and
 * of the reader both reach the caller as plain text, but only channel errors touch the lost flag.
 */
#include "rpc/binrpc/discovery_rpc_client.hpp"

#include <fmt/format.h>

#include "core/codec/compact_codec.hpp"

namespace dravolumen::rpc {

namespace {

constexpr std::string_view kTrailingBytesText = "Slice had bytes remaining after deserialization";

// The variant index every answer starts with, checked against the method called.
std::expected<void, std::string> expect_variant(core::CompactReader& reader, DiscoveryRpcMethod method) {
  // Reading the index moves the reader past it, so this must run once, before any of the value. A
  // register answer has to start with 2; a 0 there fails as "unexpected answer variant 0".
  auto index = reader.read_u32();
  if (!index) return std::unexpected(std::move(index.error().message));
  if (*index != static_cast<std::uint32_t>(method)) return std::unexpected(fmt::format("unexpected answer variant {}", *index));
  return {};
}

// Meaningful only after the whole value is read, as any byte not yet consumed counts as left over.
std::expected<void, std::string> expect_end(const core::CompactReader& reader) {
  if (reader.remaining() != 0) return std::unexpected(std::string(kTrailingBytesText));
  return {};
}

// Swaps the reader's structured error for its message, the error type the decoders return.
std::expected<std::string, std::string> read_text(core::CompactReader& reader) {
  auto text = reader.read_text();
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

}  // namespace

core::Bytes encode_discover_message(std::string_view service_name) {
  core::Bytes out;
  core::CompactWriter writer(out);
  writer.write_enum_index(static_cast<std::uint32_t>(DiscoveryRpcMethod::Discover));
  writer.write_text(service_name);
  return out;
}

// The write order is the wire format: moving a line changes what the receiver reads into each
// field.
core::Bytes encode_register_message(const VelkromeRegistration& registration) {
  core::Bytes out;
  core::CompactWriter writer(out);
  writer.write_enum_index(static_cast<std::uint32_t>(DiscoveryRpcMethod::Register));
  writer.write_text(registration.service_id);
  writer.write_text(registration.name);
  writer.write_text(registration.kind);
  writer.write_text(registration.endpoint);
  // The count goes ahead of the pairs: two entries are written as 2, key, value, key, value. The
  // map iterates in key order, so equal registrations give equal bytes.
  writer.write_count(registration.metadata.size());
  for (const auto& [key, value] : registration.metadata) {
    writer.write_text(key);
    writer.write_text(value);
  }
  return out;
}

std::expected<VelkromeRegistrationReply, std::string> decode_register_answer(core::ByteView answer) {
  core::CompactReader reader(answer);
  if (auto variant = expect_variant(reader, DiscoveryRpcMethod::Register); !variant) {
    return std::unexpected(std::move(variant.error()));
  }
  VelkromeRegistrationReply reply;
  auto accepted = reader.read_bool();
  if (!accepted) return std::unexpected(std::move(accepted.error().message));
  // A false flag is still a successful decode; callers must look at accepted as well as at the
  // error.
  reply.accepted = *accepted;
  auto message = read_text(reader);
  if (!message) return std::unexpected(std::move(message.error()));
  reply.message = std::move(*message);
  if (auto end = expect_end(reader); !end) return std::unexpected(std::move(end.error()));
  return reply;
}

std::expected<std::vector<VelkromeServiceInfo>, std::string> decode_discover_answer(core::ByteView answer) {
  core::CompactReader reader(answer);
  if (auto variant = expect_variant(reader, DiscoveryRpcMethod::Discover); !variant) {
    return std::unexpected(std::move(variant.error()));
  }
  // The element reader returns the compact error type, not text, as the list reader expects; the
  // conversion to text happens once, after the list.
  auto list = core::read_compact_list<VelkromeServiceInfo>(
      reader, [](core::CompactReader& r) -> core::CompactResult<VelkromeServiceInfo> {
        VelkromeServiceInfo info;
        // The array's order is the wire order of the four texts, whatever order the struct
        // declares.
        for (std::string* field : {&info.entry_id, &info.service_id, &info.endpoint, &info.info}) {
          auto text = r.read_text();
          if (!text) return std::unexpected(std::move(text.error()));
          *field = std::move(*text);
        }
        // The tag has to be consumed even when the value is absent, or the next element would
        // start on it.
        auto present = r.read_option_tag();
        if (!present) return std::unexpected(std::move(present.error()));
        if (*present) {
          // The layout of a present value is not agreed on; reading on would misread the rest.
          return std::unexpected(core::CompactError{core::CompactErrorKind::InvalidTag,
                                                    "metadata values are not supported"});
        }
        return info;
      });
  if (!list) return std::unexpected(std::move(list.error().message));
  if (auto end = expect_end(reader); !end) return std::unexpected(std::move(end.error()));
  return std::move(*list);
}

std::expected<DiscoveryRpc, std::string> DiscoveryRpc::connect(const TcpAddress& address,
                                                               std::chrono::milliseconds timeout,
                                                               std::shared_ptr<OutboundLoop> loop,
                                                               const core::StopSignal* stop) {
  auto channel = RpcClientChannel::connect(address, timeout, RpcClientChannel::Options{{}, std::move(loop), stop});
  if (!channel) return std::unexpected(std::move(channel.error()));
  return DiscoveryRpc(std::move(*channel));
}

std::expected<core::Bytes, std::string> DiscoveryRpc::call(std::chrono::steady_clock::time_point deadline,
                                                           const core::Bytes& message, bool* lost) {
  auto answer = channel_->call(deadline, RpcCallTrace{}, message);
  if (!answer) {
    // Written only when the channel call fails: true for a dropped or closed channel, false for
    // other failures such as a missed deadline. Success leaves it alone, so callers should
    // initialize it.
    if (lost) *lost = answer.error() == RpcClientError::Disconnected || answer.error() == RpcClientError::AlreadyShutdown;
    return std::unexpected(std::string(rpc_client_error_text(answer.error())));
  }
  return std::move(*answer);
}

std::expected<std::vector<VelkromeServiceInfo>, std::string> DiscoveryRpc::discover(
    std::chrono::steady_clock::time_point deadline, std::string_view service_name, bool* lost) {
  auto answer = call(deadline, encode_discover_message(service_name), lost);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A decoding failure here leaves lost as it was, since the channel did deliver an answer.
  return decode_discover_answer(*answer);
}

std::expected<VelkromeRegistrationReply, std::string> DiscoveryRpc::register_service(
    std::chrono::steady_clock::time_point deadline, const VelkromeRegistration& registration, bool* lost) {
  auto answer = call(deadline, encode_register_message(registration), lost);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_register_answer(*answer);
}

// Closes the channel but keeps the object, so a thread still inside call holds a valid pointer.
void DiscoveryRpc::close() { channel_->close(); }

}  // namespace dravolumen::rpc
