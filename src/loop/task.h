// The coroutine type of every task on the event loop.
//
// Kept apart from loop.h so that headers declaring coroutine operations pull
// in only Asio's awaitable, not the whole reactor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::loop {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace zelk::loop
