// A test server written in Python (python3, a script of the tree) run as a
// child process: it is started with its standard input and output on
// pipes, announces its port with a first line "port <n>", reports on the
// rest of its standard output and ends when its standard input closes.
// The kernel ends it with the thread that started it (parent death
// signal), and the destructor kills and reaps it, so no test leaves it
// behind.
//
// Thread-safety: Send may be called from any thread; ReadLine from one
// reader thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::testkit {

class PythonServer {
 public:
  // Runs "python3 <script> <args...>" and reads its port.
  static base::Result<std::unique_ptr<PythonServer>> Start(const std::string& script,
                                                           const std::vector<std::string>& args);
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  uint16_t Port() const { return port_; }
  // The next line of its standard output without the newline; none at its
  // end.
  std::optional<std::string> ReadLine();
  // Writes one line to its standard input.
  base::Error Send(std::string_view line);
  // Ends it: standard input closed, SIGKILL, reaped. Idempotent; later
  // ReadLine calls see the end.
  void Stop();

 private:
  PythonServer() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  uint16_t port_ = 0;
  std::mutex sendMu_;
};

}  // namespace zelk::testkit
