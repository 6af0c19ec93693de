/*
 * Runs a body on a named thread and ties its end to the object that holds it. OwnedThread::start
 * passes kind and body to a factory; the system one wraps them in owned_thread_run inside a
 * std::jthread and turns a failed creation into a ThreadStartFailed. Destruction and move
 * assignment request a stop before they join, so a body that ignores its token holds them up for
 * as long as it runs.
 */
#include "core/base/owned_thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"

namespace dravolumen::core {
namespace {

constexpr log::Source kThreadLog{"dravolumen_core::threads"};

// The body as the thread runs it: named, and no exception leaves it (std::terminate would end
// the process for a failure of one task).
void owned_thread_run(ThreadKind kind, std::move_only_function<void(std::stop_token)>& body, std::stop_token stop) {
  // The copy gives pthread_setname_np a null-terminated string. Linux refuses names over 15 bytes,
  // and with the result ignored such a thread would just keep the name it inherited.
  const std::string name(thread_kind_name(kind));
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  try {
    body(std::move(stop));
  } catch (const std::exception& error) {
    kThreadLog.error("thread ended by an exception", {{"thread", name}, {"error", error.what()}});
  } catch (...) {
    kThreadLog.error("thread ended by an exception", {{"thread", name}, {"error", "unknown exception"}});
  }
}

}  // namespace

std::string_view thread_kind_name(ThreadKind kind) {
  switch (kind) {
    case ThreadKind::LogWriter: return "dv-log";
    case ThreadKind::MeshTask: return "dv-mesh";
    case ThreadKind::Heartbeat: return "dv-heartbeat";
    case ThreadKind::Announcement: return "dv-announce";
    case ThreadKind::OutboundLoop: return "dv-outbound";
    case ThreadKind::Resolver: return "dv-resolver";
    case ThreadKind::Notification: return "dv-notify";
  }
  // Reached only by a value outside the enumerators; with no default label, the compiler can warn
  // about a kind left out above.
  return "dv-thread";
}

std::string ThreadStartFailed::message() const {
  return fmt::format("could not start the {} thread: {}", thread_kind_name(kind), text);
}

const ThreadFactory& system_thread_factory() {
  static const ThreadFactory factory = [](ThreadKind kind, std::move_only_function<void(std::stop_token)> body)
      -> std::expected<std::jthread, ThreadStartFailed> {
    try {
      // std::jthread passes its own stop token because the lambda accepts one first; mutable lets
      // the captured body be handed on as a non-const reference.
      return std::jthread([kind, body = std::move(body)](std::stop_token stop) mutable {
        owned_thread_run(kind, body, std::move(stop));
      });
    } catch (const std::system_error& error) {
      return std::unexpected(ThreadStartFailed{kind, error.code().message()});
    } catch (const std::bad_alloc&) {
      return std::unexpected(ThreadStartFailed{kind, "out of memory"});
    }
  };
  return factory;
}

ThreadFactory failing_thread_factory(std::string text) {
  // The text is copied on each call, so the factory can fail any number of times; the body is
  // dropped without being run.
  return [text = std::move(text)](ThreadKind kind, std::move_only_function<void(std::stop_token)>)
             -> std::expected<std::jthread, ThreadStartFailed> { return std::unexpected(ThreadStartFailed{kind, text}); };
}

std::expected<OwnedThread, ThreadStartFailed> OwnedThread::start(ThreadKind kind,
                                                                 std::move_only_function<void(std::stop_token)> body,
                                                                 const ThreadFactory& factory) {
  auto thread = factory(kind, std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  return OwnedThread(std::move(*thread));
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // The old thread must be gone before the move below: std::jthread's own assignment would also
    // join it, which cannot work from that very thread, while join() detaches there.
    request_stop();
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() {
  request_stop();
  join();
}

void OwnedThread::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

void OwnedThread::join() {
  if (!thread_.joinable()) return;
  // A thread that joins itself gets a std::system_error, which would end the process when thrown
  // out of the destructor.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace dravolumen::core
