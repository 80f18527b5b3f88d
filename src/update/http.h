// GET requests to the release host, run on the event loop through libcurl
// with server verification on: redirects are followed (from https only to
// https), every request (its body included) is bounded in time, bodies that
// are read whole are bounded in size, and only status 200 counts as an
// answer.
//
// Thread-safety: the functions are loop tasks; a Client is a plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "curl/driver.h"
#include "loop/task.h"

namespace zelk::update {

struct Client {
  // Limit of one request, reading of the body included.
  std::chrono::milliseconds limit{std::chrono::seconds(300)};
  // PEM roots to trust instead of the system's; empty for the system's.
  std::string caPem;
};

// The body of `url`, at most `limit` bytes ("response larger than %d
// bytes" beyond); "HTTP %d" for another status than 200. `accept`, when not
// empty, is sent as the Accept header; when empty, no Accept header is sent.
loop::Task<base::Result<std::string>> Get(base::Context ctx, Client client, std::string url, std::size_t limit,
                                          std::string accept);

// Streams the body of `url` to `piece`, called on the driver's strand; a
// piece it cannot take now it answers with curl::Take::kPause, and calls
// the function handed to `onResume` once it can. "HTTP %d" for another
// status than 200, before any piece.
loop::Task<base::Error> Stream(base::Context ctx, Client client, std::string url, std::string accept,
                               std::function<curl::Take(std::string_view)> piece,
                               std::function<void(std::function<void()> resume)> onResume);

}  // namespace zelk::update
