#pragma once

// A client of the family handshake written from its wire description alone, with OpenSSL's own
// calls and none of the service's code, so a test that passes with it shows the server speaks
// the wire, not merely agrees with itself. Blocking, one byte at a time where the wire needs
// it; header-only, for the black-box tests, the in-process tests and the bench.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravolumen::zelq_peer {

using PeerBytes = std::vector<std::uint8_t>;

inline PeerBytes peer_bytes(std::string_view text) { return PeerBytes(text.begin(), text.end()); }

inline std::string peer_hex(const PeerBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline PeerBytes peer_random(std::size_t n) {
  PeerBytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

inline std::string peer_base64(const PeerBytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline PeerBytes peer_unbase64(std::string_view text) {
  PeerBytes out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

inline PeerBytes peer_hmac(const PeerBytes& key, const PeerBytes& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac, &length);
  return PeerBytes(mac, mac + length);
}

// HKDF through the EVP_PKEY interface (the service uses EVP_KDF): two roads to the same RFC.
inline PeerBytes peer_hkdf(int mode, const PeerBytes& salt, const PeerBytes& key, std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_hkdf_mode(ctx, mode);
  static const unsigned char kNothing = 0;
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.empty() ? &kNothing : salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size()));
  if (!info.empty()) {
    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size()));
  }
  PeerBytes out(32);
  std::size_t length = out.size();
  EVP_PKEY_derive(ctx, out.data(), &length);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline PeerBytes peer_handshake_key(const PeerBytes& seed) {
  return peer_hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND, peer_bytes("zelq-v1"), seed, "handshake");
}

struct PeerKeys {
  PeerBytes c2s;
  PeerBytes s2c;
};

inline PeerKeys peer_phase3_keys(const PeerBytes& handshake_key, const PeerBytes& client_nonce,
                                 const PeerBytes& server_nonce) {
  PeerBytes salt = client_nonce;
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  const PeerBytes prk = peer_hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, salt, handshake_key, "");
  return {peer_hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, prk, "zelq-v1 c2s phase-3"),
          peer_hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, prk, "zelq-v1 s2c phase-3")};
}

inline PeerBytes peer_x25519_public(const PeerBytes& secret) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  PeerBytes out(32);
  std::size_t length = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &length);
  EVP_PKEY_free(key);
  return out;
}

// nonce ‖ ciphertext ‖ tag under `key`.
inline std::string peer_seal(const PeerBytes& key, std::string_view plaintext, PeerBytes nonce = peer_random(12)) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  std::string out(reinterpret_cast<const char*>(nonce.data()), 12);
  out.resize(12 + plaintext.size() + 16);
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + 12), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + 12 + n), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The plaintext of a sealed payload, or nothing when it does not open.
inline std::optional<std::string> peer_open(const PeerBytes& key, std::string_view sealed) {
  if (sealed.size() < 28) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(sealed.data()));
  std::string out(sealed.size() - 28, '\0');
  int n = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(sealed.data() + 12), static_cast<int>(out.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(sealed.data() + sealed.size() - 16));
  const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + n), &n);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return out;
}

// The text of the JSON string member `key` of a compact one-level object, or nothing.
inline std::optional<std::string> peer_member(std::string_view json, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const std::size_t at = json.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const std::size_t end = json.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(json.substr(start, end - start));
}

