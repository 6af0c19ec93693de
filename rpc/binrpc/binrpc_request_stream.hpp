#pragma once

// The server side of one binary RPC connection's inbound frames, without sockets: each frame
// payload is decoded as a client message and applied to the connection's in-flight table.
//   Request   admitted with its deadline and handed out for execution; a duplicate id of a
//             request still in flight is dropped (no response, the first one unaffected)
//   Cancel    abandons the named request; nothing is sent back either way
//   failure   a payload that does not decode, or a framing or read failure of the
//             connection, ends the stream: "Requests stream errored out: {}" is logged at
//             WARN with the error's text, nothing is sent back for the faulty frame, and no
//             further frame is taken.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "rpc/binrpc/binrpc_inflight.hpp"
#include "rpc/binrpc/binrpc_request.hpp"

namespace dravolumen::rpc {

// A request admitted for execution.
struct AcceptedRequest {
  std::uint64_t id = 0;
  RequestContext context;
  DravoLumenRpcRequest request;
};

class RequestStream {
 public:
  // The request to run next, nothing for a frame that yields none (a cancellation, a
  // duplicate), or the error text that ended the stream. After an error every further frame is
  // refused with the same text without being read.
  std::expected<std::optional<AcceptedRequest>, std::string> on_frame(core::ByteView payload,
                                                                      RpcClock::time_point now);

  // A framing or read failure of the connection (e.g. "frame size too big"): logged as above,
  // and the stream ends. Returns the text.
  std::string fail(std::string_view error);

  bool ended() const { return failure_.has_value(); }

  InFlightRequests& in_flight() { return in_flight_; }

 private:
  InFlightRequests in_flight_;
  std::optional<std::string> failure_;
};

}  // namespace dravolumen::rpc
