// FakeHost: a web host for tests on 127.0.0.1 (a Python child process,
// testdata/fake_host.py) that serves the files of a folder, over TLS when
// given a TestCA, and reports every request it gets.
//
// Besides plain files, a file "<path>.status" sets the answer's status,
// "<path>.redirect" redirects to the URL it holds, "<path>.hang" keeps the
// request waiting for ever, "<path>.truncate" ends the connection one
// byte short of the length it announced and "<path>.stall" sends all but
// that byte and then nothing more; "<path>.then" answers every request of
// the path after the first (with markers of its own: "<path>.then.stall");
// "post.hang" in the folder keeps every POST waiting (otherwise answered
// 204).
//
// Thread-safety: NextRequest may be called from any thread; the rest from
// the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "testkit/python_server.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/timed_queue.h"

namespace zelk::testkit {

class FakeHost {
 public:
  struct Request {
    std::string method;
    std::string path;  // with the query
    std::string contentType;
    std::string accept;
    std::string userAgent;
    std::string body;
  };

  // Serves `root`; with `ca`, over TLS with its server certificate.
  static base::Result<std::unique_ptr<FakeHost>> Start(const std::string& root, const TestCA* ca = nullptr);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  uint16_t Port() const { return port_; }
  // "http(s)://127.0.0.1:<port>/<path>".
  std::string Url(std::string_view path = "") const;
  // The next request in arrival order, waiting up to `timeout`.
  std::optional<Request> NextRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The requests that have arrived and were not taken yet, without waiting.
  std::vector<Request> TakeRequests();

 private:
  FakeHost() = default;
  bool tls_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<PythonServer> server_;
  std::thread reader_;
  TimedQueue<Request> requests_;
};

// A fake host over TLS with a CA made for it, each in a temporary folder of
// its own: for fixtures, which call Start in SetUp and then use `host`,
// `site` (the folder served) and `ca`.
struct TLSFakeHost {
  TempDir site{"zelk-host"};
  TempDir certs{"zelk-host-ca"};
  TestCA ca{certs.path()};
  std::unique_ptr<FakeHost> host;

  base::Error Start() {
    if (!ca.ok()) return base::Error::New("fake host: no test CA");
    auto h = FakeHost::Start(site.path(), &ca);
    if (!h.ok()) return h.error();
    host = std::move(*h);
    return {};
  }
};

}  // namespace zelk::testkit
