/*
 * Serves one accepted Unix socket connection that must pass a ZELQ handshake before any request is
 * answered. The first byte picks the form, JSON line or framed, and both end in serve_after_zelq,
 * where the first line decides between sealed frames and plain newline JSON-RPC. One ZelqStream
 * goes through all stages by reference, so bytes read ahead in one stage are there for the next.
 * The handshake runs against a fixed end time, serving does not. Failures come back as the error
 * text of the NewlineResult, and a client that simply closes between messages is a success.
 */
#include "rpc/handshake/zelq_connection.hpp"

#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "core/base/crypto.hpp"
#include "core/base/log.hpp"
#include "core/base/read_buffer.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/overloaded.hpp"
#include "core/base/utf8.hpp"
#include "core/codec/json.hpp"
#include "rpc/handshake/zelq_phase3.hpp"
#include "rpc/jsonrpc/request_processing.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;
namespace bj = boost::json;

// Named, not anonymous: coroutine frames of the exported functions hold these.
namespace zelq_connection_detail {

// The limit is a fixed moment counted from the accept, not a length per read. The steps of the
// handshake share it, so a client that sends a byte now and then does not gain time.
ZelqWait zelq_connection_handshake_wait(const UdsConnectionShared& shared,
                                        std::chrono::steady_clock::time_point accepted) {
  return ZelqWait{accepted + shared.handshake_timeout, zelq_handshake_limit_text(shared.handshake_timeout),
                  shared.newline.stall_timeout, shared.newline.message_deadline};
}

// Has no end time, as a client may stay connected for as long as it likes once the handshake is
// done. The stall and message bounds are the same as during the handshake.
ZelqWait zelq_connection_serving_wait(const UdsConnectionShared& shared) {
  return ZelqWait{std::nullopt, {}, shared.newline.stall_timeout, shared.newline.message_deadline};
}

// A buffer grown past the large size by one message goes back to nothing (it is wiped first:
// it held a request's or an answer's plain text).
void zelq_connection_shrink(std::string& buffer) {
  // Up to this size the buffer is kept as it is, so that ordinary requests reuse its memory.
  if (buffer.capacity() <= core::kReadBufferLargeBytes) return;
  core::crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  // clear() would keep the allocation; the swap hands it to a temporary that frees it.
  std::string().swap(buffer);
}

// Whether the first line, without the line ends at its end, is a JSON-line hello.
bool zelq_connection_is_hello(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // An opening "{" does not make a hello. An ordinary JSON-RPC request starts the same way, but
  // has no "protocol" member with the text "zelq", so it gives false here and is refused by the
  // caller, as is a line that is not valid JSON.
  auto parsed = core::json::parse(line);
  if (!parsed) return false;
  const bj::object* object = parsed->if_object();
  if (object == nullptr) return false;
  const bj::value* protocol = object->if_contains("protocol");
  return protocol != nullptr && protocol->is_string() && protocol->get_string() == "zelq";
}

asio::awaitable<NewlineResult> zelq_connection_refuse(ZelqStream& stream, bool answer) {
  core::log::kZelqServer.warn("ZELQ required \u2014 rejecting connection");
  const ZelqWait wait;
  // The constant's last character is left out because write_line ends the line itself. The result
  // is ignored: the connection is refused whether or not the client gets to read why.
  if (answer) (void)co_await stream.write_line(kZelqRequiredLine.substr(0, kZelqRequiredLine.size() - 1), wait);
  stream.shutdown_send();
  co_return std::unexpected(std::string{"ZELQ: handshake required"});
}

asio::awaitable<NewlineResult> zelq_connection_json_line_failed(ZelqStream& stream, std::string error,
                                                                const ZelqWait& wait) {
  core::log::kZelqServer.warn("ZELQ JSON-line handshake failed", {{"error", error}});
  // Made before the co_await: GCC 12 mishandles temporaries inside one.
  const std::string failure = zelq_failure_object(error);
  // A failed send is only logged, so the caller still receives the handshake's own error and not
  // that of the reply.
  if (auto sent = co_await stream.write_line(failure, wait); !sent) {
    core::log::kZelqServer.debug("failed to send ZELQ JSON-line error", {{"error", sent.error().text}});
  }
  stream.shutdown_send();
  co_return std::unexpected(fmt::format("ZELQ JSON-line handshake failed: {}", error));
}

asio::awaitable<NewlineResult> zelq_connection_json_line(ZelqStream& stream, std::optional<PeerCredentials> peer,
                                                         const UdsConnectionShared& shared, const ZelqWait& wait) {
  auto first = co_await stream.read_line(kZelqMaxHandshakeMessageBytes, wait, true);
  if (!first && first.error().kind == ZelqIoKind::TimedOut) {
    // A hello drip-fed past the handshake's time fails as the handshake itself would.
    co_return co_await zelq_connection_json_line_failed(stream, ZelqError::io(std::move(first.error())).message(), wait);
  }
  if (!first) {
    // Only a line with invalid data is answered with the refusal; after other read errors the
    // connection ends without a reply. In both cases the caller gets the text of the read error,
    // not that of the refusal.
    if (first.error().kind != ZelqIoKind::InvalidData) co_return std::unexpected(std::move(first.error().text));
    auto refused = co_await zelq_connection_refuse(stream, true);
    (void)refused;
    co_return std::unexpected(std::move(first.error().text));
  }
  if (!zelq_connection_is_hello(*first)) co_return co_await zelq_connection_refuse(stream, true);
  std::string hello(*first);
  core::log::kZelqServer.debug("detected ZELQ JSON-line handshake (protocol:zelq)");
  auto outcome = co_await zelq_server_handshake_json_line(stream, *shared.seed, hello, wait);
  std::string().swap(hello);  // not held while the connection is served
  if (!outcome) co_return co_await zelq_connection_json_line_failed(stream, outcome.error().message(), wait);
  core::log::kZelqServer.debug("ZELQ JSON-line handshake complete", {{"cipher", zelq_cipher_name(outcome->cipher)}});
  co_return co_await serve_after_zelq(stream, peer, shared, *outcome);
}

asio::awaitable<NewlineResult> zelq_connection_framed_failed(ZelqStream& stream, std::string error,
                                                             const ZelqWait& wait) {
  // The reason goes into the log and the returned error but is not passed to the frame. The
  // JSON-line form differs here: it builds its reply from the error text.
  core::log::kZelqServer.warn("ZELQ handshake failed, dropping connection", {{"error", error}});
  if (auto sent = co_await send_handshake_failure_frame(stream, wait); !sent) {
    core::log::kZelqServer.debug("failed to send ZELQ handshake error to client", {{"error", sent.error().text}});
  }
  stream.shutdown_send();
  co_return std::unexpected(fmt::format("ZELQ handshake failed: {}", error));
}

asio::awaitable<NewlineResult> zelq_connection_framed(ZelqStream& stream, std::optional<PeerCredentials> peer,
                                                      const UdsConnectionShared& shared, const ZelqWait& wait) {
  auto outcome = co_await zelq_server_handshake_framed(stream, *shared.seed, wait);
  if (!outcome) co_return co_await zelq_connection_framed_failed(stream, outcome.error().message(), wait);
  core::log::kZelqServer.debug("ZELQ handshake complete", {{"cipher", zelq_cipher_name(outcome->cipher)}});
  co_return co_await serve_after_zelq(stream, peer, shared, *outcome);
}

// Plain newline JSON-RPC behind the handshake, from the bytes the stream still holds (after
// `first_line`, handed back with its "\n", when there is one).
asio::awaitable<NewlineResult> zelq_connection_plain(ZelqStream& stream, std::optional<std::string> first_line,
                                                     std::optional<PeerCredentials> peer,
                                                     const UdsConnectionShared& shared) {
  std::string prefix;
  if (first_line) {
    prefix = std::move(*first_line);
    prefix.push_back('\n');
  }
  // These bytes have already left the socket, so the newline server could not read them again. The
  // order must be that of arrival: a first line "A" with "B\nC" unread becomes "A\nB\nC", where
  // "C" is the start of a line still to be completed from the socket.
  prefix += stream.take_unread();
  auto serving =
      serve_uds_newline(stream.socket(), std::move(prefix), stream.input_ended(), peer, CallerOrigin::ZelqAuthenticated, shared);
  NewlineResult result = co_await std::move(serving);
  co_return result;
}

// One sealed frame in, one sealed frame out, in order, until the client ends its input.
asio::awaitable<NewlineResult> zelq_connection_sealed(ZelqStream& stream, const Phase3Keys& keys,
                                                      std::optional<PeerCredentials> peer,
                                                      const UdsConnectionShared& shared) {
  const MethodGate gate = uds_connection_gate(shared);
  const CallerContext caller{std::nullopt, std::nullopt, peer, CallerOrigin::ZelqAuthenticated};
  const JsonRpcScope scope{*shared.dispatcher, shared.server, gate, caller};
  const ZelqWait wait = zelq_connection_serving_wait(shared);
  // The arena and the strings below are shared by all requests of the connection. That works
  // because the loop finishes one request, its answer written, before it reads the next.
  alignas(std::max_align_t) std::array<unsigned char, kJsonRpcArenaBytes> arena_buffer;
  AppendLineMemory append_memory;
  std::string plain;
  std::string response_text;
  std::string sealed;
  // Advances once per sealed answer, refusals included, so the answers of a connection are
  // numbered 0, 1, 2 and so on.
  std::uint64_t sequence = 0;
  for (;;) {
    auto frame = co_await stream.read_frame(kZelqMaxMessageBytes, wait);
    // The end of input arrives as UnexpectedEof and is the normal way for a client to leave, hence
    // the empty result.
    if (!frame) {
      if (frame.error().kind == ZelqIoKind::UnexpectedEof) co_return NewlineResult{};
      co_return std::unexpected(std::move(frame.error().text));
    }
    // A frame that does not open, or whose text is not UTF-8, ends the connection without an
    // answer. Text that opens but is not valid JSON is milder: zelq_sealed_answer makes a JSON-RPC
    // error of it and the loop goes on.
    if (auto opened = phase3_decrypt_frame(keys, *frame, plain); !opened) {
      co_return std::unexpected(fmt::format("Phase 3 decrypt: {}", opened.error().message()));
    }
    if (!core::is_valid_utf8(std::string_view(plain))) {
      co_return std::unexpected(std::string{"Phase 3: not UTF-8: invalid UTF-8 sequence"});
    }
    auto answering = zelq_sealed_answer(plain, scope, arena_buffer, append_memory, response_text);
    auto answered = co_await std::move(answering);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    JsonRpcResponse& response = *answered;
    // A large answer takes room in the answer budget for its text and its sealed frame, its
    // tree freed first; one that finds none within the stall time is sealed as the refusal.
    AnswerBudget::Lease room;
    AnswerBudget* const answers = shared.newline.answers;
    if (answers != nullptr && response_text.size() > kAnswerBudgetFloor) {
      // Taken out before the tree is dropped, because a refusal must still carry the id of its
      // request.
      bj::value id = jsonrpc_response_id(response);
      response = nullptr;
      // Counts the text twice, once for itself and once for its sealed copy: an answer of 3 MiB
      // asks for 6 MiB.
      const std::uint64_t bytes = 2 * response_text.size();
      auto acquiring = answers->acquire(bytes, wait.stall);
      auto granted = co_await std::move(acquiring);
      if (granted) {
        room = std::move(*granted);
      } else {
        // The long text is let go first, since the refusal is appended to the same string and must
        // stand there alone.
        answers->give_back(response_text);
        core::json::append(response_text, jsonrpc_answer_refused(std::move(id), bytes, *answers, wait.stall));
      }
    }
    if (auto done = phase3_encrypt_frame(keys, sequence++, response_text, sealed); !done) {
      co_return std::unexpected(fmt::format("Phase 3 encrypt: {}", done.error().message()));
    }
    if (auto written = co_await stream.write_frame(sealed, wait); !written) {
      co_return std::unexpected(std::move(written.error().text));
    }
    // Comes before `room` goes out of scope at the end of this pass, so the memory is let go while
    // the budget still counts it.
    if (answers != nullptr) {
      answers->give_back(response_text);
      answers->give_back(sealed);
    }
    // A large request's buffers go once it is answered: an idle connection holds small ones.
    zelq_connection_shrink(plain);
    zelq_connection_shrink(response_text);
    zelq_connection_shrink(sealed);
  }
}

// What the first line after the handshake decided: the end of the stream, a plain first
// request (its line, handed on), or the outcome of the negotiation it asked for.
struct ZelqFirstLine {
  // Exactly one of the three is set by zelq_connection_first_line. serve_after_zelq relies on
  // that: it tests `ended`, then `negotiated`, and otherwise takes the line as the first plain
  // request.
  bool ended = false;
  std::optional<std::string> plain_line;
  std::optional<NegotiateOutcome> negotiated;
};

asio::awaitable<std::expected<ZelqFirstLine, std::string>> zelq_connection_first_line(ZelqStream& stream,
                                                                                     const HandshakeOutcome& outcome,
                                                                                     const ZelqWait& wait) {
  // Uses the size limit of full messages, not that of handshake messages, because this line may
  // already be an ordinary request.
  auto first = co_await stream.read_line(kZelqMaxMessageBytes, wait);
  if (!first) {
    if (first.error().kind == ZelqIoKind::UnexpectedEof) co_return ZelqFirstLine{.ended = true};
    co_return std::unexpected(std::move(first.error().text));
  }
  std::string line(*first);
  auto parsed = core::json::parse(line);
  // A line that does not parse is no error at this point; it is handed on unchanged for the plain
  // server to deal with.
  if (!parsed) co_return ZelqFirstLine{.plain_line = std::move(line)};
  const bj::object* request = parsed->if_object();
  // Stays null for a batch, which is an array and not an object, so a batch as the first line is
  // served as plain JSON-RPC too.
  const bj::value* method = request != nullptr ? request->if_contains("method") : nullptr;
  if (method == nullptr || !method->is_string() || method->get_string() != kZelqNegotiateMethod) {
    core::log::kZelqServer.debug("no Phase 3 negotiate, serving plaintext JSON-RPC");
    co_return ZelqFirstLine{.plain_line = std::move(line)};
  }
  const std::string expected_session_id = zelq_session_id_text(outcome.session_id);
  NegotiateOutcome negotiated =
      co_await negotiate_phase3(line, *request, expected_session_id, outcome.handshake_key, stream, wait);
  co_return ZelqFirstLine{.negotiated = std::move(negotiated)};
}

}  // namespace zelq_connection_detail

