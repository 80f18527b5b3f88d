// "direct-tcpip" forwarding with OpenSSH's ssh -W through a link stream.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>

#include "caps/ssh/testutil_test.h"
#include "loop/wait.h"
#include "policy/dialer.h"
#include "policy/policy.h"

namespace zelk::caps::ssh {
namespace {

using testutil::SSHNode;

TEST(ForwardTest, SplicesBothWaysThroughThePolicyDialer) {
  // A loopback echo server is the destination: bytes sent through the forward come back unchanged.
  tcp::testutil::LoopbackServer echo("127.0.0.1", tcp::testutil::Echo);
  ASSERT_TRUE(echo.ok());
  SSHNode n(
      sshd::Config{.runner = {"/bin/sh", "-c"}, .dialer = sshd::PolicyDialer(policy::NewDialer(policy::Local({})))});
  ASSERT_TRUE(n.ok());
  std::string file = n.dir() + "/payload.bin";
  {
    // A fixed seed makes the 2 MiB + 5 byte payload the same on every run; the block scope frees
    // it once it is on disk.
    std::mt19937 rng(3);
    std::string data(2 * 1024 * 1024 + 5, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary) << data;
  }
  // The client's end of input reaches the server as a half-close; the echo
  // then ends its side and the channel closes.
  auto r = testutil::Shell(n.dir(), n.Client("ssh", "-W 127.0.0.1:" + std::to_string(echo.port())) +
                                        "zelk@127.0.0.1 <" + file + " | sha256sum");
  EXPECT_EQ(r.code, 0) << r.err;
  // Hashing both sides compares the whole stream without holding the echoed bytes in the test.
  EXPECT_EQ(r.out, testutil::Shell(n.dir(), "sha256sum < " + file).out);
}

TEST(ForwardTest, RefusedDestinationsAreAdministrativelyProhibited) {
  tcp::testutil::LoopbackServer echo("127.0.0.1", tcp::testutil::Echo);
  ASSERT_TRUE(echo.ok());
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  struct Case {
    std::string name;
    sshd::DialFunc dialer;
  } cases[] = {
      {"no dialer", nullptr},
      // Remote-only: this machine is never reached.
      {"policy", sshd::PolicyDialer(policy::NewDialer(policy::Remote({})))},
  };
  // Each dialer gets a node of its own.
  for (auto& c : cases) {
    SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}, .dialer = c.dialer});
    ASSERT_TRUE(n.ok());
    auto r = testutil::Shell(n.dir(), n.Client("ssh", "-W " + target) + "zelk@127.0.0.1 </dev/null");
    // 255 is OpenSSH's client exit code for its own failures, here the refused stdio forward.
    EXPECT_EQ(r.code, 255) << c.name;
    EXPECT_NE(r.err.find("stdio forwarding failed"), std::string::npos) << c.name << ": " << r.err;

    // The reason code, as libssh's client reports it: 1.
    testutil::ClientSession client;
    ASSERT_TRUE(client.Connect(n.port()));
    // Port 5555 is only the originator's port reported in the request; no socket is bound to it.
    EXPECT_EQ(ssh_channel_open_forward(client.ch, "127.0.0.1", echo.port(), "127.0.0.1", 5555), SSH_ERROR);
    EXPECT_NE(std::string(ssh_get_error(client.s)).find("error (1)"), std::string::npos) << ssh_get_error(client.s);
  }
  // Across both cases the echo server never saw a connection.
  EXPECT_EQ(echo.accepted(), 0);
  // The refusal carries EACCES, and its text names the cause.
  EXPECT_EQ(base::ErrnoOf(sshd::ErrForwardRefused()), EACCES);
  EXPECT_EQ(sshd::ErrForwardRefused().Text(), "zelk: forwarding is not allowed from this machine: permission denied");
}

TEST(ForwardTest, AddressesAreDialledAsWritten) {
  std::mutex mu;
  std::vector<std::string> dialled;
  // The dialer records each request and refuses it, so only the request as received is checked.
  sshd::DialFunc record = [&](base::Context, std::string network,
                              std::string address) -> loop::Task<base::Result<policy::Conn>> {
    {
      // The lock is needed because the dialer may run on a server thread while the test reads the
      // list.
      std::lock_guard lock(mu);
      dialled.push_back(network + " " + address);
    }
    co_return sshd::ErrForwardRefused();
  };
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}, .dialer = record});
  ASSERT_TRUE(n.ok());
  for (std::string dest : {"[::1]:8080", "example.test:443", "10.0.0.1:22"}) {
    (void)testutil::Shell(n.dir(), n.Client("ssh", "-W " + dest) + "zelk@127.0.0.1 </dev/null");
  }
  std::lock_guard lock(mu);
  // Each address is passed on as written: IPv6 brackets are kept, the host name is not resolved,
  // and the network is always "tcp".
  EXPECT_EQ(dialled, (std::vector<std::string>{"tcp [::1]:8080", "tcp example.test:443", "tcp 10.0.0.1:22"}));
}

TEST(ForwardTest, ADialInProgressHoldsUpNoOtherChannel) {
  // A destination that never answers: the dial waits until the test lets
  // it go.
  std::atomic<bool> dialling{false};
  std::stop_source release;
  sshd::DialFunc hang = [&](base::Context, std::string, std::string) -> loop::Task<base::Result<policy::Conn>> {
    // Set before sleeping, so the test knows the dial has begun and is now waiting.
    dialling = true;
    (void)co_await loop::Sleep(std::chrono::minutes(1), release.get_token());
    co_return sshd::ErrForwardRefused();
  };
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}, .dialer = hang});
  ASSERT_TRUE(n.ok());
  testutil::ClientSession client;
  ASSERT_TRUE(client.Connect(n.port()));
  // libssh's client waits at most this long for an answer.
  long limit = 20;
  // SSH_OPTIONS_TIMEOUT is given in seconds.
  ssh_options_set(client.s, SSH_OPTIONS_TIMEOUT, &limit);
  // In non-blocking mode, open_forward sends the request and returns SSH_AGAIN instead of waiting
  // for the answer the hanging dial never gives; blocking mode is restored for the exec channel.
  ssh_set_blocking(client.s, 0);
  ASSERT_EQ(ssh_channel_open_forward(client.ch, "192.0.2.1", 80, "127.0.0.1", 5555), SSH_AGAIN);
  ssh_set_blocking(client.s, 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return dialling.load(); }, "the dial"));
  // A command on the same connection runs while the dial waits.
  ssh_channel cmd = ssh_channel_new(client.s);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(ssh_channel_open_session(cmd), SSH_OK) << ssh_get_error(client.s);
  EXPECT_EQ(ssh_channel_request_exec(cmd, "echo meanwhile"), SSH_OK) << ssh_get_error(client.s);
  char buf[64];
  int k = ssh_channel_read(cmd, buf, sizeof buf, 0);
  // A failed read (k ≤ 0) yields an empty string rather than a negative length.
  EXPECT_EQ(std::string(buf, k > 0 ? static_cast<size_t>(k) : 0), "meanwhile\n");
  EXPECT_TRUE(dialling.load());
  ssh_channel_free(cmd);
  // Stopping release lets the pending dial end rather than sleep its full minute.
  release.request_stop();
}

}  // namespace
}  // namespace zelk::caps::ssh
