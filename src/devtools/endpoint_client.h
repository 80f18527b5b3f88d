// The HTTP client for DevTools endpoints, on the loop's libcurl driver.
//
// It never uses a proxy (proxy settings of the environment are ignored),
// never asks for or undoes a content encoding (no Accept-Encoding), and
// never follows a redirect: a redirect is the answer. Only http and https
// are spoken; https verifies the peer and its name as curl does by default.
//
// Limits: a body longer than Options::maxBodyBytes ends the request with an
// error; Options::timeLimit, when set, bounds each request as a whole; the
// caller's context bounds it too.
//
// Thread-safety: an EndpointClient is immutable; Do and Get may run from
// many tasks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "curl/driver.h"
#include "loop/task.h"

namespace zelk::devtools {

struct EndpointResponse {
  int Status = 0;
  // The status line's code and reason, "404 Not Found".
  std::string StatusText;
  // Header names as the server wrote them, in order.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

class EndpointClient {
 public:
  struct Options {
    // The transfers' driver; curl::SharedDriver() when null.
    curl::Driver* transport = nullptr;
    // Each request's time limit; zero for none.
    std::chrono::milliseconds timeLimit{0};
    size_t maxBodyBytes = size_t{16} << 20;
  };

  EndpointClient() = default;
  explicit EndpointClient(Options options) : options_(options) {}

  // One request without a body; the answer whatever its status.
  loop::Task<base::Result<EndpointResponse>> Do(base::Context ctx, std::string method, std::string url) const;
  loop::Task<base::Result<EndpointResponse>> Get(base::Context ctx, std::string url) const {
    return Do(std::move(ctx), "GET", std::move(url));
  }

 private:
  Options options_;
};

}  // namespace zelk::devtools