using namespace zelq_connection_detail;

// Leaves the answer in `text` and returns its tree as well, from which the caller takes the id if
// it has to refuse a large answer. The append path builds no tree and returns an empty response.
// Parse errors become ordinary JSON-RPC answers; the error result is left for an answer that
// cannot be serialized.
asio::awaitable<std::expected<JsonRpcResponse, std::string>> zelq_sealed_answer(std::string_view plain,
                                                                                const JsonRpcScope& scope,
                                                                                std::span<unsigned char> arena,
                                                                                AppendLineMemory& memory,
                                                                                std::string& text) {
  text.clear();
  // The usual append, as on the line transports: no tree, and a small answer.
  if (answer_append_line(plain, scope, memory, text)) co_return JsonRpcResponse{};
  JsonRpcResponse response;
  {
    // The request's tree lives in the caller's arena, released once it is answered.
    bj::monotonic_resource tree_arena(arena.data(), arena.size());
    // Notes repeated envelope members during the parse, because the finished object holds each key
    // once and no longer shows that one came twice.
    core::json::RepeatedKeyWatch watch{kEnvelopeMembers, {}};
    auto parsed = core::json::parse(plain, watch, &tree_arena);
    if (!parsed) {
      const std::string error = jsonrpc_parse_error_text(parsed.error());
      core::log::kZelqServer.warn("Phase 3 encrypted JSON-RPC parse error", {{"error", error}});
      response = jsonrpc_parse_error_response(parsed.error());
    } else {
      auto processing = process_jsonrpc_message(
          std::move(*parsed), repeated_envelope_members(watch, core::json::RepeatedKeys::kWholeText), scope);
      response = co_await std::move(processing);
    }
  }
  // A throw may leave `text` half written. The error result makes the caller end the connection,
  // so that piece is not sent.
  try {
    append_jsonrpc_response(text, response);
  } catch (const std::exception& error) {
    co_return std::unexpected(fmt::format("serialize: {}", error.what()));
  }
  co_return response;
}

