// A served SSH node for the ssh tests: the capability on one end of an
// in-memory link pair, and a loopback TCP port whose connections are
// bridged to new "ssh" streams of the page's end, so real OpenSSH clients
// can be pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "caps/ssh/ssh.h"
#include "caps/tcp/testutil_test.h"
#include "link/testing/link_pair.h"
#include "sshd/hostkey.h"
#include "sshd/server.h"
#include "testkit/temp_dir.h"

namespace zelk::caps::ssh::testutil {

// One folder per test (see testkit/temp_dir.h).
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("zelk-ssh") {}
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until `cond` holds, looking every 10 ms, for at most `limit`.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Eventually, where a condition that never came fails the test, naming
// `what` it waited for.
template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit, const std::string& what) {
  if (Eventually(cond, limit)) return true;
  ADD_FAILURE() << "waited " << limit.count() << " ms for " << what;
  return false;
}

// What a client program did.
struct Run {
  int code = -1;
  std::string out, err;
};

// Runs `shell` (a /bin/sh command line) with its output captured.
inline Run Shell(const std::string& dir, const std::string& shell) {
  std::string out = dir + "/.out", err = dir + "/.err";
  int status = std::system(("(" + shell + ") >" + out + " 2>" + err).c_str());
  Run r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Copies between a TCP connection and a new "ssh" stream until both ends
// are done.
// Set by benchmarks: small SSH packets (exit status, end, close) leave the
// bridge at once instead of waiting out the client's delayed
// acknowledgement, which would otherwise dominate a command's round trip.
inline std::atomic<bool> BridgeNoDelay{false};

inline void Bridge(link::Link& page, int fd) {
  if (BridgeNoDelay) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  auto s = page.Open(base::Context::Background(), R"({"kind":"ssh"})");
  if (!s.ok()) return;
  auto stream = *s;
  std::jthread up([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (stream->Write(std::string_view(buf, static_cast<size_t>(n))).err) break;
    }
    (void)stream->CloseWrite();
  });
  uint8_t buf[65536];
  for (;;) {
    auto r = stream->Read(buf);
    if (r.n > 0 && !tcp::testutil::WriteAll(fd, std::string_view(reinterpret_cast<char*>(buf), r.n))) break;
    if (r.err) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

// A served node and its bridge port.
class SSHNode {
 public:
  // `budget`: the node link's shared allocation budget (null: the default).
  explicit SSHNode(sshd::Config cfg, std::shared_ptr<link::AllocationBudget> budget = nullptr) {
    auto key = sshd::LoadHostKey(dir_.path() + "/ssh_host_ed25519_key");
    if (!key.ok()) return;
    cfg.hostKey = *key;
    if (cfg.dir.empty()) cfg.dir = dir_.path();
    auto srv = sshd::Server::New(std::move(cfg));
    if (!srv.ok()) return;
    server_ = *srv;
    link::Options node, page;
    node.AllocationBudget = std::move(budget);
    node.Hello.Caps = {"ssh"};
    node.Handlers["ssh"] = Handler(server_, logs.Func());
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    if (!p.ok()) return;
    pair_ = std::move(*p);
    bridge_ = std::make_unique<tcp::testutil::LoopbackServer>("127.0.0.1", [this](int fd) { Bridge(*pair_.page, fd); });
  }
  // Ends the links, closes the server and waits until the server is gone:
  // its workers have then left their connections and been joined, so no
  // test or the binary's end finds one still inside libssh.
  ~SSHNode() {
    bridge_.reset();
    pair_ = {};
    if (!server_) return;
    server_->Close();
    std::weak_ptr<sshd::Server> gone = server_;
    server_.reset();
    // Benchmarks use this too: no test to fail here.
    (void)Eventually([&] { return gone.expired(); }, std::chrono::seconds(30));
  }

  bool ok() const { return bridge_ && bridge_->ok(); }
  sshd::Server& server() { return *server_; }
  link::Link& page() { return *pair_.page; }
  const std::string& dir() const { return dir_.path(); }
  uint16_t port() const { return bridge_->port(); }

  // The ssh command line's start, up to the host.
  std::string Client(const std::string& program = "ssh", const std::string& extra = "") const {
    std::string portFlag = program == "ssh" ? "-p " : "-P ";
    return program + " -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
           "-o LogLevel=ERROR " + portFlag + std::to_string(port()) + " " + extra + " ";
  }
  // Runs `command` over ssh; `stdinFrom` names a file for its input.
  Run SSH(const std::string& command, const std::string& extra = "", const std::string& stdinFrom = "/dev/null") {
    return Shell(dir(), Client("ssh", extra) + "zelk@127.0.0.1 " + Quote(command) + " <" + stdinFrom);
  }
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  tcp::testutil::Lines logs;

 private:
  TempDir dir_;
  std::shared_ptr<sshd::Server> server_;
  link::testing::LinkPair pair_;
  std::unique_ptr<tcp::testutil::LoopbackServer> bridge_;
};

// A libssh client session to the bridge on 127.0.0.1 with one new channel,
// both freed with it.
struct ClientSession {
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;

  ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession() {
    if (ch != nullptr) ssh_channel_free(ch);
    if (s != nullptr) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }

  // Connects as "zelk" with the "none" authentication and makes the channel
  // (not yet opened).
  bool Connect(uint16_t port) {
    s = ssh_new();
    unsigned int p = port;
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, "zelk");
    if (ssh_connect(s) != SSH_OK || ssh_userauth_none(s, nullptr) != SSH_AUTH_SUCCESS) return false;
    ch = ssh_channel_new(s);
    return ch != nullptr;
  }
};

}  // namespace zelk::caps::ssh::testutil
