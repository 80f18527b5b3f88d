// Requests OpenSSH's command line cannot make (signals, window changes),
// sent with libssh's client through the same link stream bridge.
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <string>

#include "caps/ssh/testutil_test.h"

namespace zelk::caps::ssh {
namespace {

using testutil::SSHNode;

struct Client : testutil::ClientSession {
  ssh_channel_callbacks_struct cb{};
  std::string exitSignal;
  int exitStatus = -1;

  // The session is freed after these members, and disconnecting may still
  // deliver channel events: the callbacks go first.
  ~Client() {
    if (ch != nullptr) ssh_remove_channel_callbacks(ch, &cb);
  }

  bool Open(uint16_t port) {
    if (!Connect(port)) return false;
    cb.userdata = this;
    cb.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                                         void* ud) { static_cast<Client*>(ud)->exitSignal = sig; };
    cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* ud) {
      static_cast<Client*>(ud)->exitStatus = status;
    };
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch, &cb);
    return ssh_channel_open_session(ch) == SSH_OK;
  }

  // Reads standard output until it holds `want` or 20 s have passed.
  std::string ReadUntil(const std::string& want) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 200);
      if (n < 0) break;
      if (n == 0 && ssh_channel_is_eof(ch)) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Waits for the channel to close; the exit status (-1 without one).
  int Wait() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (exitStatus < 0 && exitSignal.empty() && std::chrono::steady_clock::now() < end) {
      if (ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100) < 0) break;
      // Standard error unread keeps the channel from counting as ended.
      if (ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1) == SSH_ERROR) break;
      // Once the channel is at its end libssh's read returns at once
      // without taking further packets off the socket; this call does, so
      // an exit status that arrives after the end still reaches the
      // callbacks.
      if (ssh_channel_is_eof(ch) && ssh_channel_get_exit_status(ch) < 0 && ssh_channel_is_closed(ch)) break;
    }
    return exitStatus;
  }
};

sshd::Config ShRunner() { return sshd::Config{.runner = {"/bin/sh", "-c"}}; }

TEST(SSHClientTest, SignalsReachTheProcessGroup) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  // A trapped signal, named with and without "SIG", reaches the shell and
  // ends the command its own way.
  for (const char* name : {"USR1", "SIGUSR1"}) {
    Client c;
    ASSERT_TRUE(c.Open(n.port()));
    ASSERT_EQ(
        ssh_channel_request_exec(c.ch, "trap 'echo caught; exit 7' USR1; echo ready; while :; do sleep 0.05; done"),
        SSH_OK);
    ASSERT_NE(c.ReadUntil("ready").find("ready"), std::string::npos);
    ASSERT_EQ(ssh_channel_request_send_signal(c.ch, name), SSH_OK);
    EXPECT_NE(c.ReadUntil("caught").find("caught"), std::string::npos) << name;
    EXPECT_EQ(c.Wait(), 7) << name;
    EXPECT_EQ(c.exitSignal, "") << name;
  }
}

TEST(SSHClientTest, TerminalFollowsWindowChanges) {
  SSHNode n(ShRunner());
  ASSERT_TRUE(n.ok());
  Client c;
  ASSERT_TRUE(c.Open(n.port()));
  ASSERT_EQ(ssh_channel_request_pty_size(c.ch, "xterm", 20, 10), SSH_OK);
  // Before the start the stored size changes; afterwards the terminal's.
  ASSERT_EQ(ssh_channel_change_pty_size(c.ch, 100, 30), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(c.ch, "stty size; read x; stty size"), SSH_OK);
  ASSERT_NE(c.ReadUntil("30 100").find("30 100"), std::string::npos);
  ASSERT_EQ(ssh_channel_change_pty_size(c.ch, 120, 40), SSH_OK);
  ASSERT_EQ(ssh_channel_write(c.ch, "\n", 1), 1);
  EXPECT_NE(c.ReadUntil("40 120").find("40 120"), std::string::npos);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace zelk::caps::ssh
