// The coroutine type of every task on the event loop.
//
// Kept apart from loop.h so that headers declaring coroutine operations pull
// in only Asio's awaitable, not the whole reactor.
//
// The tree is built with clang 16 (CMakeLists.txt refuses g++ before 13,
// which destroys some temporaries of a co_await expression twice and refuses
// braced lists passed to an awaited call); loop/coroutine_test.cc holds the
// forms compilers have got wrong, so coroutine bodies are written as any
// other C++.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::loop {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace zelk::loop
