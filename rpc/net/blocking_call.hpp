#pragma once

// Awaiting a blocking job on the worker pool from a coroutine. Asio: include from server
// sources only.
//
// The job runs on a pool thread; the coroutine resumes on its own executor (its strand)
// with the job's value, or with the job's exception rethrown. The I/O context counts the
// job as outstanding work, so it does not run out of work while a job is away.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/net/worker_pool.hpp"

// GCC gives a coroutine's frame the linkage of the callables it holds, and warns when a
// callable from an anonymous namespace (a server's lambda, as usual) ends up in the frame of a
// template from a header. Each frame is made and used inside the one source that instantiates
// it, so nothing crosses sources.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace dravolumen::rpc {

template <class Job>
  requires(!std::is_void_v<std::invoke_result_t<Job&>>)
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(WorkerPool& pool, Job job) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<Job&>;
  auto initiate = [&pool](auto handler, Job job) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.submit([handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<Result> value;
      try {
        value.emplace(job());
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
      work.reset();
    });
  };
  std::optional<Result> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiate), asio::use_awaitable, std::move(job));
  co_return std::move(*result);
}

}  // namespace dravolumen::rpc

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
