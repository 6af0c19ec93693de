/*
 * Encodes discovery answers, decodes registrations, and runs one scripted server that handles both
 * binary RPC and HTTP on the same port. The constructor hands connections to handle, which looks
 * at the first byte and passes on to serve_binrpc or read_http_request. Decoded calls and requests
 * are appended to lists under mutex_, then the server is notified so that the wait functions count
 * again. Scripts are copied out under that mutex and run after it is released.
 */
#include "blackbox/fake_siblings/fake_discovery.hpp"

#include <boost/json.hpp>

namespace dravolumen::fake_siblings {

std::string register_answer(bool accepted, std::string_view message) {
  std::string out;
  put_varint(out, kRegisterMethod);
  put_bool(out, accepted);
  put_text(out, message);
  return out;
}

std::string discover_answer(const std::vector<FakeServiceRecord>& services) {
  std::string out;
  put_varint(out, kDiscoverMethod);
  put_varint(out, services.size());
  for (const auto& service : services) {
    put_text(out, service.entry_id);
    put_text(out, service.service_id);
    put_text(out, service.endpoint);
    put_text(out, service.info);
    // The option tag goes out even when there is no metadata, so a reader knows whether more bytes
    // of this record follow.
    if (service.metadata) {
      out.push_back('\1');
      out += *service.metadata;
    } else {
      out.push_back('\0');
    }
  }
  return out;
}

std::optional<FakeRegistration> decode_registration(std::string_view arguments) {
  FakeRegistration registration;
  // The array order is the order of the texts in the arguments; changing it would put values into
  // the wrong fields.
  for (std::string* field : {&registration.service_id, &registration.name, &registration.kind, &registration.endpoint}) {
    auto text = take_text(arguments);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  const auto count = take_varint(arguments);
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = take_text(arguments);
    // A value is read only after its key decoded, so the one check below covers a failure of
    // either.
    auto value = key ? take_text(arguments) : std::nullopt;
    if (!value) return std::nullopt;
    // With a repeated key emplace keeps the first value and drops the later one.
    registration.metadata.emplace(std::move(*key), std::move(*value));
  }
  // Bytes left after the last pair make the whole decode fail, so a record with extra fields isn't
  // taken for a match.
  if (!arguments.empty()) return std::nullopt;
  return registration;
}

std::string resolve_result_body(const std::vector<FakeProvider>& providers) {
  boost::json::array result;
  for (const auto& provider : providers) {
    boost::json::array capabilities;
    for (const auto& capability : provider.capabilities) capabilities.emplace_back(capability);
    result.emplace_back(boost::json::object{
        {"service_id", provider.service_id}, {"address", provider.address}, {"capabilities", capabilities}});
  }
  return boost::json::serialize(boost::json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}});
}

FakeDiscovery::FakeDiscovery() {
  // Started in the constructor body, once the other members are initialised, because the handler
  // uses them through this.
  server_ = RecordingServer::tcp([this](Connection& connection) { handle(connection); });
}

FakeDiscovery::~FakeDiscovery() { server_->stop(); }

void FakeDiscovery::set_services(const std::string& name, std::vector<FakeServiceRecord> services) {
  std::lock_guard lock(mutex_);
  services_[name] = std::move(services);
}

void FakeDiscovery::set_registration_answer(bool accepted, std::string message) {
  std::lock_guard lock(mutex_);
  accept_registration_ = accepted;
  registration_message_ = std::move(message);
}

void FakeDiscovery::set_call_script(CallScript script) {
  std::lock_guard lock(mutex_);
  call_script_ = std::move(script);
}

void FakeDiscovery::set_http_script(HttpScript script) {
  std::lock_guard lock(mutex_);
  http_script_ = std::move(script);
}

