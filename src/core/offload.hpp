#pragma once
// CPU-heavy work on large outside input (parsing a server's answer of tens of megabytes) runs on
// a worker thread, so that the event loop keeps answering the host meanwhile.
#include <type_traits>
#include <utility>

#include "core/asio.hpp"

namespace ns {

// The worker that offload() runs on: one thread, started at the first use.
Executor offload_executor();

// Runs fn() on the worker and resumes the caller on its own executor with the result or the
// failure. fn must own what it touches: it runs to its end even when the caller is cancelled.
// Callers name the closure they pass rather than write it inside the co_await (see body below).
// Destroys `value` on the worker, after whatever it runs already: freeing a parsed request of
// millions of members takes the event loop a fraction of a second, handing it over takes nothing.
template <class T>
void release_off_loop(T value) {
    auto release = [value = std::move(value)]() mutable { T gone = std::move(value); };
    asio::post(offload_executor(), std::move(release));
}

template <class F>
awaitable<std::invoke_result_t<F&>> offload(F fn) {
    using R = std::invoke_result_t<F&>;
    // Named, not a temporary inside the co_await: g++ 12 destroys such a closure twice.
    auto body = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(offload_executor(), std::move(body), asio::use_awaitable);
}

}  // namespace ns
