// Stream handlers for tests written as plain functions.
#pragma once

#include <functional>
#include <memory>

#include "link/link.h"
#include "link/tasks.h"
#include "loop/wait.h"

namespace zelk::link::testing {

using StreamFunc = std::function<void(std::shared_ptr<Stream>)>;

// Runs `fn` on the loop, in the handler's task; `fn` must not block.
inline Handler Inline(StreamFunc fn) {
  return [fn = std::move(fn)](base::Context, std::shared_ptr<Stream> s) -> loop::Task<void> {
    fn(std::move(s));
    co_return;
  };
}

// Runs `fn` on a thread of `group`, for test servers written with blocking
// stream calls; the handler's task ends when `fn` returns. The group joins
// its threads when it goes away, so declare it before what `fn` uses.
inline Handler Blocking(TaskGroup& group, StreamFunc fn) {
  return [&group, fn = std::move(fn)](base::Context, std::shared_ptr<Stream> s) -> loop::Task<void> {
    auto w = std::make_shared<loop::Waker>();
    group.Spawn([fn, s, w] {
      fn(s);
      w->Wake();
    });
    co_await w->Wait();
  };
}

}  // namespace zelk::link::testing
