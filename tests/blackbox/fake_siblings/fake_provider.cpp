/*
 * Imitates a provider over four transports: HTTP, a line protocol with a handshake before it, bare
 * JSON lines, and binary RPC. Each serve function turns its input into a ProviderCall, passes it
 * to answer, and translates the returned ProviderAnswer into its own wire form. answer is the
 * common point: it records the call, wakes waiters and runs the current script. The recorded
 * calls, the cancel count and the script are guarded by mutex_, while scripts run outside it.
 */
#include "blackbox/fake_siblings/fake_provider.hpp"

#include "blackbox/fake_siblings/fake_binrpc.hpp"
#include "blackbox/fake_siblings/fake_http.hpp"
#include "core/base/base64.hpp"
#include "core/base/bytes.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::fake_siblings {
namespace {

std::string provider_jsonrpc_answer(const ProviderCall& call, const ProviderAnswer& answer) {
  boost::json::object out;
  out["jsonrpc"] = "2.0";
  // The id is echoed so the peer can match the reply; a call whose id was absent or not an integer
  // gets null.
  if (call.id) out["id"] = *call.id;
  else out["id"] = nullptr;
  if (answer.kind == ProviderAnswer::Kind::Error) {
    out["error"] = boost::json::object{{"code", -32000}, {"message", answer.text}};
  } else {
    // A result text that is valid JSON is embedded as that value, so "true" becomes a boolean;
    // text that doesn't parse is sent as a JSON string.
    auto result = core::json::parse(answer.text);
    out["result"] = result ? std::move(*result) : boost::json::value(answer.text);
  }
  return core::json::serialize(out);
}

}  // namespace

ProviderScript usual_provider(std::string signature, bool valid) {
  // Both values are captured by copy or move because the returned script outlives this function's
  // parameters.
  return [signature = std::move(signature), valid](const ProviderCall& call) {
    if (call.method == "health.check") return ProviderAnswer::result("true");
    if (call.method == "crypto.sign_ed25519") {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(signature.data());
      return ProviderAnswer::result("{\"signature\":\"" + core::encode_base64(core::ByteView(bytes, signature.size())) +
                                    "\",\"key_id\":\"fake-key\",\"algorithm\":\"ed25519\"}");
    }
    if (call.method == "crypto.verify_ed25519") {
      return ProviderAnswer::result(std::string("{\"valid\":") + (valid ? "true" : "false") + "}");
    }
    if (call.method == "commit.session") {
      std::string hash = "[";
      // Builds an array of 32 numbers; the first is written without a comma, giving
      // "[17,17,...,17" until the bracket is closed below.
      for (int i = 0; i < 32; ++i) hash += i == 0 ? "17" : ",17";
      return ProviderAnswer::result("{\"commit_ref\":{\"spine_id\":\"fake-spine\",\"entry_hash\":" + hash +
                                    "],\"index\":7}}");
    }
    return ProviderAnswer::error("no such method");
  };
}

std::unique_ptr<FakeProviderService> FakeProviderService::http_unix(const std::filesystem::path& path, ProviderScript script) {
  auto provider = std::unique_ptr<FakeProviderService>(new FakeProviderService());
  // The script is set before the server is created, so the first connection already finds it.
  provider->script_ = std::move(script);
  // The handler keeps a plain pointer to the object. Returning the unique_ptr moves ownership but
  // not the object, so the pointer stays valid for as long as the provider lives.
  FakeProviderService* self = provider.get();
  provider->server_ = RecordingServer::unix_socket(path, [self](Connection& c) { self->serve_http(c); });
  return provider;
}

std::unique_ptr<FakeProviderService> FakeProviderService::zelq_unix(const std::filesystem::path& path,
                                                                 ProviderScript script, bool accept) {
  auto provider = std::unique_ptr<FakeProviderService>(new FakeProviderService());
  provider->script_ = std::move(script);
  FakeProviderService* self = provider.get();
  // accept is captured by value and stays fixed for this provider; set_script changes only the
  // answers after the handshake.
  provider->server_ = RecordingServer::unix_socket(path, [self, accept](Connection& c) { self->serve_zelq(c, accept); });
  return provider;
}

