// The coroutine type of every task on the event loop.
//
// Kept apart from loop.h so that headers declaring coroutine operations pull
// in only Asio's awaitable, not the whole reactor.
//
// The g++ 12 rule. The compiler this program is built with mishandles a few
// forms inside coroutine bodies; they compile cleanly and fail at run time
// (double destruction, garbage captures). Every coroutine in the tree keeps
// to these four forms instead, and a line that does so for this reason says
// "see loop/task.h" rather than explaining it again:
//
//  1. Name it first. A temporary with a non-trivial destructor (a lambda,
//     std::function, string, shared_ptr, options struct) in the same
//     full-expression as a co_await may be destroyed twice. Build it as a
//     named local, then await:
//
//       auto call = [scan] { return Scan(scan); };      // not Run([scan]{...})
//       auto found = co_await pool.Run(std::move(call));
//
//  2. No braced lists. An initializer_list's backing array is not kept
//     correctly in the frame: fill containers with push_back.
//
//  3. Capturing lambdas are made outside. A lambda that captures the
//     coroutine's own locals, made inside its body, may see garbage: make it
//     in a plain function that takes the values and returns the callable.
//
//  4. No structured bindings across a suspension: name a pair or struct and
//     use its members.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::loop {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace zelk::loop
