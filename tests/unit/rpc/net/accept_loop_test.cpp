/*
 * Drives the accept loop with real clients over a temporary Unix socket, then checks separately
 * that blocking work resumes on its strand. The fixture binds the socket, starts the loop on a
 * strand and runs the context on a thread of its own, while the test thread acts through clients,
 * the shutdown channel and functions posted to the strand. Accepted connections sit in a vector
 * that is touched on the strand while that thread runs; the stop flag is atomic because the test
 * thread polls it.
 */
#include "rpc/net/accept_loop.hpp"

#include "core/base/log_targets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/base/log.hpp"
#include "rpc/net/blocking_call.hpp"
#include "rpc/net/unix_listener.hpp"
#include "unit/rpc/net/net_test_support.hpp"

namespace dravolumen::rpc {
namespace accept_loop_test {

namespace asio = boost::asio;
using Acceptor = asio::basic_socket_acceptor<asio::local::stream_protocol, asio::strand<asio::io_context::executor_type>>;
using testing::SocketTempDir;
using testing::TestClient;

// A listener on a temporary socket, accepting on its own thread; every accepted connection
// gets one byte "A" and is then held open until the test closes it.
class AcceptLoopFixture {
 public:
  AcceptLoopFixture(std::size_t capacity, ShutdownPolicy policy)
      : limiter(capacity), strand(asio::make_strand(context)) {
    auto listener = bind_unix_listener(temp.path() / "s.sock");
    EXPECT_TRUE(listener);
    path = listener->file().path;
    acceptor = std::make_shared<Acceptor>(strand);
    acceptor->assign(asio::local::stream_protocol(), listener->release());
    asio::co_spawn(strand,
                   accept_until_shutdown(acceptor, channel.receiver(), policy, limiter,
                                         AcceptLoopTexts{core::log::kRpcNet, "test accept failed", "test rejected: limit reached"},
                                         [this](asio::local::stream_protocol::socket socket, ConnectionSlot slot) {
                                           asio::write(socket, asio::buffer("A", 1));
                                           // The slot is stored beside its socket, so the
                                           // connection counts against the limit until the pair is
                                           // erased.
                                           held.emplace_back(std::move(socket), std::move(slot));
                                         }),
                   [this](std::exception_ptr) { stopped = true; });
    // Started after co_spawn has queued the loop, since run() would return at once from a context
    // without work.
    thread = std::thread([this] { context.run(); });
  }
  ~AcceptLoopFixture() {
    // run() returns once no work is left, so the connections and the pending accept are ended
    // first, on the strand that uses them; otherwise join() would wait forever.
    asio::post(strand, [this] {
      held.clear();
      acceptor->close();
    });
    thread.join();
  }

  void drop_held(std::size_t index) {
    std::promise<void> done;
    asio::post(strand, [&] {
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
      done.set_value();
    });
    // The handler refers to this frame's locals, so returning earlier would leave it dangling.
    // Waiting also means the slot is back before the caller connects again.
    done.get_future().wait();
  }