void FakeDiscovery::handle(Connection& connection) {
  // Peeking leaves the byte in place, so whichever reader is chosen still starts at the beginning
  // of its frame or request line.
  const auto first = connection.peek(1);
  if (!first) return;
  // The high byte of a 4-byte big-endian length is 0 for payloads up to 16777215 bytes, while
  // "POST" starts with a nonzero letter.
  if ((*first)[0] == '\0') {
    serve_binrpc(
        connection, [this, &connection](const BinrpcCall& call) { return answer(connection, call); },
        [this, &connection](const BinrpcCall& cancel) {
          {
            std::lock_guard lock(mutex_);
            // Cancellations share the list with calls to keep arrival order; their cancel flag
            // keeps them out of calls_of and of the nth count.
            calls_.push_back(cancel);
          }
          connection.server().notify_changed();
        });
    return;
  }
  auto request = read_http_request(connection);
  if (!request) return;
  HttpScript script;
  std::size_t nth = 0;
  {
    std::lock_guard lock(mutex_);
    // Taken before the push, so the first request gets 0.
    nth = http_requests_.size();
    http_requests_.push_back(*request);
    script = http_script_;
  }
  connection.server().notify_changed();
  const HttpReply reply =
      script ? script(*request, nth) : HttpReply{http_response(200, resolve_result_body({}))};
  connection.write(reply.bytes);
  switch (reply.after) {
    case HttpReply::After::Close: connection.close(); break;
    case HttpReply::After::Hold: connection.hold(); break;
    case HttpReply::After::Reset: connection.reset(); break;
  }
}

BinrpcAction FakeDiscovery::answer(Connection& connection, const BinrpcCall& call) {
  CallScript script;
  std::size_t nth = 0;
  std::string reply;
  bool answered = true;
  {
    std::lock_guard lock(mutex_);
    // Counted before this call is appended, so nth is 0 for the first call of a method; calls of
    // other methods don't raise it.
    for (const auto& earlier : calls_)
      if (!earlier.cancel && earlier.method == call.method) ++nth;
    calls_.push_back(call);
    script = call_script_;
    if (call.method == kRegisterMethod) {
      reply = register_answer(accept_registration_, registration_message_);
    } else if (call.method == kDiscoverMethod) {
      // take_text shortens this view only; the recorded call and the one given to the script keep
      // their full arguments.
      std::string_view arguments = call.arguments;
      const auto name = take_text(arguments);
      // A name that doesn't decode is treated like an unlisted one and gets an empty service list.
      const auto found = name ? services_.find(*name) : services_.end();
      reply = discover_answer(found == services_.end() ? std::vector<FakeServiceRecord>{} : found->second);
    } else {
      answered = false;
    }
  }
  connection.server().notify_changed();
  // The script runs without mutex_, so it may call this object's setters and getters. When it
  // returns nothing, the default prepared above is used.
  if (script)
    if (auto action = script(call, nth)) return std::move(*action);
  return answered ? BinrpcAction::reply(std::move(reply)) : BinrpcAction::silent();
}

std::vector<BinrpcCall> FakeDiscovery::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<BinrpcCall> FakeDiscovery::calls_of(std::uint32_t method) const {
  std::lock_guard lock(mutex_);
  std::vector<BinrpcCall> out;
  for (const auto& call : calls_)
    if (!call.cancel && call.method == method) out.push_back(call);
  return out;
}

std::vector<HttpRequest> FakeDiscovery::http_requests() const {
  std::lock_guard lock(mutex_);
  return http_requests_;
}

bool FakeDiscovery::wait_for_calls(std::uint32_t method, std::size_t count, std::chrono::milliseconds limit) const {
  // The predicate counts decoded calls, not connection records. It takes mutex_ through calls_of,
  // so the caller must not hold that mutex.
  return server_->wait_until([&](const auto&) { return calls_of(method).size() >= count; }, limit);
}

bool FakeDiscovery::wait_for_http_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return server_->wait_until([&](const auto&) { return http_requests().size() >= count; }, limit);
}

}  // namespace dravolumen::fake_siblings
