// Flow control of the SSH server: output waits for the client's window
// however long the client takes, and what a client can make the server hold
// is bounded.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "caps/ssh/testutil_test.h"
#include "policy/dialer.h"
#include "policy/policy.h"

namespace zelk::caps::ssh {
namespace {

using namespace std::chrono_literals;
using testutil::SSHNode;

// Far more than the client's window and pipes hold, so the server has to
// wait for the window while the client does not read.
constexpr int kLines = 1500000;

// Writes what `seq 1 kLines` prints, then closes.
void Numbers(int fd) {
  std::string out;
  for (int i = 1; i <= kLines; ++i) {
    out += std::to_string(i);
    out += '\n';
    if (out.size() >= 64 * 1024 || i == kLines) {
      if (!tcp::testutil::WriteAll(fd, out)) return;
      out.clear();
    }
  }
}

// What `seq 1 kLines` prints.
std::string Expected() {
  std::string out;
  for (int i = 1; i <= kLines; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(WindowTest, OutputWaitsForAClientThatStopsReading) {
  tcp::testutil::LoopbackServer numbers("127.0.0.1", Numbers);
  ASSERT_TRUE(numbers.ok());
  // The client's stall outlasts the server's session time-out: nothing may
  // give up on the window then. The evaluation's answer ends when the REPL
  // is quiet: long enough here that a loaded machine pausing seq never cuts
  // the answer short.
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"},
                         .eval = {"/bin/sh", "-c", "while IFS= read -r line; do eval \"$line\"; done"},
                         .evalQuiet = 2s,
                         .dialer = sshd::PolicyDialer(policy::NewDialer(policy::Local({}))),
                         .handshakeTimeout = 1s});
  ASSERT_TRUE(n.ok());
  std::string want = Expected();
  struct Case {
    std::string name;
    std::function<int(ssh_channel)> open;
  } cases[] = {
      {"command",
       [&](ssh_channel ch) {
         if (ssh_channel_open_session(ch) != SSH_OK) return SSH_ERROR;
         return ssh_channel_request_exec(ch, ("seq 1 " + std::to_string(kLines)).c_str());
       }},
      {"forward",
       [&](ssh_channel ch) { return ssh_channel_open_forward(ch, "127.0.0.1", numbers.port(), "127.0.0.1", 5555); }},
      {"evaluation",
       [&](ssh_channel ch) {
         if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_subsystem(ch, "zelk-eval") != SSH_OK) {
           return SSH_ERROR;
         }
         std::string code = "seq 1 " + std::to_string(kLines) + "\n";
         if (ssh_channel_write(ch, code.data(), static_cast<uint32_t>(code.size())) != static_cast<int>(code.size())) {
           return SSH_ERROR;
         }
         return ssh_channel_send_eof(ch);
       }},
  };
  for (const auto& c : cases) {
    testutil::ClientSession client;
    ASSERT_TRUE(client.Connect(n.port())) << c.name;
    ASSERT_EQ(c.open(client.ch), SSH_OK) << c.name << ": " << ssh_get_error(client.s);
    // The client reads nothing for a while: its window closes and stays
    // closed past the time-out.
    std::this_thread::sleep_for(3s);
    std::string got;
    char buf[65536];
    for (int k; (k = ssh_channel_read(client.ch, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(k));
    EXPECT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;
    if (c.name != "forward") {
      EXPECT_EQ(ssh_channel_get_exit_status(client.ch), 0) << c.name;
    }
  }
}

// Lets a libssh client ignore the window the server gave its channel: its
// own record of that window is set far above it. libssh keeps the record in
// the channel and shows it through ssh_channel_window_size only, so the
// field is found by value and checked through that getter.
bool IgnoreWindow(ssh_channel ch) {
  uint32_t was = ssh_channel_window_size(ch);
  auto* raw = reinterpret_cast<unsigned char*>(ch);
  for (size_t off = sizeof(void*); off < 64; off += sizeof(uint32_t)) {
    uint32_t v;
    std::memcpy(&v, raw + off, sizeof v);
    if (v != was) continue;
    uint32_t huge = 0x7fffffff;
    std::memcpy(raw + off, &huge, sizeof huge);
    if (ssh_channel_window_size(ch) == huge) return true;
    std::memcpy(raw + off, &v, sizeof v);
  }
  return false;
}

TEST(WindowTest, AClientThatSendsPastTheWindowLosesTheConnection) {
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}});
  ASSERT_TRUE(n.ok());
  testutil::ClientSession client;
  ASSERT_TRUE(client.Connect(n.port()));
  ASSERT_EQ(ssh_channel_open_session(client.ch), SSH_OK);
  // The command never reads its input: all of it stays with the server.
  ASSERT_EQ(ssh_channel_request_exec(client.ch, "sleep 60"), SSH_OK);
  if (!IgnoreWindow(client.ch)) GTEST_SKIP() << "this libssh keeps its window elsewhere";
  std::string chunk(1 << 20, 'x');
  int64_t sent = 0;
  for (int i = 0; i < 64; ++i) {
    int k = ssh_channel_write(client.ch, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (k < 0) break;
    sent += k;
  }
  EXPECT_LT(sent, 64 << 20);
  EXPECT_TRUE(n.logs.WaitFor("past the window"));
}

TEST(WindowTest, WhatChannelsHoldComesFromTheSharedBudget) {
  // Room for the first unit of one connection's channels, no more.
  auto budget = link::NewAllocationBudget(256 * 1024);
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}}, budget);
  ASSERT_TRUE(n.ok());
  {
    testutil::ClientSession first, second;
    ASSERT_TRUE(first.Connect(n.port()));
    ASSERT_EQ(ssh_channel_open_session(first.ch), SSH_OK);
    ASSERT_TRUE(second.Connect(n.port()));
    EXPECT_NE(ssh_channel_open_session(second.ch), SSH_OK);
  }
  EXPECT_TRUE(testkit::WaitUntil([&] { return budget->Used() == 0; }, "the budget given back"));

  // A client that keeps to its window but sends more than the budget holds
  // to a command that reads nothing is cut off, and what was held goes
  // back.
  testutil::ClientSession client;
  ASSERT_TRUE(client.Connect(n.port()));
  ASSERT_EQ(ssh_channel_open_session(client.ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(client.ch, "sleep 60"), SSH_OK);
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) {
    if (ssh_channel_write(client.ch, chunk.data(), static_cast<uint32_t>(chunk.size())) < 0) break;
  }
  EXPECT_TRUE(n.logs.WaitFor("shared allocation limit")) << n.logs.Dump();
  EXPECT_TRUE(testkit::WaitUntil([&] { return budget->Used() == 0; }, "the budget given back"));
}

}  // namespace
}  // namespace zelk::caps::ssh
