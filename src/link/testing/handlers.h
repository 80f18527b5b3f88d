// Stream handlers for tests written as plain functions.
#pragma once

#include <functional>
#include <memory>

#include "link/link.h"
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

}  // namespace zelk::link::testing