// Whole seconds are shown as seconds: 10000 ms gives "within 10 s", while 2500 ms stays "within
// 2500 ms" and is not rounded to 2 s.
std::string zelq_handshake_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("handshake not completed within {} s", limit.count() / 1000);
  return fmt::format("handshake not completed within {} ms", limit.count());
}

asio::awaitable<NewlineResult> serve_zelq_connection(UnixStream& socket, std::string already_read, bool at_end,
                                                     std::optional<PeerCredentials> peer,
                                                     const UdsConnectionShared& shared,
                                                     std::optional<std::chrono::steady_clock::time_point> accepted) {
  // Tested before anything is read, since both handshake forms dereference the seed.
  if (!shared.seed) {
    core::log::kZelqServer.warn("ZELQ required but no FAMILY_SEED \u2014 rejecting connection");
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return std::unexpected(std::string{"ZELQ: no family seed"});
  }
  ZelqStream stream(socket, std::move(already_read), at_end, shared.newline.begun_requests);
  const ZelqWait wait = zelq_connection_handshake_wait(shared, accepted.value_or(std::chrono::steady_clock::now()));
  // Only looks for a first byte and does not consume it: the handshake chosen below reads its
  // message from the beginning.
  auto filled = co_await stream.fill(wait);
  if (!filled && filled.error().kind == ZelqIoKind::TimedOut) {
    // Silent until the time ran out: no byte tells the form, so the framed handshake (what
    // any first byte but "{", "[" and "P" starts) fails it.
    co_return co_await zelq_connection_framed_failed(stream, ZelqError::io(std::move(filled.error())).message(), wait);
  }
  if (!filled) {
    co_return std::unexpected(fmt::format("ZELQ handshake failed: {}", ZelqError::io(std::move(filled.error())).message()));
  }
  // The client closed without sending a byte, which counts as a normal end and gets neither an
  // answer nor an error.
  if (!*filled) co_return NewlineResult{};
  switch (stream.unread().front()) {
    case '{': {
      auto serving = zelq_connection_json_line(stream, peer, shared, wait);
      co_return co_await std::move(serving);
    }
    // An array cannot be a hello. Its line is read first, but the outcome of that read is ignored,
    // as the refusal is the same either way.
    case '[': {
      (void)co_await stream.read_line(kZelqMaxHandshakeMessageBytes, wait, true);
      co_return co_await zelq_connection_refuse(stream, true);
    }
    // Refused without a written answer; only the sending side is shut down.
    case 'P':
      co_return co_await zelq_connection_refuse(stream, false);
    default: {
      auto serving = zelq_connection_framed(stream, peer, shared, wait);
      co_return co_await std::move(serving);
    }
  }
}