std::unique_ptr<FakeProviderService> FakeProviderService::json_line_unix(const std::filesystem::path& path,
                                                                      ProviderScript script) {
  auto provider = std::unique_ptr<FakeProviderService>(new FakeProviderService());
  provider->script_ = std::move(script);
  FakeProviderService* self = provider.get();
  provider->server_ = RecordingServer::unix_socket(path, [self](Connection& c) { self->serve_json_line(c); });
  return provider;
}

std::unique_ptr<FakeProviderService> FakeProviderService::binrpc_tcp(ProviderScript script, unsigned short port) {
  auto provider = std::unique_ptr<FakeProviderService>(new FakeProviderService());
  provider->script_ = std::move(script);
  FakeProviderService* self = provider.get();
  provider->server_ = RecordingServer::tcp([self](Connection& c) { self->serve_binary(c); }, port);
  return provider;
}

void FakeProviderService::set_script(ProviderScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<ProviderCall> FakeProviderService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ProviderCall> FakeProviderService::calls_of(std::string_view method) const {
  std::vector<ProviderCall> out;
  // calls() does the locking and returns a copy, so moving elements out of it leaves the recorded
  // list intact.
  for (auto& call : calls()) {
    if (call.method == method) out.push_back(std::move(call));
  }
  return out;
}

bool FakeProviderService::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  return server_->wait_until([&](const std::vector<ConnectionRecord>&) { return calls().size() >= count; }, limit);
}

std::size_t FakeProviderService::cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

ProviderAnswer FakeProviderService::answer(Connection& connection, const ProviderCall& call) {
  ProviderScript script;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script runs, so a waiter sees the call even when the script blocks or
    // the answer is Silent.
    calls_.push_back(call);
    script = script_;
  }
  connection.server().notify_changed();
  // Runs on the copy without the lock, so a script may itself use calls() or set_script.
  return script(call);
}

ProviderCall FakeProviderService::call_of(std::size_t connection, std::string body) {
  ProviderCall call;
  call.connection = connection;
  // A body that isn't a JSON object still gives a call, with an empty method and the body kept, so
  // it is recorded and the script decides the reply.
  if (auto parsed = core::json::parse(body); parsed && parsed->is_object()) {
    const auto& object = parsed->as_object();
    if (const auto* method = object.if_contains("method"); method && method->is_string()) {
      call.method = std::string(method->get_string());
    }
    // Parameters are kept as JSON text written anew from the parsed value, so spacing can differ
    // from the peer's; body has the original text.
    if (const auto* params = object.if_contains("params")) call.params = core::json::serialize(*params);
    // Only integer ids are kept; a string id leaves call.id unset, and the reply then carries
    // null.
    if (const auto* id = object.if_contains("id"); id && id->is_int64()) call.id = static_cast<std::uint64_t>(id->get_int64());
  }
  // Moved last, since the parse above still needs the text.
  call.body = std::move(body);
  return call;
}

// Exchanges two handshake lines with fixed replies and then serves one call. The content of the
// peer's lines is not examined: accept alone decides the outcome, and the session id is the same
// in both server messages.
void FakeProviderService::serve_zelq(Connection& connection, bool accept) {
  if (!connection.read_line()) return;  // ClientHello
  connection.write(
      "{\"version\":1,\"server_ephemeral_pub\":\"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=\",\"challenge\":"
      "\"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\",\"session_id\":\"00112233445566778899aabbccddeeff\"}\n");
  if (!connection.read_line()) return;  // ChallengeResponse
  if (!accept) {
    connection.write("{\"error\":\"handshake_failed\",\"reason\":\"family_verification\"}\n");
    connection.close();
    return;
  }
  connection.write("{\"cipher\":\"chacha20_poly1305\",\"session_id\":\"00112233445566778899aabbccddeeff\"}\n");
  // The call after the handshake is read and answered as a plain JSON line on the same connection.
  serve_json_line(connection);
}

