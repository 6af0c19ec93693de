// The handlers' one way to the facade: the blocking call runs on the worker pool while the I/O
// thread goes on serving, and the handler resumes on its own executor with the call's value.

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rpc/jsonrpc/handler/handler_context.hpp"
#include "unit/rpc/jsonrpc/dispatch_test_support.hpp"

namespace dravolumen::rpc {
namespace handler_context_test {

namespace asio = boost::asio;

struct Seen {
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  std::optional<std::expected<int, HandlerError>> result;
};

// Waits on the pool until the I/O thread, free meanwhile, releases it; a call made inline on
// the I/O thread would never be released and answers the error instead.
asio::awaitable<void> call_waiting_for_release(const HandlerContext& context, std::shared_future<void> released,
                                               Seen& seen) {
  auto op = [released, &seen](DravoLumenRpcServer&, const RequestContext&) -> RpcResult<int> {
    seen.job_thread = std::this_thread::get_id();
    if (released.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return std::unexpected(RpcError{RpcErrorKind::Internal, "the I/O thread was blocked"});
    }
    return 7;
  };
  // Listing sessions grows with the data: the facade places it on the request pool.
  auto awaiting = call_facade(context, kRpcOperationIndex<request::ListSessions>, std::move(op));
  auto result = co_await std::move(awaiting);
  seen.resumed_thread = std::this_thread::get_id();
  seen.result = std::move(result);
}

class HandlerContextTest : public testing::DispatchFixture {};

TEST_F(HandlerContextTest, FacadeCallsRunOnThePoolWhileTheIoThreadServes) {
  asio::io_context io;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const CallerContext caller = testing::own_user_caller();
  const HandlerContext context{server_, pool_, gate_, caller};
  Seen seen;
  auto call = call_waiting_for_release(context, released, seen);
  asio::co_spawn(io, std::move(call), asio::detached);
  asio::post(io, [&] { release.set_value(); });
  io.run();

  ASSERT_TRUE(seen.result.has_value());
  ASSERT_TRUE(seen.result->has_value()) << seen.result->error().message();
  EXPECT_EQ(**seen.result, 7);
  EXPECT_NE(seen.job_thread, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_thread, std::this_thread::get_id());
}

TEST_F(HandlerContextTest, AFacadeErrorBecomesTheHandlersRpcError) {
  asio::io_context io;
  const CallerContext caller = testing::own_user_caller();
  const HandlerContext context{server_, pool_, gate_, caller};
  std::optional<std::expected<void, HandlerError>> out;
  auto failing = [&]() -> asio::awaitable<void> {
    auto op = [](DravoLumenRpcServer& server, const RequestContext& rc) {
      return server.discard_session(rc, core::SessionId{});
    };
    auto awaiting = call_facade(context, kRpcOperationIndex<request::DiscardSession>, std::move(op));
    out = co_await std::move(awaiting);
  };
  auto running = failing();
  asio::co_spawn(io, std::move(running), asio::detached);
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_TRUE(std::holds_alternative<handler_error::Rpc>(out->error().value));
}

}  // namespace handler_context_test
}  // namespace dravolumen::rpc
