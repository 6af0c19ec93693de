/*
 * Decodes each inbound payload and applies it to the in-flight table, handing back only newly
 * admitted requests. The first failure, from decoding or reported through `fail`, is stored and
 * answers every later frame.
 */
#include "rpc/binrpc/binrpc_request_stream.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/binrpc/binrpc_request_codec.hpp"

namespace dravolumen::rpc {

std::expected<std::optional<AcceptedRequest>, std::string> RequestStream::on_frame(core::ByteView payload,
                                                                                   RpcClock::time_point now) {
  if (failure_) return std::unexpected(*failure_);
  auto message = decode_client_message(payload, now);
  if (!message) return std::unexpected(fail(message.error().message));
  if (auto* cancel = std::get_if<client_message::Cancel>(&*message)) {
    in_flight_.cancel(cancel->request_id);
    return std::nullopt;
  }
  auto& request = std::get<client_message::Request>(*message);
  // Admission comes before the hand-out, so a later Cancel or repeated id finds the entry in the
  // table.
  if (in_flight_.admit(request.id, request.context.deadline) == InFlightRequests::Admission::Duplicate) {
    return std::nullopt;
  }
  return AcceptedRequest{request.id, request.context, std::move(request.message)};
}

std::string RequestStream::fail(std::string_view error) {
  // Only the first error is logged and kept; later calls return that earlier text, whatever they
  // pass.
  if (!failure_) {
    core::log::kBinRpcServer.warn(fmt::format("Requests stream errored out: {}", error));
    failure_ = std::string(error);
  }
  return *failure_;
}

}  // namespace dravolumen::rpc
