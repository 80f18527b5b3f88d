// The coroutine type of every task on the event loop.
//
// Kept apart from loop.h so that headers declaring coroutine operations pull
// in only Asio's awaitable, not the whole reactor.
//
// The tree is built with clang 19 (CMakeLists.txt refuses clang before 17,
// which keeps a thread-local's address across a co_await, and g++);
// loop/coroutine_test.cc holds the forms compilers have got wrong, so
// coroutine bodies are written as any other C++.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::loop {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace zelk::loop
