/*
 * Plays the serving side of a length-framed binary call protocol and supplies the helpers that
 * build and read its payloads. serve_binrpc reads a frame, has parse_envelope turn it into a call
 * or a cancellation, asks a callback what to do with a call and carries out the returned action.
 * It goes on until the connection ends, an action ends it or a payload cannot be parsed. No state
 * is shared between connections here: the put helpers append to the caller's string, and the take
 * helpers advance the caller's view.
 */
#include "blackbox/fake_siblings/fake_binrpc.hpp"

#include "core/base/bytes.hpp"
#include "core/codec/compact_codec.hpp"

namespace dravolumen::fake_siblings {

namespace {

// The view borrows the caller's bytes, so they must outlive the reader built on it.
core::ByteView view_of(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::string text_of(core::ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// One payload as a call or a cancellation; none when it is neither.
std::optional<BinrpcCall> parse_envelope(std::string_view payload, std::size_t connection) {
  core::CompactReader reader(view_of(payload));
  BinrpcCall call;
  call.connection = connection;
  auto kind = reader.read_varint();
  if (!kind || *kind > 1) return std::nullopt;
  call.cancel = *kind == 1;
  if (!call.cancel) {
    auto remaining = reader.read_duration();
    if (!remaining) return std::nullopt;
    call.remaining_seconds = remaining->seconds;
    call.remaining_nanos = remaining->nanoseconds;
  }
  // Calls and cancellations both carry 16 bytes and two varints here; they are read past, unused,
  // to reach the call id.
  if (!reader.take(16) || !reader.read_varint() || !reader.read_varint()) return std::nullopt;
  auto id = reader.read_varint();
  if (!id) return std::nullopt;
  call.call_id = *id;
  if (call.cancel) return call;
  // Taken before the method is read, so message still begins with the method index, while
  // arguments starts behind it.
  call.message = text_of(reader.rest());
  auto method = reader.read_u32();
  if (!method) return std::nullopt;
  call.method = *method;
  call.arguments = text_of(reader.rest());
  return call;
}

}  // namespace

void put_varint(std::string& out, std::uint64_t value) {
  core::Bytes bytes;
  core::CompactWriter(bytes).write_varint(value);
  out += text_of(bytes);
}

void put_text(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out += text;
}

void put_bool(std::string& out, bool value) { out.push_back(value ? '\1' : '\0'); }

// The view moves on after a successful read; a failed one leaves it where it was.
std::optional<std::uint64_t> take_varint(std::string_view& bytes) {
  core::CompactReader reader(view_of(bytes));
  auto value = reader.read_varint();
  if (!value) return std::nullopt;
  bytes.remove_prefix(reader.position());
  return *value;
}

std::optional<std::string> take_text(std::string_view& bytes) {
  core::CompactReader reader(view_of(bytes));
  auto text = reader.read_text();
  if (!text) return std::nullopt;
  bytes.remove_prefix(reader.position());
  return std::move(*text);
}

std::string binrpc_frame(std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  // Big-endian: a payload of 300 bytes gets the header 0, 0, 1, 44, which serve_binrpc reads back
  // as 256 + 44.
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  out += payload;
  return out;
}

void serve_binrpc(Connection& connection, const std::function<BinrpcAction(const BinrpcCall&)>& on_call,
                  const std::function<void(const BinrpcCall&)>& on_cancel) {
  for (;;) {
    const auto header = connection.read_exact(4);
    if (!header) return;
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    const std::size_t size = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    const auto payload = connection.read_exact(size);
    if (!payload) return;
    const auto call = parse_envelope(*payload, connection.index());
    if (!call) return;
    if (call->cancel) {
      // A cancellation gets no reply, and without a handler it is passed over.
      if (on_cancel) on_cancel(*call);
      continue;
    }
    const BinrpcAction action = on_call(*call);
    switch (action.kind) {
      case BinrpcAction::Kind::Answer: {
        std::string reply;
        put_varint(reply, call->call_id);
        reply.push_back('\0');
        reply += action.answer;
        if (!connection.write(binrpc_frame(reply))) return;
        break;
      }
      case BinrpcAction::Kind::Raw:
        if (!connection.write(binrpc_frame(action.answer))) return;
        break;
      case BinrpcAction::Kind::Silent: break;
      case BinrpcAction::Kind::Reset: connection.reset(); return;
      case BinrpcAction::Kind::Close: connection.close(); return;
    }
  }
}

}  // namespace dravolumen::fake_siblings