asio::awaitable<NewlineResult> serve_after_zelq(ZelqStream& stream, std::optional<PeerCredentials> peer,
                                                const UdsConnectionShared& shared, const HandshakeOutcome& outcome) {
  const ZelqWait wait = zelq_connection_serving_wait(shared);
  // The first line, its tree and the negotiation live in a frame of their own, gone before the
  // connection is served: a large first request is not held for the connection's life.
  auto deciding = zelq_connection_first_line(stream, outcome, wait);
  auto first = co_await std::move(deciding);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->ended) co_return NewlineResult{};
  if (!first->negotiated) co_return co_await zelq_connection_plain(stream, std::move(first->plain_line), peer, shared);
  if (auto* active = std::get_if<Phase3Active>(&*first->negotiated)) {
    core::log::kZelqServer.debug("ZELQ Phase 3 active, serving encrypted JSON-RPC");
    co_return co_await zelq_connection_sealed(stream, active->keys, peer, shared);
  }
  if (auto* failed = std::get_if<ZelqError>(&*first->negotiated)) {
    core::log::kZelqServer.warn("ZELQ Phase 3 negotiate failed", {{"error", failed->message()}});
  } else {
    core::log::kZelqServer.debug("ZELQ Phase 3 declined (null cipher), serving plaintext JSON-RPC");
  }
  // No first line goes along: it was the negotiate request, which negotiate_phase3 has already
  // dealt with. Serving starts with whatever the stream still holds.
  co_return co_await zelq_connection_plain(stream, std::nullopt, peer, shared);
}

}  // namespace dravolumen::rpc
