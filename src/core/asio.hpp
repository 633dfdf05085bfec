#pragma once
// One place that decides how the project spells Asio: the Boost flavour, C++20 coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ns {
namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;
}  // namespace ns
