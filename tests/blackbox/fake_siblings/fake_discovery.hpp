#pragma once

// The discovery service as the service meets it, on one loopback TCP port: a connection
// whose first byte is 0 (the high byte of a frame length) speaks the discovery service's
// binary RPC interface; one that starts with "POST" carries an HTTP/1.1 "discovery.resolve"
// request. Both answer from the script and keep what they decoded beside the raw bytes every
// connection delivered.
//
// Binary RPC methods by variant index: 0 discover(name) → list of service records,
// 1 discover_all, 2 register(record) → accepted flag and message, 3 unregister, 4 health,
// 5 version. By default register is accepted, discover answers the services listed for the
// name (none for an unlisted name), and the other methods are never answered.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blackbox/fake_siblings/fake_binrpc.hpp"
#include "blackbox/fake_siblings/fake_http.hpp"
#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::fake_siblings {

inline constexpr std::uint32_t kDiscoverMethod = 0;
inline constexpr std::uint32_t kRegisterMethod = 2;

// One element of a discover answer, in wire order.
struct FakeServiceRecord {
  std::string entry_id;
  std::string service_id;
  std::string endpoint;
  std::string info;
  // Present: option tag 1 followed by these bytes as they are (a form the service refuses).
  std::optional<std::string> metadata;
};

// The registration a register call carried, decoded.
struct FakeRegistration {
  std::string service_id, name, kind, endpoint;
  std::map<std::string, std::string> metadata;
};

// Answer bytes for the two methods the service calls.
std::string register_answer(bool accepted, std::string_view message = "");
std::string discover_answer(const std::vector<FakeServiceRecord>& services);
// The registration inside a register call's arguments; none when they do not decode.
std::optional<FakeRegistration> decode_registration(std::string_view arguments);

// A "discovery.resolve" reply body: {"jsonrpc":"2.0","id":1,"result":[...]} with one provider
// per (service_id, address, capabilities) entry.
struct FakeProvider {
  std::string service_id;
  std::string address;
  std::vector<std::string> capabilities;
};
std::string resolve_result_body(const std::vector<FakeProvider>& providers);

class FakeDiscovery {
 public:
  // Decides one binary RPC call; `nth` counts the calls of that method so far, from 0.
  using CallScript = std::function<std::optional<BinrpcAction>(const BinrpcCall& call, std::size_t nth)>;
  using HttpScript = std::function<HttpReply(const HttpRequest& request, std::size_t nth)>;

  FakeDiscovery();
  ~FakeDiscovery();

  RecordingServer& server() { return *server_; }
  unsigned short port() const { return server_->port(); }
  std::string address() const { return server_->address(); }  // "127.0.0.1:P"

  // The services discover answers for `name`.
  void set_services(const std::string& name, std::vector<FakeServiceRecord> services);
  // Register answers with this flag and message.
  void set_registration_answer(bool accepted, std::string message = "");
  // Overrides the default answer of a call when it returns an action.
  void set_call_script(CallScript script);
  // Answers every HTTP request; the default is a reply with an empty "result" list.
  void set_http_script(HttpScript script);

  std::vector<BinrpcCall> calls() const;  // in order of arrival, cancellations included
  std::vector<BinrpcCall> calls_of(std::uint32_t method) const;
  std::vector<HttpRequest> http_requests() const;

  // Hang guards only, never timing.
  bool wait_for_calls(std::uint32_t method, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_http_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void handle(Connection& connection);
  BinrpcAction answer(Connection& connection, const BinrpcCall& call);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FakeServiceRecord>> services_;
  bool accept_registration_ = true;
  std::string registration_message_;
  CallScript call_script_;
  HttpScript http_script_;
  std::vector<BinrpcCall> calls_;
  std::vector<HttpRequest> http_requests_;
  std::unique_ptr<RecordingServer> server_;  // last: stopped before the state above goes
};

}  // namespace dravolumen::fake_siblings
