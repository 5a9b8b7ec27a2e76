// The prototype behind the choice of execution model: one cache hit seen from the request's
// side, a lookup that passes through a few layers and waits for a reply that arrives on a later
// turn of the same event loop. Stackful tasks keep the layers plain functions; C++20 coroutines
// make each layer a coroutine frame of its own.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "internal/platform/task/task.h"

namespace {

namespace asio = boost::asio;
namespace task = morgenfeld::platform::task;

constexpr int kLayers = 4;  // handler, catalogue, cache, client

// The reply comes back from the loop, as a connection's read handler would deliver it.
std::string TaskGet(task::Loop& loop, int layer) {
  if (layer > 0) return TaskGet(loop, layer - 1);
  task::Event reply;
  loop.Post([&reply] { reply.Notify(); });
  reply.Wait();
  return "value";
}

void BM_HitAsTask(benchmark::State& state) {
  task::Loop loop;
  task::Spawn(loop, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(TaskGet(loop, kLayers));
    loop.Stop();
  });
  loop.Run();
}
BENCHMARK(BM_HitAsTask);

template <class Token>
auto AsyncReply(asio::io_context& ioc, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&ioc](auto handler) { asio::post(ioc, std::move(handler)); }, token);
}

asio::awaitable<std::string> CoroutineGet(asio::io_context& ioc, int layer) {
  if (layer > 0) co_return co_await CoroutineGet(ioc, layer - 1);
  co_await AsyncReply(ioc, asio::use_awaitable);
  co_return "value";
}

void BM_HitAsCoroutine(benchmark::State& state) {
  asio::io_context ioc(1);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) benchmark::DoNotOptimize(co_await CoroutineGet(ioc, kLayers));
      },
      asio::detached);
  ioc.run();
}
BENCHMARK(BM_HitAsCoroutine);

// Starting a request: a task of its own against a coroutine spawned on the loop.
void BM_StartTask(benchmark::State& state) {
  task::Loop loop;
  task::Spawn(loop, [&] {
    for (auto _ : state) {
      task::Event done;
      task::Spawn(loop, [&done] { done.Notify(); });
      done.Wait();
    }
    loop.Stop();
  });
  loop.Run();
}
BENCHMARK(BM_StartTask);

void BM_StartCoroutine(benchmark::State& state) {
  asio::io_context ioc(1);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          co_await asio::co_spawn(
              ioc, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable);
        }
      },
      asio::detached);
  ioc.run();
}
BENCHMARK(BM_StartCoroutine);

}  // namespace