  SocketTempDir temp;
  std::filesystem::path path;
  ShutdownChannel channel;
  ConnectionLimiter limiter;
  // Declared before the strand, acceptor and held sockets, so it is destroyed after them.
  asio::io_context context;
  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<Acceptor> acceptor;
  std::vector<std::pair<asio::local::stream_protocol::socket, ConnectionSlot>> held;
  // Set when the loop's coroutine finishes, whether it returned or threw.
  std::atomic<bool> stopped{false};
  std::thread thread;
};

// Connecting proves little, because the kernel queues a client before it is accepted; the byte
// shows that the handler ran.
bool served(const TestClient& client) {
  auto byte = client.read_exact(1);
  return byte && (*byte)[0] == 'A';
}

TEST(AcceptLoop, RefusesBeyondTheLimitAndServesAgainOnceASlotIsFree) {
  core::log::Capture capture;
  AcceptLoopFixture fixture(2, ShutdownPolicy::OnTrue);
  auto a = TestClient::unix_socket(fixture.path);
  auto b = TestClient::unix_socket(fixture.path);
  // Reading both bytes first ensures that both slots are taken before the third client connects.
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(served(b));
  auto refused = TestClient::unix_socket(fixture.path);
  EXPECT_TRUE(refused.reads_end_of_stream());
  EXPECT_TRUE(capture.contains("WARN test rejected: limit reached"));

  // Index 0 is the first client served; erasing it takes the slots in use from 2 to 1, leaving
  // room for one more.
  fixture.drop_held(0);
  auto c = TestClient::unix_socket(fixture.path);
  EXPECT_TRUE(served(c));
}

TEST(AcceptLoop, StopsOnTrueAndKeepsAcceptedConnections) {
  AcceptLoopFixture fixture(10, ShutdownPolicy::OnTrue);
  auto sender = fixture.channel.sender();
  auto a = TestClient::unix_socket(fixture.path);
  ASSERT_TRUE(served(a));
  sender.send(true);
  // Polls for up to about 5 seconds (500 waits of 10 ms) and leaves as soon as the loop ends.
  for (int i = 0; i < 500 && !fixture.stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fixture.stopped);
  // A loop that merely stopped accepting would leave the listening socket queueing clients, so a
  // failed connect shows it was closed.
  EXPECT_FALSE(TestClient::unix_socket(fixture.path).valid());
  EXPECT_TRUE(a.stays_silent(50));  // still open
}

TEST(AcceptLoop, SendersGoneStopsOnlyWhenThePolicySaysSo) {
  for (auto policy : {ShutdownPolicy::OnTrue, ShutdownPolicy::OnTrueOrSendersGone}) {
    AcceptLoopFixture fixture(10, policy);
    { auto sender = fixture.channel.sender(); }
    if (policy == ShutdownPolicy::OnTrue) {
      // Being served after the sender is gone shows that the loop still accepts.
      auto a = TestClient::unix_socket(fixture.path);
      EXPECT_TRUE(served(a));
      EXPECT_FALSE(fixture.stopped);
    } else {
      for (int i = 0; i < 500 && !fixture.stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(fixture.stopped);
    }
  }
}

TEST(AcceptLoop, AcceptErrorsAreLoggedAndDoNotEndTheLoop) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens a pipe to probe memory; with no descriptor left it reports every
  // virtual call as invalid.
  GTEST_SKIP() << "needs every descriptor used up, which the sanitizer runtime cannot bear";
#endif
  core::log::Capture capture;
  AcceptLoopFixture fixture(10, ShutdownPolicy::OnTrue);
  // Use up every descriptor but one, which the client socket takes: the server's accept then
  // fails with EMFILE until descriptors are freed.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit low = limit;
  // Lowering the soft limit makes the descriptors run out after fewer than 256 opens; the saved
  // limit is restored at the end.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  // Dropped from the list because the client's socket can reuse this number, and the cleanup would
  // then close the client.
  filler.pop_back();
  auto client = TestClient::unix_socket(fixture.path);
  ASSERT_TRUE(client.valid());
  for (int i = 0; i < 500 && !capture.contains("test accept failed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(capture.contains("WARN test accept failed error="));
  // With descriptors free again, the client still waiting in the queue can be accepted, which
  // shows the loop outlived its errors.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_TRUE(served(client));
}

TEST(BlockingCall, ResumesOnTheStrandWithTheValueOrTheException) {
  asio::io_context context;
  // Declared after the io_context so it is joined first: a worker still dropping its copy of
  // the strand executor must not outlive the context (as the service's runtime orders them).
  WorkerPool pool(2);
  auto strand = asio::make_strand(context);
  std::optional<int> value;
  std::string thrown;
  std::thread::id job_thread;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking(pool, [&] {
          job_thread = std::this_thread::get_id();
          return 42;
        });
        EXPECT_TRUE(strand.running_in_this_thread());
        try {
          // The exception is thrown on a worker and must reach the awaiting coroutine, where the
          // catch records its text.
          co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& error) {
          thrown = error.what();
        }
      },
      asio::detached);
  context.run();  // returns only once both jobs came back: each counts as work
  EXPECT_EQ(value, 42);
  EXPECT_EQ(thrown, "boom");
  // The test thread itself ran the strand, so a differing id places the job on a worker.
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

}  // namespace accept_loop_test
}  // namespace dravolumen::rpc
