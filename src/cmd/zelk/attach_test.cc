// `zelk attach --signal stdio` as a real process, driven by a page-role peer
// over its standard input and output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "ctl/client.h"
#include "link/reset_error.h"
#include "loop/loop.h"
#include "testkit/local_addresses.h"
#include "testkit/tcp_servers.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

// The program's test build, which takes the test knobs.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";

struct Attached {
  std::unique_ptr<testpeer::ZelkProcess> proc;
  std::unique_ptr<testpeer::PagePeer> page;
  std::shared_ptr<link::Link> link;
  // The page goes first and writes to the process until then; the process's
  // relay must stop handing it messages before that.
  ~Attached() {
    if (proc) proc->SetSink(nullptr);
  }
  Attached() = default;
  Attached(Attached&&) = default;
};

// Without `kernel` the run has no kernel ingress listener; `opts` are the
// page's link settings.
Attached StartAttached(std::vector<std::string> extra, link::Options opts = {}, bool kernel = false,
                       std::vector<std::string> env = {}) {
  Attached a;
  std::vector<std::string> args{"attach", "--signal", "stdio"};
  if (!kernel) args.push_back("--no-kernel");
  args.insert(args.end(), extra.begin(), extra.end());
  auto proc = testpeer::ZelkProcess::Start(kZelk, args, env);
  EXPECT_TRUE(proc.ok()) << proc.error();
  if (!proc.ok()) return a;
  a.proc = std::move(*proc);
  opts.Hello.Name = "wendle";
  auto page = testpeer::PagePeer::New(opts, a.proc->Sender());
  EXPECT_TRUE(page.ok());
  a.page = std::move(*page);
  a.proc->Attach(a.page.get());
  auto l = a.page->WaitLinked(30s);
  EXPECT_TRUE(l.ok()) << l.error() << "\nstderr:\n" << a.proc->Stderr();
  if (l.ok()) a.link = *l;
  return a;
}

std::string OpenPayload(const std::string& host, int port) {
  return R"({"kind":"tcp","host":")" + host + R"(","port":)" + std::to_string(port) + "}";
}