// The numbers of the JSON array member `key` of a compact object, as bytes.
inline std::optional<PeerBytes> peer_array_member(std::string_view json, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":[";
  const std::size_t at = json.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  PeerBytes out;
  std::size_t i = at + needle.size();
  int value = -1;
  for (; i < json.size() && json[i] != ']'; ++i) {
    if (json[i] >= '0' && json[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (json[i] - '0');
    } else if (json[i] == ',') {
      out.push_back(static_cast<std::uint8_t>(value));
      value = -1;
    }
  }
  if (value >= 0) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

inline std::string peer_array_text(const PeerBytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
  return out;
}

// A blocking Unix-socket client that reads exactly what the wire says and no further.
class PeerSocket {
 public:
  static std::optional<PeerSocket> connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return PeerSocket(fd);
  }
  explicit PeerSocket(int fd) : fd_(fd) {}
  PeerSocket(PeerSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), held_(std::move(other.held_)), taken_(other.taken_) {}
  PeerSocket& operator=(PeerSocket&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(held_, other.held_);
    std::swap(taken_, other.taken_);
    return *this;
  }
  ~PeerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_line(std::string_view json) const { return send(std::string(json) + "\n"); }
  bool send_frame(std::string_view payload) const {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    out.append(payload);
    return send(out);
  }
  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

  // One byte, or nothing at the end of the stream or after `seconds` without one. Reads go
  // through a buffer of the client's: the server sends nothing unasked, so nothing is lost.
  std::optional<char> byte(int seconds = 10) {
    if (taken_ == held_.size()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0) return std::nullopt;
      held_.resize(4096);
      const ssize_t n = ::recv(fd_, held_.data(), held_.size(), 0);
      if (n <= 0) {
        held_.clear();
        taken_ = 0;
        return std::nullopt;
      }
      held_.resize(static_cast<std::size_t>(n));
      taken_ = 0;
    }
    return held_[taken_++];
  }
  // A line without its "\n"; nothing when the stream ends first.
  std::optional<std::string> line(int seconds = 10) {
    std::string out;
    for (;;) {
      auto c = byte(seconds);
      if (!c) return std::nullopt;
      if (*c == '\n') return out;
      out.push_back(*c);
    }
  }
  std::optional<std::string> exact(std::size_t n, int seconds = 10) {
    std::string out;
    while (out.size() < n) {
      auto c = byte(seconds);
      if (!c) return std::nullopt;
      out.push_back(*c);
    }
    return out;
  }
  std::optional<std::string> frame(int seconds = 10) {
    auto header = exact(4, seconds);
    if (!header) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    return exact(n, seconds);
  }
  // Whether the stream ends (EOF or reset) with no byte before it, within `seconds`.
  bool ends(int seconds = 10) {
    if (taken_ < held_.size()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  std::string held_;
  std::size_t taken_ = 0;
};

// What a completed handshake leaves to the client.
struct PeerSession {
  std::string session_id;  // 32 hex digits
  PeerBytes handshake_key;
  std::string server_hello;
  std::string complete;
  PeerBytes challenge;  // what the server sent, for tests that look for it where it must not be
  PeerBytes mac;        // what the client answered
};

// The handshake key and the MAC over challenge, client value and server value.
inline void peer_prove(PeerSession& session, const PeerBytes& seed, const PeerBytes& client_public,
                       const PeerBytes& server_public) {
  session.handshake_key = peer_handshake_key(seed);
  PeerBytes transcript = session.challenge;
  transcript.insert(transcript.end(), client_public.begin(), client_public.end());
  transcript.insert(transcript.end(), server_public.begin(), server_public.end());
  session.mac = peer_hmac(session.handshake_key, transcript);
}

inline std::string peer_client_hello_line(const PeerBytes& client_public) {
  return "{\"protocol\":\"zelq\",\"version\":1,\"client_ephemeral_pub\":\"" + peer_base64(client_public) + "\"}";
}

// The JSON-line handshake with `seed` (the bytes the server keys with), preferring `cipher`.
// True when it completes; `session` holds what came (the failure object in `complete` when one
// came instead), the challenge and the MAC either way.
inline bool peer_json_line_handshake(PeerSocket& socket, const PeerBytes& seed, std::string_view cipher,
                                     PeerSession& session) {
  const PeerBytes client_public = peer_x25519_public(peer_random(32));
  if (!socket.send_line(peer_client_hello_line(client_public))) return false;
  auto hello = socket.line();
  if (!hello) return false;
  session.server_hello = *hello;
  const auto server_public = peer_unbase64(peer_member(*hello, "server_ephemeral_pub").value_or(""));
  session.challenge = peer_unbase64(peer_member(*hello, "challenge").value_or(""));
  session.session_id = peer_member(*hello, "session_id").value_or("");
  peer_prove(session, seed, client_public, server_public);
  if (!socket.send_line("{\"response\":\"" + peer_base64(session.mac) + "\",\"preferred_cipher\":\"" +
                        std::string(cipher) + "\"}")) {
    return false;
  }
  auto complete = socket.line();
  if (!complete) return false;
  session.complete = *complete;
  return complete->find("handshake_failed") == std::string::npos;
}

// The framed handshake; the session id comes back as 16 numbers and is kept as hex.
inline bool peer_framed_handshake(PeerSocket& socket, const PeerBytes& seed, std::string_view cipher,
                                  PeerSession& session) {
  const PeerBytes client_public = peer_x25519_public(peer_random(32));
  if (!socket.send_frame("{\"version\":1,\"client_ephemeral_pub\":" + peer_array_text(client_public) + "}")) {
    return false;
  }
  auto hello = socket.frame();
  if (!hello) return false;
  session.server_hello = *hello;
  const PeerBytes server_public = peer_array_member(*hello, "server_ephemeral_pub").value_or(PeerBytes{});
  session.challenge = peer_array_member(*hello, "challenge").value_or(PeerBytes{});
  peer_prove(session, seed, client_public, server_public);
  if (!socket.send_frame("{\"response\":" + peer_array_text(session.mac) + ",\"preferred_cipher\":\"" +
                         std::string(cipher) + "\"}")) {
    return false;
  }
  auto complete = socket.frame();
  if (!complete) return false;
  session.complete = *complete;
  if (complete->find("handshake_failed") != std::string::npos) return false;
  session.session_id = peer_hex(peer_array_member(*complete, "session_id").value_or(PeerBytes{}));
  return true;
}

// "zelq.negotiate" for the session with a 16-byte client nonce; the keys when accepted.
inline std::optional<PeerKeys> peer_negotiate(PeerSocket& socket, const PeerSession& session,
                                              std::string* reply = nullptr) {
  const PeerBytes client_nonce = peer_random(16);
  socket.send_line("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"zelq.negotiate\",\"params\":{\"session_id\":\"" +
                   session.session_id + "\",\"ciphers\":[\"hmac-plain\",\"chacha20-poly1305\"],\"client_nonce\":\"" +
                   peer_base64(client_nonce) + "\"}}");
  auto line = socket.line();
  if (!line) return std::nullopt;
  if (reply) *reply = *line;
  auto server_nonce = peer_member(*line, "server_nonce");
  if (!server_nonce || server_nonce->empty()) return std::nullopt;
  return peer_phase3_keys(session.handshake_key, client_nonce, peer_unbase64(*server_nonce));
}

// One sealed request and its sealed answer, opened; nothing when no answer comes or it does not
// open. `nonce` receives the answer's 12 nonce bytes.
inline std::optional<std::string> peer_sealed_call(PeerSocket& socket, const PeerKeys& keys,
                                                   std::string_view request, PeerBytes* nonce = nullptr) {
  if (!socket.send_frame(peer_seal(keys.c2s, request))) return std::nullopt;
  auto frame = socket.frame();
  if (!frame) return std::nullopt;
  if (nonce && frame->size() >= 12) *nonce = PeerBytes(frame->begin(), frame->begin() + 12);
  return peer_open(keys.s2c, *frame);
}

}  // namespace dravolumen::zelq_peer
