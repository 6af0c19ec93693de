/*
 * Sends a hello, answers the server's challenge with a keyed MAC and reads the completion, all as
 * JSON lines over one stream. The handshake function runs these steps in a fixed order and returns
 * at the first failure. Both replies take the same path through the helpers: read under the shared
 * deadline, check the encoding, trim, test for a failure object, then parse into a typed record.
 * Lower-level errors are turned into ZelqClientError on the way, so callers see one error type.
 */
#include "core/clients/transport/zelq_client.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/crypto.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/utf8.hpp"
#include "core/clients/transport/zelq_client_messages.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::core {
namespace {

using ZelqClientKind = ZelqClientError::Kind;

ZelqClientError zelq_client_failure(ZelqClientKind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

// An over-long line gets its own text because the limit belongs to this client: "reply line
// exceeds 65536 bytes". Other stream errors keep the text they came with.
ZelqClientError zelq_client_io(const StreamIoError& error) {
  if (error.kind == StreamIoError::Kind::TooLong) {
    return zelq_client_failure(ZelqClientKind::Io, fmt::format("reply line exceeds {} bytes", kMaxZelqReplyLineBytes));
  }
  return zelq_client_failure(ZelqClientKind::Io, error.text);
}

// A string whose bytes are wiped when it goes: the seed text and lines that carry the challenge.
struct ZelqClientWiped {
  std::string text;
  ZelqClientWiped() = default;
  explicit ZelqClientWiped(std::string t) : text(std::move(t)) {}
  // Deleting the copies also suppresses the implicit moves, so a holder is passed by reference and
  // its text stays with one owner.
  ZelqClientWiped(const ZelqClientWiped&) = delete;
  ZelqClientWiped& operator=(const ZelqClientWiped&) = delete;
  // Runs on early error returns as well, and covers the size() bytes the text has at that moment.
  ~ZelqClientWiped() { crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())); }
};

// Works on its own copy of the JSON so that the ending newline can be added and the whole line
// handed over in one write.
std::expected<void, ZelqClientError> zelq_client_write_line(int fd, std::string_view json,
                                                            const StreamDeadline& deadline) {
  ZelqClientWiped line{std::string(json)};
  line.text.push_back('\n');
  if (auto written = stream_write_all(fd, line.text, deadline); !written) {
    return std::unexpected(zelq_client_io(written.error()));
  }
  return {};
}

// One reply line (its "\n" included), checked to be UTF-8, into `out`.
std::expected<void, ZelqClientError> zelq_client_read_line(StreamLineReader& lines, const StreamDeadline& deadline,
                                                           ZelqClientWiped& out) {
  auto line = lines.read_line(deadline, kMaxZelqReplyLineBytes);
  if (!line) return std::unexpected(zelq_client_io(line.error()));
  out.text = std::move(*line);
  // Checked before trimming and parsing, so the later steps work on valid text. The failure counts
  // as Io, not as MalformedResponse.
  if (!is_valid_utf8(std::string_view(out.text))) {
    return std::unexpected(zelq_client_failure(ZelqClientKind::Io, "stream did not contain valid UTF-8"));
  }
  return {};
}

// The server's failure object, recognised the way sibling servers word it: both member names
// quoted anywhere in the line. Gives the error to return when the line is one.
std::optional<ZelqClientError> zelq_client_rejection(std::string_view line, std::string_view trimmed) {
  // Both names are needed: a line such as {"error":"x"} gives none here and goes on to the parser
  // of the expected reply.
  if (line.find("\"error\"") == std::string_view::npos || line.find("\"reason\"") == std::string_view::npos) {
    return std::nullopt;
  }
  auto rejection = read_zelq_handshake_error(trimmed);
  // A line that holds both names but does not read as the failure object becomes
  // MalformedResponse, so ServerRejected is only returned with a reason that was actually parsed.
  if (!rejection) {
    return zelq_client_failure(ZelqClientKind::MalformedResponse, fmt::format("parse error response: {}", rejection.error()));
  }
  // Logged first, because the return below moves the reason out.
  log::kZelqClient.warn("ZELQ client: server rejected handshake", {{"error", rejection->error}, {"reason", rejection->reason}});
  return zelq_client_failure(ZelqClientKind::ServerRejected, std::move(rejection->reason));
}

}  // namespace