TEST(AttachTest, LinksAndCarriesTCPBothWays) {
  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();
  Attached a = StartAttached({"--name", "testbox"});
  ASSERT_TRUE(a.link);
  auto hello = a.link->PeerHello();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->Name, "testbox");
  EXPECT_TRUE(hello->HasCap("net"));
  EXPECT_TRUE(hello->HasCap("ws"));

  base::Context bg;
  auto s = a.link->Open(bg, OpenPayload("127.0.0.1", (*echo)->port()));
  ASSERT_TRUE(s.ok()) << s.error();
  std::string opened = (*s)->OpenedPayload();
  EXPECT_NE(opened.find("\"remoteAddr\":\"127.0.0.1:" + std::to_string((*echo)->port()) + "\""), std::string::npos)
      << opened;

  constexpr size_t kSize = 8 << 20;
  std::string sent(kSize, '\0');
  for (size_t i = 0; i < kSize; i++) sent[i] = static_cast<char>((i * 131) ^ (i >> 11));
  std::thread writer([&] {
    EXPECT_FALSE((*s)->Write(std::string_view(sent)).err);
    EXPECT_FALSE((*s)->CloseWrite());
  });
  std::string got;
  got.reserve(kSize);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = (*s)->Read(buf);
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err;
      break;
    }
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  // A refused connect comes back as a reset with the mapped code.
  auto refused = a.link->Open(bg, OpenPayload("127.0.0.1", testkit::ClosedLoopbackPort()));
  ASSERT_FALSE(refused.ok());
  const auto* refusal = base::As<link::ResetError>(refused.error());
  ASSERT_NE(refusal, nullptr) << refused.error();
  EXPECT_EQ(refusal->Code(), "ECONNREFUSED");
  EXPECT_TRUE(refusal->Remote());

  // The end of the signaling input ends the run: a bye to the page, exit 0.
  a.proc->CloseInput();
  auto code = a.proc->Wait(20s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << a.proc->Stderr();
  EXPECT_TRUE(a.link->Done().Closed() ||
              base::WaitAny({a.link->Done().Token()}, std::chrono::steady_clock::now() + 10s) == 0);
  bool sawBye = false;
  for (const auto& line : a.proc->StdoutLines()) {
    if (line.find(R"("t":"bye")") != std::string::npos) {
      sawBye = true;
      EXPECT_NE(line.find(R"("reason":"zelk is exiting")"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sawBye);
}

// A local HTTP client reaches the page's own server through the kernel
// ingress listener; the page itself cannot reach that listener.
// Compute over SSH is offered exactly when a runner is given; with no
// --cdp there is no browser to drive and no cdp capability.
TEST(AttachTest, RunnerRegistersSSHAndNoCDPWithoutBrowsers) {
  std::string config = std::filesystem::temp_directory_path() / ("zelk-attach-ssh-" + std::to_string(::getpid()));
  std::filesystem::remove_all(config);
  struct Case {
    std::vector<std::string> args;
    bool ssh;
  } cases[] = {
      {{"--runner", "sh", "-c", "--", "--no-morrik"}, true},
      {{"--no-morrik"}, false},
  };
  for (const auto& c : cases) {
    Attached a = StartAttached(c.args, {}, false, {"XDG_CONFIG_HOME=" + config});
    ASSERT_TRUE(a.link);
    auto hello = a.link->PeerHello();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->HasCap("ssh"), c.ssh);
    EXPECT_EQ(hello->SSHHostKey.starts_with("ssh-ed25519 "), c.ssh) << hello->SSHHostKey;
    EXPECT_FALSE(hello->HasCap("cdp"));
    EXPECT_TRUE(hello->Browsers.empty());
    if (c.ssh) {
      EXPECT_NE(a.proc->Stderr().find("zelk: ssh: runner sh -c, shell sh -l, sftp on"), std::string::npos)
          << a.proc->Stderr();
    }
    a.proc->CloseInput();
    auto code = a.proc->Wait(30s);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 0) << a.proc->Stderr();
  }
  // The host key was made in the configuration folder given, owner-only.
  auto key = std::filesystem::path(config) / "zelk" / "ssh_host_ed25519_key";
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);
  std::filesystem::remove_all(config);
}

TEST(AttachTest, KernelIngressReachesThePage) {
  int port = 0;
  {
    auto probe = testkit::ListenLoopback(&port);
    ASSERT_TRUE(probe.ok()) << probe.error();
    ::close(*probe);
  }
  link::Options opts;
  opts.Hello.Caps = {"kernel-in"};
  opts.Handlers["kernel"] = [](base::Context, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    if (s->Accept()) co_return;
    std::string body = s->OpenPayload();
    std::string resp = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    (void)co_await s->AsyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (void)s->CloseWrite();
  };
  Attached a = StartAttached({"--kernel-port", std::to_string(port)}, std::move(opts), /*kernel=*/true);
  ASSERT_TRUE(a.link);
  auto hello = a.link->PeerHello();
  ASSERT_TRUE(hello && hello->Kernel);
  EXPECT_EQ(hello->Kernel->Port, port);

  std::string want = "zelk: kernel services on http://<port>.kernel.localhost:" + std::to_string(port) + "/\n";
  ASSERT_TRUE(testkit::WaitUntil([&] { return a.proc->Stderr().find(want) != std::string::npos; }, want))
      << a.proc->Stderr();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: 8000.kernel.localhost:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"kind\":\"kernel\",\"port\":8000}");

  auto own = a.link->Open(base::Context(), OpenPayload("127.0.0.1", port));
  ASSERT_FALSE(own.ok());
  const auto* refusal = base::As<link::ResetError>(own.error());
  ASSERT_NE(refusal, nullptr) << own.error();
  EXPECT_EQ(refusal->Code(), "EACCES");

  a.proc->CloseInput();
  auto code = a.proc->Wait(20s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << a.proc->Stderr();
}

