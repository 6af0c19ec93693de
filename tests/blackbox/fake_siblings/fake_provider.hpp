#pragma once

// A signing or permanent-storage provider as the service reaches it: HTTP/1.1 POST "/rpc" on a
// Unix socket (one JSON-RPC request a connection), one JSON-RPC line on a Unix socket, the
// family handshake's JSON-line form on a Unix socket followed by one JSON-RPC line, or the
// binary RPC service whose one operation
// carries a method name and its params text, on loopback TCP. Each call is decoded,
// kept in order of arrival (beside every byte the recording server keeps) and answered as the
// test's script says.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::fake_siblings {

// One call as the provider received it.
struct ProviderCall {
  std::size_t connection = 0;
  std::string method;
  std::string params;               // HTTP: the "params" member, compact and sorted; binary RPC: the args text as sent
  std::optional<std::uint64_t> id;  // HTTP only; none for a notification
  std::string body;                 // HTTP: the request body as sent
};

// What the provider does with one call.
struct ProviderAnswer {
  enum class Kind {
    Result,  // a JSON-RPC result (HTTP, status 200) / a success (binary RPC): `text` is the JSON
    Error,   // a JSON-RPC error object (HTTP, `text` its message) / the error outcome with `text`
    Raw,     // HTTP: `text` is the whole response, sent as it is; binary RPC: the reply's payload
    Silent,  // never answer; the connection stays open
    Close,   // close the connection at once, unanswered
  } kind = Kind::Result;
  std::string text;
  int http_status = 200;
  bool keep_open = false;  // Raw: hold the connection after sending instead of closing it

  static ProviderAnswer result(std::string json) { return {Kind::Result, std::move(json)}; }
  static ProviderAnswer error(std::string message) { return {Kind::Error, std::move(message)}; }
  static ProviderAnswer raw(std::string bytes, bool keep_open = false) {
    return {Kind::Raw, std::move(bytes), 200, keep_open};
  }
  static ProviderAnswer silent() { return {Kind::Silent, {}}; }
  static ProviderAnswer close() { return {Kind::Close, {}}; }
};

using ProviderScript = std::function<ProviderAnswer(const ProviderCall&)>;

// The usual provider: "health.check" true; "crypto.sign_ed25519" the Base64 of `signature`
// (64 bytes of 0x5A unless given); "crypto.verify_ed25519" {"valid": valid}; "commit.session"
// a commit reference on spine "fake-spine", index 7, entry hash 32 bytes of 0x11; any other
// method a JSON-RPC error "no such method".
ProviderScript usual_provider(std::string signature = std::string(64, '\x5A'), bool valid = true);

class FakeProviderService {
 public:
  static std::unique_ptr<FakeProviderService> http_unix(const std::filesystem::path& path, ProviderScript script);
  // The server side of the handshake as a script: it answers the client's hello with a fixed
  // ServerHello and its challenge response with HandshakeComplete (the MAC is not checked), or,
  // when `accept` is false, with the failure object of reason "family_verification" before it
  // closes; then one request line, answered with one line.
  static std::unique_ptr<FakeProviderService> zelq_unix(const std::filesystem::path& path, ProviderScript script,
                                                        bool accept = true);
  // One JSON-RPC request line a connection, answered with one line (Result and Error as a
  // JSON-RPC answer with the request's id, Raw as it is): token verification and the trust
  // event poll reach the signing provider so.
  static std::unique_ptr<FakeProviderService> json_line_unix(const std::filesystem::path& path, ProviderScript script);
  // On a port the system picks, or on `port` (a provider restarted where it listened before).
  static std::unique_ptr<FakeProviderService> binrpc_tcp(ProviderScript script, unsigned short port = 0);

  RecordingServer& server() { return *server_; }
  // The socket path, or "127.0.0.1:P".
  std::string address() const { return server_->address(); }

  // Replaces the script for the calls that come from now on.
  void set_script(ProviderScript script);

  std::vector<ProviderCall> calls() const;
  std::vector<ProviderCall> calls_of(std::string_view method) const;
  // Waits (bounded, a guard against hangs only) until `count` calls have arrived.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Binary RPC: the number of cancellations received.
  std::size_t cancels() const;

 private:
  FakeProviderService() = default;
  ProviderAnswer answer(Connection& connection, const ProviderCall& call);
  void serve_http(Connection& connection);
  void serve_binary(Connection& connection);
  void serve_zelq(Connection& connection, bool accept);
  void serve_json_line(Connection& connection);
  // The call a JSON-RPC request text holds.
  static ProviderCall call_of(std::size_t connection, std::string body);

  mutable std::mutex mutex_;
  ProviderScript script_;
  std::vector<ProviderCall> calls_;
  std::size_t cancels_ = 0;
  // Last, so it is destroyed first: its handlers write the state above until it has stopped.
  std::unique_ptr<RecordingServer> server_;
};

}  // namespace dravolumen::fake_siblings
