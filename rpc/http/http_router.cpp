#include "rpc/http/http_router.hpp"

#include <exception>
#include <span>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/codec/json.hpp"
#include "rpc/jsonrpc/request_processing.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {
namespace {

namespace bj = boost::json;
namespace beast = boost::beast;

constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

HttpResponse http_router_empty(unsigned status) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"access-control-allow-origin", "*"}, {"vary", std::string{kCorsVary}}};
  return response;
}

HttpResponse http_router_text(unsigned status, std::string body) {
  HttpResponse response = http_router_empty(status);
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

// A JSON body already written.
HttpResponse http_router_json_text(unsigned status, std::string body) {
  HttpResponse response = http_router_empty(status);
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

// Compact JSON with members sorted, one response or a batch of them ("[…]"); a value that
// cannot be written (none that request processing makes) gets 500 with the writer's text.
HttpResponse http_router_json(unsigned status, std::span<const JsonRpcResponse> responses, bool batch) {
  std::string body;
  body.reserve(128);
  try {
    if (batch) body.push_back('[');
    for (std::size_t i = 0; i < responses.size(); ++i) {
      if (i > 0) body.push_back(',');
      append_jsonrpc_response(body, responses[i]);
    }
    if (batch) body.push_back(']');
  } catch (const std::exception& error) {
    return http_router_text(500, error.what());
  }
  return http_router_json_text(status, std::move(body));
}

HttpResponse http_router_json(unsigned status, const JsonRpcResponse& response) {
  return http_router_json(status, std::span<const JsonRpcResponse>(&response, 1), false);
}

}  // namespace

namespace {

// The path of a request target: in origin form ("/rpc?x") as it stands, in absolute form
// ("http://127.0.0.1:9401/rpc"), which an HTTP/1.1 server must accept, after its scheme and
// authority ("/" when nothing follows them). The query is left out.
std::string_view http_target_path(std::string_view target) {
  const auto scheme_is = [&](std::string_view scheme) {
    return target.size() > scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme);
  };
  const std::size_t scheme = scheme_is("http://") ? 7 : scheme_is("https://") ? 8 : 0;
  if (scheme != 0) {
    const std::size_t path = target.find_first_of("/?#", scheme);
    if (path == std::string_view::npos || target[path] != '/') return "/";
    target.remove_prefix(path);
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

HttpRoute http_route_of(std::string_view method, std::string_view target) {
  if (method == "OPTIONS") return HttpRoute::Preflight;
  const std::string_view path = http_target_path(target);
  if (path != "/rpc") return HttpRoute::NotFound;
  return method == "POST" ? HttpRoute::RpcPost : HttpRoute::MethodNotAllowed;
}

HttpResponse HttpRouter::answer(HttpRoute route) const {
  switch (route) {
    case HttpRoute::Preflight: {
      HttpResponse response = http_router_empty(200);
      response.headers.emplace_back("access-control-allow-methods", "POST,OPTIONS");
      response.headers.emplace_back("access-control-allow-headers", "content-type");
      return response;
    }
    case HttpRoute::MethodNotAllowed: {
      HttpResponse response = http_router_empty(405);
      response.headers.emplace_back("allow", "POST");
      return response;
    }
    case HttpRoute::RpcPost:  // answered by handle_rpc_post; never asked here
    case HttpRoute::NotFound:
      break;
  }
  return http_router_empty(404);
}

HttpResponse HttpRouter::body_too_large() const { return http_router_text(413, std::string{kHttpBodyTooLargeText}); }

HttpResponse HttpRouter::body_unreadable(std::string_view reason) const {
  return http_router_text(400, fmt::format("Failed to buffer the request body: {}", reason));
}

boost::asio::awaitable<HttpResponse> HttpRouter::handle_rpc_post(std::string body, CallerOrigin origin) const {
  const CallerContext caller{std::nullopt, std::nullopt, std::nullopt, origin};
  const JsonRpcScope scope{dispatcher_, server_, gate_, caller};
  // The usual append, as on the line transports: no tree, and a small answer. A body is a
  // request of its own, so nothing is kept from one to the next.
  AppendLineMemory memory;
  if (std::string answer; answer_append_line(body, scope, memory, answer)) {
    co_return http_router_json_text(200, std::move(answer));
  }
  core::json::RepeatedKeyWatch watch{kEnvelopeMembers, {}};
  // The tree of the body lives in one arena, released whole with this frame; declared before
  // the tree, it outlives every value built in it. Its first block holds a usual request.
  bj::monotonic_resource arena(kJsonRpcArenaBytes);
  auto parsed = core::json::parse(body, watch, &arena);
  body = std::string{};  // the tree holds what is needed; the text goes now
  if (!parsed) {
    const std::string text = jsonrpc_parse_error_text(parsed.error());
    core::log::kJsonRpcHttp.warn("JSON-RPC parse error", {{"error", text}});
    co_return http_router_json(400, jsonrpc_error_response(nullptr, -32700, "Parse error", text));
  }
  if (bj::array* batch = parsed->if_array()) {
    if (batch->empty()) co_return http_router_json(400, jsonrpc_empty_batch_response());
    std::vector<JsonRpcResponse> responses;
    responses.reserve(batch->size());
    std::size_t next_repeat = 0;
    for (std::size_t i = 0; i < batch->size(); ++i) {
      std::uint32_t repeated = 0;
      if (next_repeat < watch.found.size() && watch.found[next_repeat].element == i) {
        repeated = watch.found[next_repeat++].keys;
      }
      JsonRpcResponse response = co_await process_jsonrpc_message(std::move((*batch)[i]), repeated, scope);
      (*batch)[i] = nullptr;
      responses.push_back(std::move(response));
    }
    co_return http_router_json(200, responses, true);
  }
  const std::uint32_t repeated = repeated_envelope_members(watch, core::json::RepeatedKeys::kWholeText);
  JsonRpcResponse response = co_await process_jsonrpc_message(std::move(*parsed), repeated, scope);
  co_return http_router_json(200, response);
}

std::shared_ptr<const HttpRouter> build_http_router(const std::shared_ptr<core::DagEngine>& engine,
                                                    MethodDispatcher& dispatcher, const GateFactory& make_gate,
                                                    const core::EnvLookup& env) {
  MethodGate gate = make_gate(auth_mode_from_env(env));
  auto server = std::make_shared<DravoLumenRpcServer>(engine);
  return std::make_shared<const HttpRouter>(dispatcher, std::move(server), std::move(gate));
}

}  // namespace dravolumen::rpc