// The control socket follows the link ("connected" with the page's name,
// "waiting" once it went down) and ends the run on "stop" and "detach".
TEST(AttachTest, ControlSocketFollowsTheLinkAndEndsTheRun) {
  std::string dir = std::filesystem::temp_directory_path() / ("zelk-attach-ctl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  for (std::string op : {"stop", "detach"}) {
    SCOPED_TRACE(op);
    Attached a = StartAttached({"--name", "testbox"}, {}, false, {"XDG_CACHE_HOME=" + dir});
    ASSERT_TRUE(a.link);
    std::string sock = dir + "/zelk/run/" + std::to_string(a.proc->pid()) + ".sock";
    auto state = [&](const std::string& want) -> std::optional<ctl::Status> {
      std::optional<ctl::Status> got;
      (void)testkit::WaitUntil(
          [&] {
            auto st = loop::BlockOn(ctl::Query(base::Context::Background(), sock));
            if (st.ok() && st->state == want) got = *st;
            return got.has_value();
          },
          "the state " + want);
      return got;
    };
    auto up = state("connected");
    ASSERT_TRUE(up) << a.proc->Stderr();
    EXPECT_EQ(up->mode, "attach");
    EXPECT_EQ(up->wendle, "wendle");
    EXPECT_EQ(up->links, 1);
    // No kernel service, so no "kernel:" offer.
    EXPECT_EQ(up->offers, std::vector<std::string>{"exit"});
    EXPECT_EQ(up->ops, (std::vector<std::string>{"status", "detach", "stop"}));

    a.page->Bye("tab closed");
    auto down = state("waiting");
    ASSERT_TRUE(down) << a.proc->Stderr();
    EXPECT_EQ(down->links, 1);

    auto reply = loop::BlockOn(ctl::Call(base::Context::Background(), sock, ctl::Request{.op = op}));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->ok);
    auto code = a.proc->Wait(20s);
    ASSERT_TRUE(code.ok()) << code.error() << a.proc->Stderr();
    EXPECT_EQ(*code, 0) << a.proc->Stderr();
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_FALSE(std::filesystem::exists(sock + ".lock"));
  }
  std::filesystem::remove_all(dir);
}

