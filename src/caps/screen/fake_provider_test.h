// A stand-in native screen provider for tests: testdata/fake_provider.py,
// run as a child process whose standard output is the bootstrap channel,
// verified by peer credentials (peercred.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "caps/screen/peercred.h"
#include "json/parse.h"
#include "testkit/temp_dir.h"
#include "zelk_paths.h"

extern char** environ;

namespace zelk::caps::screen {

inline const std::string kFakeProviderScript =
    std::string(ZELK_SOURCE_DIR) + "/src/caps/screen/testdata/fake_provider.py";

// The stand-in provider, run for one test; its standard output is the
// bootstrap channel, and closing its standard input ends it.
struct Provider {
  testkit::TempDir dir{"screen-prov"};
  std::string log = dir / "log.jsonl";
  pid_t pid = -1;
  int bootstrap = -1;  // read end of its standard output
  int keepAlive = -1;  // write end of its standard input

  explicit Provider(const std::string& scenario, const std::string& jpeg = "") {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{"python3", kFakeProviderScript, scenario, dir.path(), log};
    if (!jpeg.empty()) args.push_back(jpeg);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    bootstrap = out[0];
    keepAlive = in[1];
  }
  ~Provider() {
    if (bootstrap >= 0) ::close(bootstrap);
    if (keepAlive >= 0) ::close(keepAlive);
    if (pid > 0) {
      // It ends once its standard input closes; a stuck one is stopped.
      for (int i = 0; i < 500; i++) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Hooks that take the bootstrap descriptor over. They are made once the
  // provider has written its bootstrap record, so that its own start-up
  // (slow on a busy machine) is not counted against the client's.
  Hooks hooks() {
    pollfd pfd{bootstrap, POLLIN, 0};
    (void)::poll(&pfd, 1, 30000);
    Hooks h = PeerCredentialHooks(bootstrap);
    bootstrap = -1;
    h.Fingerprint = [](const link::Link&) -> base::Result<std::string> { return std::string(64, 'c'); };
    // A python provider on a loaded machine can take longer than a real
    // one is given; tests of the limit itself set it back.
    h.StartLimit = std::chrono::seconds(30);
    return h;
  }
  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
      if (auto v = json::ParseValue(line); v.ok()) out.push_back(*v);
    }
    return out;
  }
  std::string text() const {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool saw(std::string_view key, std::string_view value) const {
    for (const auto& r : records()) {
      if (const json::Value* v = r.Find(key); v && v->IsString() && v->GetString() == value) return true;
    }
    return false;
  }
};

}  // namespace zelk::caps::screen
