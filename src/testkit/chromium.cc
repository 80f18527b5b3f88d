#include "testkit/chromium.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/devtools_connection.h"

namespace zelk::testkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A tab opened over DevTools counts as a background tab; the backgrounding
// flags keep its renderer at normal priority and its timers unthrottled, so a
// busy machine slows a test down instead of starving the page.
// The other flags beyond the plain headless set keep the browser's traffic on
// this machine: no name resolution except localhost and loopback literals (a test
// only ever loads 127.0.0.1), and WebRTC host candidates shown as plain
// addresses instead of being announced under multicast DNS names (tests
// forward only candidates on this machine's own addresses; see
// LocalAddresses).
std::vector<std::string> BaseFlags() {
  return {
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-renderer-backgrounding",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE *.localhost, EXCLUDE 127.0.0.1, EXCLUDE [::1]",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
  };
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The port and browser path from DevToolsActivePort, once both lines are
// complete (the browser may still be writing it).
bool ParseActivePort(const std::string& text, uint16_t* port, std::string* path) {
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  std::string first = text.substr(0, nl);
  std::string second = text.substr(nl + 1);
  while (!second.empty() && (second.back() == '\n' || second.back() == '\r')) second.pop_back();
  if (second.empty() || second[0] != '/') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (ec != std::errc() || end != first.data() + first.size() || value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  *path = second;
  return true;
}

// The browser path that 127.0.0.1:port's /json/version names, once the
// browser answers there; false until then.
bool VersionPath(uint16_t port, std::string* path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  size_t at = reply.find("/devtools/browser/");
  if (at == std::string::npos) return false;
  size_t end = reply.find('"', at);
  if (end == std::string::npos) return false;
  *path = reply.substr(at, end - at);
  return true;
}

// True once `pid` has exited, without reaping it: the zombie keeps the
// process group id from being reused until the group has been killed.
bool Exited(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

int LiveGroupMembers(pid_t group) {
  int live = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces, so parse after the last ')'.
    std::string stat = ReadFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

bool ChromiumInstalled(const std::string& executable) { return access(executable.c_str(), X_OK) == 0; }

base::Result<std::unique_ptr<Chromium>> Chromium::Start(ChromiumOptions options) {
  auto fail = [](base::Error err) { return base::Wrap(std::move(err), "launch chromium"); };
  if (!ChromiumInstalled(options.executable)) {
    return fail(base::Errorf("{} is not installed (tools/install-deps installs it)", options.executable));
  }

  std::unique_ptr<Chromium> browser(new Chromium());
  browser->options_ = options;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "zelk-chromium-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return fail(base::FromErrno(errno, "make profile folder"));
  browser->tempDir_ = pattern;
  browser->profile_ = pattern + "/profile";
  browser->logPath_ = pattern + "/chromium.log";
  if (!fs::create_directory(browser->profile_, ec)) return fail(base::Errorf("make profile folder: {}", ec.message()));

  std::vector<std::string> args = {options.executable};
  for (std::string& f : BaseFlags()) args.push_back(std::move(f));
  args.push_back("--remote-debugging-port=" + std::to_string(options.debuggingPort));
  args.push_back("--user-data-dir=" + browser->profile_);
  for (const std::string& a : options.extraArgs) args.push_back(a);
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int logFd = open(browser->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return fail(base::FromErrno(errno, "open browser log"));
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) {
    close(logFd);
    return fail(base::FromErrno(errno, "open /dev/null"));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    close_range(3, ~0u, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int forkErrno = errno;
  close(logFd);
  close(nullFd);
  if (pid < 0) return fail(base::FromErrno(forkErrno, "fork"));
  setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  browser->pid_ = pid;

  const auto deadline = Clock::now() + options.startTimeout;
  std::string activePortFile = browser->profile_ + "/DevToolsActivePort";
  uint16_t port = 0;
  std::string path;
  for (;;) {
    if (options.debuggingPort != 0) {
      if (VersionPath(options.debuggingPort, &path)) {
        port = options.debuggingPort;
        break;
      }
    } else if (ParseActivePort(ReadFile(activePortFile), &port, &path)) {
      break;
    }
    if (Exited(pid)) {
      return fail(base::Errorf("browser exited before opening its DevTools port; log: {}", Tail(browser->Log(), 2000)));
    }
    if (Clock::now() >= deadline) {
      return fail(
          base::Errorf("no DevTools port within {}; log: {}", options.startTimeout, Tail(browser->Log(), 2000)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  browser->port_ = port;
  browser->browserPath_ = path;

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto connection = DevToolsConnection::Connect(port, path, std::max(left, std::chrono::milliseconds(1000)));
  if (!connection.ok()) return fail(connection.error());
  browser->connection_ = std::move(*connection);
  return browser;
}

Chromium::~Chromium() { Stop(); }

base::Result<std::unique_ptr<Page>> Chromium::OpenPage(std::string_view url, PageOptions options) {
  if (!connection_) return base::Error::New("open page: browser stopped");
  return Page::Open(connection_, url, std::move(options));
}

base::Result<boost::json::object> Chromium::Command(std::string_view method, boost::json::object params,
                                                    std::chrono::milliseconds timeout) {
  if (!connection_) return base::Errorf("devtools {}: browser stopped", method);
  return connection_->Command(method, std::move(params), "", timeout);
}

void Chromium::Stop() {
  if (connection_) {
    connection_->Close();
    connection_.reset();
  }
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + options_.stopGrace;
    while (!Exited(pid_) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Whatever of the group is left (helpers outliving the main process, or
    // everything when the grace ran out) goes now; the unreaped main process
    // still holds the group id.
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // Helpers orphaned by the main process are reaped by init whenever it
    // gets to them; what matters is that none still runs (and holds files in
    // the profile being removed).
    const auto gone = Clock::now() + std::chrono::seconds(5);
    while (LiveGroupMembers(pid_) > 0 && Clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!tempDir_.empty()) {
    std::error_code ec;
    fs::remove_all(tempDir_, ec);
    tempDir_.clear();
  }
}

bool Chromium::Running() { return pid_ > 0 && !reaped_ && !Exited(pid_); }

std::string Chromium::DevToolsUrl() const { return fmt::format("ws://127.0.0.1:{}{}", port_, browserPath_); }

std::string Chromium::Log() const { return logPath_.empty() || tempDir_.empty() ? std::string() : ReadFile(logPath_); }

}  // namespace zelk::testkit