// The page's bye reason reaches the user's terminal on one line of ours.
TEST(AttachTest, PageByeReasonCannotForgeALine) {
  Attached a = StartAttached({});
  ASSERT_TRUE(a.link);
  a.page->Bye("tab closed\nzelk: forged line");
  ASSERT_EQ(base::WaitAny({a.link->Done().Token()}, std::chrono::steady_clock::now() + 10s), 0);
  a.proc->CloseInput();
  auto code = a.proc->Wait(20s);
  ASSERT_TRUE(code.ok()) << code.error();
  std::string err = a.proc->Stderr();
  EXPECT_NE(err.find("zelk: link closed by wendle: tab closed\\nzelk: forged line\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("\nzelk: forged line"), std::string::npos) << err;
}

// The debugging port of a browser the run drives (--cdp, --cdp-extra) can't
// be exposed; the run ends before linking.
TEST(AttachTest, ExposingADrivenBrowsersPortIsRefused) {
  struct Case {
    std::vector<std::string> flags;
    int port;
  };
  const Case cases[] = {
      {{"--cdp", "9222"}, 9222},
      {{"--cdp", "127.0.0.1:9333"}, 9333},
      {{"--cdp-extra", "https://127.0.0.1:8443"}, 8443},
      {{"--cdp", "ws://localhost:9444/devtools/browser/x", "--cdp-extra", "http://[::1]:9555/"}, 9555},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{
        "attach", "--signal", "stdio", "--no-kernel", "--expose-debug-port", std::to_string(c.port)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto proc = testpeer::ZelkProcess::Start(kZelk, args);
    ASSERT_TRUE(proc.ok()) << proc.error();
    auto code = (*proc)->Wait(30s);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 1);
    EXPECT_NE((*proc)->Stderr().find("zelk: --expose-debug-port " + std::to_string(c.port) +
                                     ": zelk drives that browser, so its port stays denied"),
              std::string::npos)
        << (*proc)->Stderr();
  }
}

TEST(AttachTest, DenyRuleRefusesWithEACCES) {
  auto echo = testkit::EchoServer::Start();
  ASSERT_TRUE(echo.ok()) << echo.error();
  Attached a = StartAttached({"--deny", "127.0.0.1"});
  ASSERT_TRUE(a.link);
  base::Context bg;
  auto s = a.link->Open(bg, OpenPayload("127.0.0.1", (*echo)->port()));
  ASSERT_FALSE(s.ok());
  const auto* reset = base::As<link::ResetError>(s.error());
  ASSERT_NE(reset, nullptr) << s.error();
  EXPECT_EQ(reset->Code(), "EACCES");
  EXPECT_NE(reset->Message().find("deny 127.0.0.1/32"), std::string::npos) << reset->Message();
}

TEST(AttachTest, InterruptEndsTheRunCleanly) {
  Attached a = StartAttached({});
  ASSERT_TRUE(a.link);
  a.proc->Kill(SIGINT);
  auto code = a.proc->Wait(20s);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0) << a.proc->Stderr();
  EXPECT_EQ(base::WaitAny({a.link->Done().Token()}, std::chrono::steady_clock::now() + 10s), 0);
}

// Once the run is stopping, more interrupts or terminates change nothing:
// the process still finishes its shutdown and exits 0.
TEST(AttachTest, LaterSignalsDuringShutdownHaveNoEffect) {
  struct Case {
    const char* name;
    int first;
    int later;
  };
  for (const Case& c :
       std::vector<Case>{{"interrupt twice", SIGINT, SIGINT}, {"terminate then interrupt", SIGTERM, SIGINT}}) {
    SCOPED_TRACE(c.name);
    Attached a = StartAttached({});
    ASSERT_TRUE(a.link);
    a.proc->Kill(c.first);
    // The first signal gets a head start, so the later ones find the run stopping.
    std::this_thread::sleep_for(5ms);
    // Keep signalling until the process is gone, so some land during its
    // shutdown whatever its pace.
    base::Result<int> code = base::Error::New("not waited");
    auto until = std::chrono::steady_clock::now() + 20s;
    do {
      a.proc->Kill(c.later);
      code = a.proc->Wait(10ms);
    } while (!code.ok() && code.error().Text() == "zelk process: still running" &&
             std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(code.ok()) << code.error() << "\nstderr:\n" << a.proc->Stderr();
    EXPECT_EQ(*code, 0) << a.proc->Stderr();
  }
}

// Nobody reads the process's output: the hellos it owes pile up behind a
// full pipe. Terminate still ends it, with exit 0, instead of leaving it stuck
// in a write.
TEST(AttachTest, TerminateEndsARunWhoseOutputNobodyReads) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::setenv("ZELK_TEST_LOOPBACK_ONLY", "1", 1);
    ::execl(kZelk.c_str(), kZelk.c_str(), "attach", "--signal", "stdio", "--no-kernel", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Far more hellos than the pipe holds.
  std::string hellos;
  for (int i = 0; i < 4000; ++i)
    hellos += R"({"t":"hello"})"
              "\n";
  ASSERT_EQ(::write(in[1], hellos.data(), hellos.size()), static_cast<ssize_t>(hellos.size()));
  // Its reader has taken all of them in, so the writer is the one that waits.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        int queued = 0;
        return ::ioctl(in[1], FIONREAD, &queued) == 0 && queued == 0;
      },
      "the reader to take the hellos in"));
  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t got = 0;
  (void)testkit::WaitUntil(
      [&] {
        got = ::waitpid(pid, &status, WNOHANG);
        return got != 0;
      },
      "zelk to end");
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(in[1]);
  ::close(out[0]);
  ASSERT_EQ(got, pid) << "still running 20 s after terminate";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelk::cmd