void FakeProviderService::serve_json_line(Connection& connection) {
  auto line = connection.read_line();
  if (!line) return;
  std::string body = std::move(*line);
  // read_line leaves the newline on; it is removed so that the recorded body holds just the JSON
  // text.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  const ProviderCall call = call_of(connection.index(), std::move(body));
  const ProviderAnswer reply = answer(connection, call);
  switch (reply.kind) {
    case ProviderAnswer::Kind::Result:
    case ProviderAnswer::Kind::Error: connection.write(provider_jsonrpc_answer(call, reply) + "\n"); return;
    case ProviderAnswer::Kind::Raw:
      // Raw text goes out without an added newline, so the script must include one if the peer
      // should see a full line.
      connection.write(reply.text);
      if (reply.keep_open) connection.hold();
      return;
    case ProviderAnswer::Kind::Silent: connection.hold(); return;
    case ProviderAnswer::Kind::Close: connection.close(); return;
  }
}

void FakeProviderService::serve_http(Connection& connection) {
  auto request = read_http_request(connection);
  if (!request) return;
  const ProviderCall call = call_of(connection.index(), request->body);
  const ProviderAnswer reply = answer(connection, call);
  switch (reply.kind) {
    case ProviderAnswer::Kind::Result:
    case ProviderAnswer::Kind::Error:
      // http_status matters only here, for results and errors; a JSON-RPC error keeps whatever
      // status the answer carries.
      connection.write(http_response(reply.http_status, provider_jsonrpc_answer(call, reply)));
      connection.close();
      return;
    case ProviderAnswer::Kind::Raw:
      // Nothing is wrapped around raw text, so it must bring its own status line and headers to
      // count as a response.
      connection.write(reply.text);
      if (reply.keep_open) {
        connection.hold();
      } else {
        connection.close();
      }
      return;
    case ProviderAnswer::Kind::Silent: connection.hold(); return;
    case ProviderAnswer::Kind::Close: connection.close(); return;
  }
}

void FakeProviderService::serve_binary(Connection& connection) {
  serve_binrpc(
      connection,
      [&](const BinrpcCall& envelope) {
        ProviderCall call;
        call.connection = envelope.connection;
        // The arguments are two texts in a row, the method name and then its parameters; each
        // take_text moves the view past what it read.
        std::string_view arguments = envelope.arguments;
        auto method = take_text(arguments);
        auto args = take_text(arguments);
        // Checked before answer is called, so an envelope that fails here closes the connection
        // without appearing in calls() or reaching the script.
        if (!method || !args || envelope.method != 0) return BinrpcAction::close();
        call.method = std::move(*method);
        call.params = std::move(*args);
        const ProviderAnswer reply = answer(connection, call);
        std::string payload;
        switch (reply.kind) {
          case ProviderAnswer::Kind::Result:
          case ProviderAnswer::Kind::Error:
            put_varint(payload, 0);  // the call's response variant
            // Selects the alternative of the answer: 0 for a result, 1 for an error, each followed
            // by the text as given, without the JSON-RPC wrapping of the other transports.
            put_varint(payload, reply.kind == ProviderAnswer::Kind::Result ? 0 : 1);
            put_text(payload, reply.text);
            return BinrpcAction::reply(std::move(payload));
          // The text becomes the whole frame payload, so a script that wants a matching reply has
          // to put the call id in itself.
          case ProviderAnswer::Kind::Raw: return BinrpcAction{BinrpcAction::Kind::Raw, reply.text};
          case ProviderAnswer::Kind::Silent: return BinrpcAction::silent();
          case ProviderAnswer::Kind::Close: return BinrpcAction::close();
        }
        // Reached only if kind holds none of the listed values; it gives the lambda a return on
        // that path too.
        return BinrpcAction::close();
      },
      [&](const BinrpcCall&) {
        {
          std::lock_guard lock(mutex_);
          // Cancellations are only counted, not added to calls_, so wait_for_calls doesn't count
          // them.
          ++cancels_;
        }
        connection.server().notify_changed();
      });
}

}  // namespace dravolumen::fake_siblings
