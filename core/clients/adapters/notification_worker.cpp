/*
 * Runs queued closures on a fixed set of threads started by the constructor. post appends to
 * waiting_, run takes from its front, and mutex_ guards that queue and stopping_. Once the
 * destructor sets stopping_, post refuses and each thread returns after the closure it has in
 * hand.
 */
#include "core/clients/adapters/notification_worker.hpp"

namespace dravolumen::core {

NotificationWorker::NotificationWorker(Limits limits) : limits_(std::move(limits)) {
  threads_.reserve(limits_.threads);
  for (std::size_t i = 0; i < limits_.threads; ++i) {
    auto thread = OwnedThread::start(ThreadKind::Notification, [this](std::stop_token) { run(); }, limits_.start_thread);
    if (!thread) {
      log::error("notification thread not started", {{"error", thread.error().message()}});
      continue;
    }
    threads_.push_back(std::move(*thread));
  }
}

NotificationWorker::~NotificationWorker() {
  std::deque<std::function<void()>> dropped;
  {
    // The flag changes under the mutex, or a thread between its test and its wait could miss the
    // wake-up. The waiting closures are swapped out so that they are destroyed without the lock.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  ready_.notify_all();
  for (OwnedThread& thread : threads_) thread.join();
}

bool NotificationWorker::post(std::function<void()> deliver) {
  {
    std::lock_guard lock(mutex_);
    // With the default limits two closures may run while 64 wait; the next is refused.
    if (stopping_ || threads_.empty() || waiting_.size() >= limits_.max_waiting) return false;
    waiting_.push_back(std::move(deliver));
  }
  ready_.notify_one();
  return true;
}

void NotificationWorker::post_logged(std::string method, std::function<std::expected<void, CoreError>()> deliver,
                                     log::Level level, std::string_view failure_line) {
  // failure_line is captured as a view, so its text must live until the delivery ends.
  const bool queued = post([method, deliver = std::move(deliver), level, failure_line] {
    if (auto delivered = deliver(); !delivered) {
      log::write(level, failure_line, {{"method", method}, {"error", delivered.error().message()}});
    }
  });
  if (!queued) {
    // threads_ can be read without the lock because only the constructor fills it.
    log::write(level, failure_line,
               {{"method", method}, {"error", threads_.empty() ? "no notification thread" : "notification queue full"}});
  }
}

void NotificationWorker::run() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      next();
    } catch (const std::exception& error) {
      log::error("notification delivery failed", {{"error", error.what()}});
    }
  }
}

}  // namespace dravolumen::core
