// PageServer: a small HTTP server on 127.0.0.1 that serves the files of one
// folder to a browser under test.
//
// GET and HEAD only; paths that leave the folder (".." segments, encoded
// slashes), folders and missing files get 404 and other methods 405. "/" serves
// index.html. Responses are never cached, so an edited page is seen at once.
//
// Thread-safety: the accessors may be called from any thread; Stop and the
// destructor must not race with each other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::testkit {

class PageServer {
 public:
  // Serves `root` on an unused port of 127.0.0.1.
  static base::Result<std::unique_ptr<PageServer>> Start(std::string root);

  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>/<path>" (`path` without its leading slash).
  std::string Url(std::string_view path = "") const;

  // Closes the listener and every connection. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::testkit
