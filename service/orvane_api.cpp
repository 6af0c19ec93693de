/*
 * Tells an orchestrator listening on a Unix socket which methods this service offers and where its
 * own socket is, with one JSON line in each direction. Announcement::start launches the thread on
 * which run() looks for a socket that answers, builds the request, has send() exchange it and logs
 * the reply. The probe's connection is closed before send() opens its own, so an orchestrator that
 * answered the probe can still fail the exchange. The caller learns nothing of the outcome, which
 * ends in the log. The StopSignal passed to start() reaches the probes, the connect and the
 * deadline of the exchange.
 */
#include "service/orvane_api.hpp"

#include <sys/stat.h>
#include <unistd.h>


#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"
#include "core/codec/json.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/clients/transport/stream_io.hpp"
#include "rpc/method_table.hpp"
#include "service/cli.hpp"

namespace dravolumen::service {

namespace {

constexpr core::log::Source kOrvaneLog{"dravolumen_service::orvane_api"};

// Strips only the four characters JSON counts as whitespace. For " {}\r\n" `first` is 1 and the
// last kept index is 2, so 2 - 1 + 1 = 2 characters remain. Blank input gives an empty string.
std::string trim_json_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Reads a count for the log line and gives 0 when `result` is no object, the key is absent, or the
// value is negative or not an integer. Boost.JSON holds signed and unsigned integers as different
// kinds, so both are tried.
std::uint64_t registered_count(const boost::json::value& result, std::string_view key) {
  const auto* object = result.if_object();
  if (!object) return 0;
  const auto* value = object->if_contains(key);
  if (!value) return 0;
  if (value->is_uint64()) return value->as_uint64();
  if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  return 0;
}

}  // namespace

bool launcher_socket_alive(const std::filesystem::path& path, const core::StopSignal* stop) {
  // A path that does not exist is answered here, without a connect.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  // The stream is closed when it goes out of scope, before anything is sent.
  return core::connect_endpoint(core::endpoint::Uds{path.string()}, kLauncherProbeLimit, stop).has_value();
}

std::optional<std::filesystem::path> find_launcher_socket(const core::EnvLookup& env, const core::StopSignal* stop) {
  const std::string family = env("OXATARVELS_FAMILY_ID").value_or("oxaTarvel");
  // An explicit path that does not answer is not final: the search goes on with the two derived
  // paths.
  if (auto explicit_path = env("ORVANE_API_SOCKET"); explicit_path && launcher_socket_alive(*explicit_path, stop)) {
    return std::filesystem::path(*explicit_path);
  }
  const std::string name = fmt::format("orvane-api-{}.sock", family);
  if (auto runtime = env("XDG_RUNTIME_DIR")) {
    const auto candidate = std::filesystem::path(*runtime) / "quaddex" / name;
    if (launcher_socket_alive(candidate, stop)) return candidate;
  }
  const auto fallback = std::filesystem::path("/tmp/quaddex") / name;
  if (launcher_socket_alive(fallback, stop)) return fallback;
  return std::nullopt;
}

std::string announce_request_line(std::string_view socket_path, std::uint64_t pid) {
  boost::json::array methods;
  for (std::string_view name : core::niche_method_names()) methods.emplace_back(name);
  // The keys stand in alphabetical order, and a Boost.JSON object keeps insertion order, so a new
  // key belongs at its sorted place. A socket path may hold any bytes while JSON text must be
  // UTF-8, hence the replacement.
  boost::json::object params{
      {"attestation", nullptr},
      {"capabilities", boost::json::array{"dag", "integrity", "merkle"}},
      {"cost_hints", boost::json::object{{"dag", 10.0}, {"integrity", 5.0}, {"merkle", 8.0}}},
      {"latency_estimates", boost::json::object{{"dag", 15}, {"integrity", 5}, {"merkle", 10}}},
      {"methods", std::move(methods)},
      {"pid", pid},
      {"semantic_mappings", core::method_aliases_to_json_value()},
      {"signal_tiers", boost::json::array{"nest"}},
      {"socket", core::replace_invalid_utf8(socket_path)},
      {"tarvel", "dravolumen"},
      {"version", kVersion},
  };
  boost::json::object request{
      {"id", 1}, {"jsonrpc", "2.0"}, {"method", "tarvel.announce"}, {"params", std::move(params)}};
  std::string line = core::json::serialize(request);
  // The newline ends the message; JSON escapes line breaks inside strings, so the compact text
  // holds no other.
  line.push_back('\n');
  return line;
}

std::unique_ptr<Announcement> Announcement::start(std::string socket_path, const core::StopSignal& stop,
                                                  core::EnvLookup env, AnnounceLimits limits) {
  // The constructor is private, so std::make_unique could not call it.
  auto announcement =
      std::unique_ptr<Announcement>(new Announcement(std::move(socket_path), stop, std::move(env), limits));
  // The raw pointer stays good when the unique_ptr is moved, since the object itself stays put on
  // the heap. run() may already be going before `thread_` is assigned below, so it must not touch
  // that member.
  auto thread = core::OwnedThread::start(core::ThreadKind::Announcement,
                                         [raw = announcement.get()](std::stop_token) { raw->run(); });
  if (!thread) {
    kOrvaneLog.warn("quaddex Orvane API announce not started", {{"error", thread.error().message()}});
    return nullptr;
  }
  announcement->thread_ = std::move(*thread);
  return announcement;
}

Announcement::Announcement(std::string socket_path, const core::StopSignal& stop, core::EnvLookup env,
                           AnnounceLimits limits)
    : socket_path_(std::move(socket_path)), stop_(stop), env_(std::move(env)), limits_(limits) {}

// The join comes before any member is destroyed, because run() reads them until it returns.
Announcement::~Announcement() { stop(); }

// Only joins; it does not request the stop signal. Without that request the wait can reach about
// 13 s with the default limits: three probes of 2 s, a connect of 2 s and 5 s for the exchange.
void Announcement::stop() { thread_.join(); }

// Makes one exchange on a fresh connection, closed on every return. Each error text names the step
// that failed.
std::expected<boost::json::value, std::string> Announcement::send(const std::filesystem::path& orchestrator,
                                                                  const std::string& request) {
  auto stream = core::connect_endpoint(core::endpoint::Uds{orchestrator.string()}, limits_.connect, &stop_);
  if (!stream) {
    if (const auto* failed = std::get_if<core::transport_error::ConnectionFailed>(&stream.error().value)) {
      return std::unexpected(fmt::format("orvane-api connect: {}", failed->io_error));
    }
    // Every transport error other than ConnectionFailed gets this text.
    return std::unexpected(std::string("orvane-api connect timeout"));
  }
  // One bound for the write and the reply line: an orchestrator that stops reading holds the
  // announcement no longer than one that never answers.
  const core::StreamDeadline deadline = core::stream_deadline_after(limits_.reply, &stop_);
  if (auto written = core::stream_write_all(stream->native_handle(), request, deadline); !written) {
    return std::unexpected(fmt::format("orvane-api write: {}", written.error().text));
  }
  // The length cap, 1,048,576 bytes by default, bounds the memory a peer can make this thread hold
  // by never ending its line.
  auto line = core::stream_read_line(stream->native_handle(), deadline, limits_.max_reply_bytes);
  if (!line) {
    if (line.error().timed_out()) return std::unexpected(std::string("orvane-api read timeout"));
    if (line.error().kind == core::StreamIoError::Kind::TooLong) {
      return std::unexpected(fmt::format("orvane-api read: reply line exceeds {} bytes", limits_.max_reply_bytes));
    }
    return std::unexpected(fmt::format("orvane-api read: {}", line.error().text));
  }
  // A blank reply line is trimmed to nothing, which is not valid JSON, and so ends as a parse
  // error.
  auto parsed = core::json::parse(trim_json_space(*line));
  if (!parsed) return std::unexpected(fmt::format("orvane-api parse: {}", parsed.error().text()));
  return std::move(*parsed);
}

void Announcement::run() {
  const auto orchestrator = find_launcher_socket(env_, &stop_);
  if (!orchestrator) {
    kOrvaneLog.debug("quaddex orvane-api socket not found (standalone mode)");
    return;
  }
  const std::string request = announce_request_line(socket_path_, static_cast<std::uint64_t>(::getpid()));
  auto reply = send(*orchestrator, request);
  if (!reply) {
    kOrvaneLog.debug("quaddex Orvane API announce failed (non-fatal)",
                     {{"error", reply.error()}, {"socket", orchestrator->string()}});
    return;
  }
  const auto* object = reply->if_object();
  // A reply that is valid JSON but no object, such as an array, is dropped without a log line, as
  // is an object with neither "result" nor "error".
  if (!object) return;
  // A "result" of any shape counts as acceptance and is looked at before "error"; counts it lacks
  // are logged as 0.
  if (const auto* result = object->if_contains("result")) {
    kOrvaneLog.info("Announced to quaddex Orvane API",
                    {{"capabilities", registered_count(*result, "capabilities_registered")},
                     {"methods", registered_count(*result, "methods_registered")}});
  } else if (const auto* error = object->if_contains("error")) {
    kOrvaneLog.warn("quaddex Orvane API rejected announce", {{"error", core::json::serialize(*error)}});
  }
}

}  // namespace dravolumen::service
