#pragma once

// The server side of the binary RPC framing for fakes, independent of any one interface: it
// reads frames (4-byte big-endian length, then the payload), splits each call envelope into
// its parts and answers with the bytes the script gives.
//
//   call      0; remaining time (seconds varint, nanoseconds varint); trace id (16 bytes);
//             span id varint; sampling varint; call id varint; then the message: the method's
//             variant index (varint) and its arguments
//   cancel    1; trace id, span id, sampling, call id
//   reply     call id varint; 0; then the answer bytes (the method's variant index and the
//             answer value)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::fake_siblings {

struct BinrpcCall {
  std::size_t connection = 0;
  bool cancel = false;  // a cancellation: only call_id is set
  std::uint64_t call_id = 0;
  std::uint64_t remaining_seconds = 0;  // the deadline as sent: time left
  std::uint32_t remaining_nanos = 0;
  std::uint32_t method = 0;  // the variant index of the message
  std::string message;       // the message bytes as sent: variant index, then the arguments
  std::string arguments;     // the bytes after the variant index
};

// What the script does with one call.
struct BinrpcAction {
  enum class Kind {
    Answer,  // reply with `answer`
    Raw,     // send `answer` as a whole frame payload, unchanged (a malformed reply, say)
    Silent,  // never reply; the connection stays open
    Reset,   // reset the connection at once
    Close,   // close the connection orderly at once
  } kind = Kind::Answer;
  std::string answer;

  static BinrpcAction reply(std::string answer) { return {Kind::Answer, std::move(answer)}; }
  static BinrpcAction silent() { return {Kind::Silent, {}}; }
  static BinrpcAction reset() { return {Kind::Reset, {}}; }
  static BinrpcAction close() { return {Kind::Close, {}}; }
};

// Serves the connection until it ends or the script ends it: every call goes to `on_call`,
// every cancellation to `on_cancel` (when set); a payload that is not a call envelope ends the
// connection.
void serve_binrpc(Connection& connection, const std::function<BinrpcAction(const BinrpcCall&)>& on_call,
                  const std::function<void(const BinrpcCall&)>& on_cancel = {});

// The compact forms fakes answer with (see core/codec/compact_codec.hpp for the encoding).
void put_varint(std::string& out, std::uint64_t value);
void put_text(std::string& out, std::string_view text);
void put_bool(std::string& out, bool value);

// Read the compact value at the start of `bytes` and drop it from there; none when it is not
// one.
std::optional<std::uint64_t> take_varint(std::string_view& bytes);
std::optional<std::string> take_text(std::string_view& bytes);

// A frame around `payload`.
std::string binrpc_frame(std::string_view payload);

}  // namespace dravolumen::fake_siblings
