// Chromium: Debian's chromium started headless for one test, driven over its
// DevTools endpoint.
//
// The browser runs in a fresh profile folder under the temporary directory,
// in a process group of its own, with a DevTools port chosen by the browser
// or by the test and the background traffic a test does not want turned
// off. Stop (and the destructor) ends the whole group, SIGTERM first and
// SIGKILL after a grace period, and removes the profile, so no test leaves a
// process behind.
//
// The kernel ends the browser when the thread that started it exits (parent
// death signal): start it from a thread that outlives it, such as the test's.
//
// Thread-safety: OpenPage and the accessors may be called from any thread;
// Stop and the destructor must not race with other calls.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "testkit/page.h"

namespace zelk::testkit {

class DevToolsConnection;

inline constexpr char kChromiumPath[] = "/usr/bin/chromium";

// True when `executable` exists and may be run.
bool ChromiumInstalled(const std::string& executable = kChromiumPath);

// How many processes of process group `group` still run (exited processes
// not yet reaped are not counted).
int LiveGroupMembers(pid_t group);

struct ChromiumOptions {
  std::string executable = kChromiumPath;
  // The DevTools port to ask for; 0 lets the browser choose and name it in
  // its DevToolsActivePort file. A browser given its port writes no such
  // file: the kit then asks the port's /json/version for the browser's path.
  uint16_t debuggingPort = 0;
  // Added after the kit's own flags.
  std::vector<std::string> extraArgs;
  // Bound on start-up: the DevTools port appearing and the first connection
  // (a loaded machine takes tens of seconds to start several browsers).
  std::chrono::milliseconds startTimeout{60000};
  // How long Stop waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds stopGrace{5000};
};

class Chromium {
 public:
  // Starts the browser and connects to its DevTools endpoint. On failure
  // nothing is left running; the error carries the end of the browser's log.
  static base::Result<std::unique_ptr<Chromium>> Start(ChromiumOptions options = {});

  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Opens `url` in a new tab; see Page.
  base::Result<std::unique_ptr<Page>> OpenPage(std::string_view url, PageOptions options = {});

  // A browser-level DevTools command; returns the reply's result.
  base::Result<boost::json::object> Command(std::string_view method, boost::json::object params = {},
                                            std::chrono::milliseconds timeout = kDefaultTimeout);

  // Ends the browser's process group and removes its profile. Idempotent.
  void Stop();

  // Whether the browser's main process is still running.
  bool Running();

  uint16_t DevToolsPort() const { return port_; }
  // "ws://127.0.0.1:<port>/devtools/browser/<id>".
  std::string DevToolsUrl() const;
  // The main process id, which is also the process group id.
  pid_t Pid() const { return pid_; }
  const std::string& UserDataDir() const { return profile_; }
  // What the browser wrote on standard output and error so far.
  std::string Log() const;

 private:
  Chromium() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string tempDir_;  // holds the profile and the log
  std::string profile_;
  std::string logPath_;
  uint16_t port_ = 0;
  std::string browserPath_;
  std::shared_ptr<DevToolsConnection> connection_;
  ChromiumOptions options_;
};

}  // namespace zelk::testkit