// Only Io, ServerRejected and MalformedResponse show the detail; the other two kinds have fixed
// texts and ignore it.
std::string ZelqClientError::message() const {
  switch (kind) {
    case Kind::FamilySeedMissing: return "FAMILY_SEED not available \u2014 cannot perform ZELQ handshake";
    case Kind::Io: return fmt::format("I/O error during ZELQ handshake: {}", detail);
    case Kind::ServerRejected: return fmt::format("Server rejected handshake: {}", detail);
    case Kind::MalformedResponse: return fmt::format("Malformed server response: {}", detail);
    case Kind::HmacFailed: return "HMAC computation failed";
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return detail;
}

// A failure after the first write leaves the stream open in the middle of the exchange, so the
// caller has to decide what becomes of fd.
std::expected<ZelqClientSession, ZelqClientError> zelq_client_handshake(int fd, StreamLineReader& lines,
                                                                        const StreamDeadline& deadline,
                                                                        const EnvLookup& env) {
  std::optional<std::string> seed_value = read_family_seed_env(env);
  if (!seed_value) return std::unexpected(zelq_client_failure(ZelqClientKind::FamilySeedMissing));
  const ZelqClientWiped seed{std::move(*seed_value)};

  crypto::Secret<32> ephemeral;
  // A failing random source is reported as HmacFailed, since the error type has no separate kind
  // for it.
  if (!crypto::random_bytes(ephemeral.bytes)) return std::unexpected(zelq_client_failure(ZelqClientKind::HmacFailed));
  std::string hello;
  json::ObjectWriter(hello)
      .field("protocol", "zelq")
      .field("version", 1)
      .field("client_ephemeral_pub", encode_base64(ephemeral.view()))
      .finish();
  if (auto sent = zelq_client_write_line(fd, hello, deadline); !sent) return std::unexpected(std::move(sent.error()));
  log::kZelqClient.debug("ZELQ client: sent ClientHello");

  ZelqClientWiped reply;
  if (auto read = zelq_client_read_line(lines, deadline, reply); !read) return std::unexpected(std::move(read.error()));
  // The line still carries its newline, so a bare "\n" becomes empty only through this trim. The
  // result is a view into reply.text, which must stay unchanged while it is in use.
  const std::string_view trimmed = trim_white_space(reply.text);
  if (trimmed.empty()) {
    return std::unexpected(zelq_client_failure(ZelqClientKind::MalformedResponse, "empty response from server"));
  }
  // Must come before the ServerHello parse, which would otherwise report a rejection as a
  // malformed hello and lose the server's reason.
  if (auto rejected = zelq_client_rejection(reply.text, trimmed)) return std::unexpected(std::move(*rejected));
  auto server_hello = read_zelq_server_hello(trimmed);
  if (!server_hello) {
    return std::unexpected(
        zelq_client_failure(ZelqClientKind::MalformedResponse, fmt::format("parse ServerHello: {}", server_hello.error())));
  }
  // Tested before the challenge is touched, so a server announcing version 2 gets an error on this
  // side and is never sent a MAC.
  if (server_hello->version != 1) {
    return std::unexpected(zelq_client_failure(
        ZelqClientKind::MalformedResponse, fmt::format("unsupported ZELQ version: expected 1, got {}", server_hello->version)));
  }
  log::kZelqClient.debug("ZELQ client: received ServerHello", {{"session_id", server_hello->session_id}});
  auto challenge = decode_base64(server_hello->challenge);
  if (!challenge) {
    return std::unexpected(
        zelq_client_failure(ZelqClientKind::MalformedResponse, fmt::format("decode challenge: {}", challenge.error())));
  }
  const crypto::SecretBuffer challenge_bytes{*challenge};
  // Wipes the decoder's buffer only after challenge_bytes has been built from it; in the opposite
  // order the MAC would cover cleared bytes.
  crypto::cleanse(*challenge);
  // The key is the seed's text as it stands, not decoded, without white space at its ends: "abc\n"
  // and "abc" give the same MAC. The server has to trim likewise for the two to agree.
  const std::string_view seed_text = trim_white_space(seed.text);
  auto mac = crypto::hmac_sha256(ByteView(reinterpret_cast<const std::uint8_t*>(seed_text.data()), seed_text.size()),
                                 challenge_bytes.view());
  if (!mac) return std::unexpected(zelq_client_failure(ZelqClientKind::HmacFailed));

  // Holds the MAC in Base64, hence a wiping holder instead of the plain string used for the hello.
  ZelqClientWiped response;
  json::ObjectWriter(response.text)
      .field("response", encode_base64(mac->view()))
      .field("preferred_cipher", "chacha20_poly1305")
      .finish();
  if (auto sent = zelq_client_write_line(fd, response.text, deadline); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  log::kZelqClient.debug("ZELQ client: sent ChallengeResponse");

  ZelqClientWiped completion;
  // Has to read through the same reader as the first reply, which may already have buffered part
  // of this line.
  if (auto read = zelq_client_read_line(lines, deadline, completion); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const std::string_view completion_trimmed = trim_white_space(completion.text);
  // A server that refuses the MAC can answer with the failure object in place of the completion,
  // so the test is repeated here.
  if (auto rejected = zelq_client_rejection(completion.text, completion_trimmed)) {
    return std::unexpected(std::move(*rejected));
  }
  auto complete = read_zelq_handshake_complete(completion_trimmed);
  if (!complete) {
    return std::unexpected(zelq_client_failure(ZelqClientKind::MalformedResponse,
                                               fmt::format("parse HandshakeComplete: {}", complete.error())));
  }
  log::kZelqClient.debug("ZELQ client: handshake COMPLETE", {{"session_id", complete->session_id}, {"cipher", complete->cipher}});
  // The session id and cipher come from the completion line, while the server's public value is
  // kept from the ServerHello.
  return ZelqClientSession{std::move(complete->session_id), std::move(complete->cipher),
                           std::move(server_hello->server_ephemeral_pub)};
}

}  // namespace dravolumen::core
