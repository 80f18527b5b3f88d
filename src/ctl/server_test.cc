/*
 * Tests of the control server and its clients, each run inside a fresh temporary root that
 * XDG_CACHE_HOME, HOME and TMPDIR are pointed into, so the default control folder resolves to
 * root_/cache/zelk/run. Start serves holder_ and records the server's log lines. The raw-socket
 * helpers Connect, ReadToEnd and Exchange speak the one-line protocol directly, while Query, Call,
 * List and Wipe are checked against both the real server and misbehaving fake sockets. Tests of
 * deadlines and of the lock wait pass the ManualClock clock_ and step it only after
 * WaitForSleepers shows the wait in question is registered.
 */
#include "ctl/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ctl/client.h"
#include "ctl/dir.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "testkit/wait.h"
#include "zelk_paths.h"

namespace zelk::ctl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A connected client socket, or -1 with errno set.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte fewer than sun_path holds, so the zeroed addr keeps a terminating NUL;
  // a longer path is cut short rather than refused.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved across close so the caller sees connect's error, not close's.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (at most 30 s).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error appends "<no close>", so a server that keeps the connection open
    // fails the test's comparison instead of hanging it.
    if (poll(&p, 1, 30000) <= 0) return out + "<no close>";
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero is end of stream: the server closed its side, which it does after every reply or
    // refusal.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends `bytes` on a fresh connection and returns all the reply.
std::string Exchange(const std::string& path, const std::string& bytes) {
  int fd = Connect(path);
  // This marker never equals an expected reply, so a failed connect shows up as a mismatch.
  if (fd < 0) return "<connect failed>";
  (void)!write(fd, bytes.data(), bytes.size());
  // The server answers one line per connection and then closes, so reading to the end collects
  // exactly one reply.
  std::string out = ReadToEnd(fd);
  close(fd);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-ctl-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl becomes the created folder's name.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Saved so TearDown can put the process environment back exactly, unset variables included.
    oldCache_ = Env("XDG_CACHE_HOME");
    oldHome_ = Env("HOME");
    oldTmp_ = Env("TMPDIR");
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    // Only home and tmp are made here; the cache folders are created by Serve, which is what the
    // first test checks for mode 0700.
    for (const char* d : {"/home", "/tmp"}) ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0);
    // The first argument is the mode later reported in the status, as the listing test reads back
    // "default".
    holder_ = std::make_shared<Holder>("default", "0.1");
  }
  void TearDown() override {
    // Closed before the folder is removed: the destructor blocks until tasks end and unlinks the
    // socket and lock file while their folder still exists.
    server_.reset();
    Restore("XDG_CACHE_HOME", oldCache_);
    Restore("HOME", oldHome_);
    Restore("TMPDIR", oldTmp_);
    fs::remove_all(root_);
  }
  static std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // Serves on the real clock, or on `clock_` when asked to: tests of the
  // deadlines step it instead of waiting.
  void Start(bool manual = false) {
    auto s = Serve(holder_, {.log =
                                 [this](const std::string& l) {
                                   // The server calls the log on its own threads, hence the lock.
                                   std::lock_guard lock(mu_);
                                   logs_.push_back(l);
                                 },
                             .clock = manual ? clock_ : nullptr});
    // A failed ASSERT only returns from Start; the test goes on with server_ still null.
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s);
  }

  std::string root_;
  std::optional<std::string> oldCache_, oldHome_, oldTmp_;
  std::shared_ptr<Holder> holder_;
  std::shared_ptr<loop::ManualClock> clock_ = std::make_shared<loop::ManualClock>();
  std::unique_ptr<Server> server_;
  // The server logs on its own threads.
  // Whether `n` waits are on the clock (ended ones included) within the
  // test's bound, so that a step is never taken before the wait it is for.
  ::testing::AssertionResult WaitForSleepers(size_t n) {
    // Sleepers counts every wait ever made on clock_, so a step taken after this returns is never
    // lost to a wait not yet begun.
    return testkit::WaitUntil([&] { return clock_->Sleepers() >= n; }, "the waits on the clock");
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(ServerTest, ServesAPrivateSocketNamedByThePid) {
  Start();
  std::string dir = root_ + "/cache/zelk/run";
  // The socket is named by this process's pid inside the cache control folder.
  EXPECT_EQ(server_->Path(), fmt::format("{}/{}.sock", dir, getpid()));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(server_->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(server_->Path() + ".lock"));

  // The same process serving twice contends for its own lock file, for
  // 2 s.
  auto serving = std::async(std::launch::async,
                            [&] { return Serve(std::make_shared<Holder>("attach", "0.1"), {.clock = clock_}); });
  // The first server runs on the real clock, so the only wait on clock_ is the second Serve's lock
  // wait.
  ASSERT_TRUE(WaitForSleepers(1));
  clock_->Advance(2s - 1ms);
  ASSERT_TRUE(WaitForSleepers(1));  // trying still
  clock_->Advance(1ms);
  // Once the clock reaches the full 2 s lock wait, Serve gives up with the "is locked" error.
  auto again = serving.get();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), server_->Path() + " is locked");

  std::string path = server_->Path();
  server_->Close();
  // A second Close is a no-op; after the first, both the socket and its lock file are gone.
  server_->Close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST_F(ServerTest, RequestLinesGetTheirReplies) {
  // The answer's own "v" of 7 is overwritten with 1, and the reply's keys come out sorted: echo,
  // leases, sealing, v.
  holder_->Answer("leases", [](const Request& r) {
    json::Value v = json::Value::Object();
    v.Set("v", json::Value::Int(7));
    v.Set("sealing", json::Value::Bool(true));
    v.Set("leases", json::Value::Array());
    v.Set("echo", json::Value::String(r.leaseId));
    return v;
  });
  // An answer that is not an object still gets a reply of just {"v":1}.
  holder_->Answer("odd", [](const Request&) { return json::Value::String("not an object"); });
  Start();
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"v":1,"op":"leases","leaseId":"L1"})", R"({"echo":"L1","leases":[],"sealing":true,"v":1})"},
      {R"({"v":1,"op":"odd"})", R"({"v":1})"},
      {R"({"v":2,"op":"status"})", R"({"error":"EPROTO","v":1})"},
      {R"({"op":"status"})", R"({"error":"EPROTO","v":1})"},
      {R"({"v":"1","op":"status"})", R"({"error":"EPROTO","v":1})"},
      {"not json", R"({"error":"EPROTO","v":1})"},
      {R"({"v":1,"op":"nope"})", R"({"error":"EINVAL","v":1})"},
      {R"({"v":1,"op":"stop"})", R"({"error":"EINVAL","v":1})"},
  };
  // A fresh connection per case, since each connection is answered once and then closed.
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(server_->Path(), c.line + "\n"), c.reply + "\n") << c.line;
  }
}

TEST_F(ServerTest, LinesThatAreTooLongOrUnfinishedGetNoReply) {
  Start();
  std::string status = R"({"v":1,"op":"status"})";
  // 4,096 bytes with the newline is the longest line answered.
  std::string longest = status + std::string(4096 - status.size() - 1, ' ') + "\n";
  // Status plus padding plus newline is exactly 4096 bytes, the largest the read buffer takes.
  EXPECT_NE(Exchange(server_->Path(), longest).find(R"("state":"waiting")"), std::string::npos);
  // One byte more, 4097, overflows the request buffer, so the read fails and the connection closes
  // with no reply.
  std::string tooLong = status + std::string(4096 - status.size(), ' ') + "\n";
  EXPECT_EQ(Exchange(server_->Path(), tooLong), "");
  EXPECT_EQ(Exchange(server_->Path(), std::string(5000, 'x') + "\n"), "");

  // A line cut off by the end of the stream.
  int fd = Connect(server_->Path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, status.data(), status.size()), static_cast<ssize_t>(status.size()));
  // Ending the write side gives the server end of stream before any newline, which fails the line
  // read.
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "");
  close(fd);
}

TEST_F(ServerTest, ASilentClientIsCutOffAtTheDeadline) {
  Start(/*manual=*/true);
  int fd = Connect(server_->Path());
  ASSERT_GE(fd, 0);
  // The one wait on clock_ is the connection's 2 s read deadline.
  ASSERT_TRUE(WaitForSleepers(1));
  clock_->Advance(kConnDeadline - 1ms);
  pollfd p{fd, POLLIN, 0};
  // At 1 ms short of the deadline nothing is readable within 50 ms of real time, so the connection
  // is still open.
  EXPECT_EQ(poll(&p, 1, 50), 0) << "cut off early";
  clock_->Advance(1ms);
  // At the deadline Within yields nullopt, AnswerConn returns, and the socket is closed without a
  // reply.
  EXPECT_EQ(ReadToEnd(fd), "");
  close(fd);
}

TEST_F(ServerTest, AnsweredOpsRunWithinTheirOwnDeadline) {
  // Each op takes 2.5 s on the clock: it ends once the clock has moved that
  // far since it began.
  std::atomic<int> running{0};
  auto slow = [this, &running](const Request&) {
    // The end time is taken from clock_ itself, so the op finishes only when the test advances the
    // clock 2.5 s past its start.
    auto until = clock_->Now() + 2500ms;
    ++running;
    (void)loop::BlockUntil({}, until, clock_);
    json::Value v = json::Value::Object();
    v.Set("ok", json::Value::Bool(true));
    return v;
  };
  // With its own deadline the op gets 10 s from when it is routed, well past its 2.5 s.
  holder_->AnswerWithin("unseal", 10s, slow);
  // A plain answered op keeps the 2 s connection deadline, which its 2.5 s cannot meet.
  holder_->Answer("revoke", slow);
  Start(/*manual=*/true);
  auto unseal = std::async(std::launch::async, [&] {
    return Exchange(server_->Path(), R"({"v":1,"op":"unseal"})"
                                     "\n");
  });
  auto revoke = std::async(std::launch::async, [&] {
    return Exchange(server_->Path(), R"({"v":1,"op":"revoke"})"
                                     "\n");
  });
  // Both ops having begun their waits means both advances below count for each of them.
  ASSERT_TRUE(testkit::WaitUntil([&] { return running.load() == 2; }, "both ops to run"));
  // Revoke's connection is closed here without a reply; its op keeps running on the worker, which
  // shares the Job.
  clock_->Advance(2s);     // the plain op's deadline
  clock_->Advance(500ms);  // both ops end
  EXPECT_EQ(unseal.get(), "{\"ok\":true,\"v\":1}\n");
  EXPECT_EQ(revoke.get(), "");  // the 2 s deadline passed first
}

TEST_F(ServerTest, AHandledOpRunsAfterItsReplyAndCloseDoesNotWaitForIt) {
  std::promise<void> ran;
  std::atomic<int> calls{0};
  holder_->Handle("stop", [&] {
    // Only the first call sets the promise, since setting it twice would throw.
    if (calls++ == 0) ran.set_value();
  });
  Start();
  auto reply = loop::BlockOn(Call(base::Context::Background(), server_->Path(), {.op = "stop"}));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->v, 1);
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // The status lists "status" followed by the one registered op, "stop".
  EXPECT_EQ(holder_->Snapshot().ops, (std::vector<std::string>{"status", "stop"}));

  // A run that closes the server from within its stop op does not deadlock.
  std::promise<void> closed;
  holder_->Handle("detach", [&] {
    // The handled op spawns a loop task that closes the server; handled ops are not counted tasks,
    // so AsyncClose is not left waiting for the very op that called it.
    loop::Spawn([](Server* s, std::promise<void>* done) -> loop::Task<void> {
      // Close would block a loop thread; AsyncClose waits on the loop instead. TearDown's later
      // Close finds the server already finished.
      co_await s->AsyncClose();
      done->set_value();
    }(server_.get(), &closed));
  });
  auto detach = loop::BlockOn(Call(base::Context::Background(), server_->Path(), {.op = "detach"}));
  ASSERT_TRUE(detach.ok()) << detach.error();
  EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(ServerTest, IdleConnectionsGiveWayToOnesThatAsk) {
  Start(/*manual=*/true);
  std::vector<int> idle;
  // Fills every slot with connections that never send; the manual clock keeps their deadlines from
  // ending them meanwhile.
  for (int i = 0; i < kMaxConnections; ++i) {
    int fd = Connect(server_->Path());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Each query takes the place of the oldest connection that sent nothing.
  for (int i = 0; i < 3; ++i) {
    // Query sends its line at once, so the peek sees it waiting and admission evicts the oldest
    // idle connection instead of refusing the query.
    auto s = loop::BlockOn(Query(base::Context::Background(), server_->Path()));
    ASSERT_TRUE(s.ok()) << "query " << i << ": " << s.error();
    EXPECT_EQ(s->pid, getpid());
  }
  // The rest are cut off at their deadline.
  ASSERT_TRUE(WaitForSleepers(kMaxConnections + 3));
  // The idle connections still open hit their deadline; the three evicted ones were already
  // closed, so every read sees an immediate end.
  clock_->Advance(kConnDeadline);
  for (int fd : idle) {
    EXPECT_EQ(ReadToEnd(fd), "");
    close(fd);
  }
}

TEST_F(ServerTest, QueryDecodesTheStatusAndNamesFailures) {
  holder_->Update([](Status& s) {
    s.offers = {"net"};
    s.links = 2;
  });
  Start();
  auto s = loop::BlockOn(Query(base::Context::Background(), server_->Path()));
  ASSERT_TRUE(s.ok()) << s.error();
  // The decoded status compares equal to the holder's own snapshot, offers and links included.
  EXPECT_EQ(*s, holder_->Snapshot());

  // Stand-ins that misbehave, each answering one connection.
  auto fake = [&](std::string name, std::optional<std::string> reply) {
    std::string path = root_ + "/" + name;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!reply) {
      close(fd);  // the file stays, nothing listens
      return std::make_pair(path, std::thread());
    }
    EXPECT_EQ(listen(fd, 1), 0);
    // Accepts one client, reads once up to 256 bytes, writes the canned reply and closes both
    // sockets.
    return std::make_pair(path, std::thread([fd, reply] {
                            int c = accept(fd, nullptr, nullptr);
                            char buf[256];
                            (void)!read(c, buf, sizeof buf);
                            (void)!write(c, reply->data(), reply->size());
                            close(c);
                            close(fd);
                          }));
  };
  struct Case {
    std::string name;
    std::optional<std::string> reply;
    base::Error want;
  } cases[] = {
      {"dead.sock", std::nullopt, ErrStale},
      {"mute.sock", "", ErrRefused},
      {"zero.sock", "{\"v\":1,\"pid\":0}\n", ErrMalformedStatus},
      {"v2.sock", "{\"v\":2,\"pid\":5}\n", ErrMalformedStatus},
      {"junk.sock", "junk\n", ErrMalformedStatus},
  };
  for (Case& c : cases) {
    auto [path, t] = fake(c.name, c.reply);
    auto got = loop::BlockOn(Query(base::Context::Background(), path));
    // The dead socket case starts no thread, so joining is conditional.
    if (t.joinable()) t.join();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error();
  }
  auto missing = loop::BlockOn(Query(base::Context::Background(), root_ + "/missing.sock"));
  EXPECT_EQ(missing.error(), ErrStale);
  // Call does not translate a dead socket, and judges replies by "v" only.
  auto call = loop::BlockOn(Call(base::Context::Background(), root_ + "/dead.sock", {.op = "x"}));
  ASSERT_FALSE(call.ok());
  // Where Query reports ErrStale, Call passes the raw ECONNREFUSED through.
  EXPECT_EQ(base::ErrnoOf(call.error()), ECONNREFUSED);
  auto [path, t] = fake("reply.sock", "{\"v\":2,\"ok\":true}\n");
  // A reply with "v" 2 is rejected even though it carries "ok":true.
  EXPECT_EQ(loop::BlockOn(Call(base::Context::Background(), path, {.op = "x"})).error(), ErrMalformedReply);
  t.join();
}

TEST_F(ServerTest, ListFindsTrustedFoldersOnlyAndWipeRemovesTheStale) {
  Start();
  // A stale socket left by a dead process in the fallback folder.
  std::string fallback = root_ + "/home/.zelk-run";
  ASSERT_FALSE(EnsureDir(fallback, nullptr));
  std::string stale = fallback + "/1.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Binding creates the socket file; closing without listening leaves it stale.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto entries = loop::BlockOn(List(base::Context::Background()));
  ASSERT_TRUE(entries.ok()) << entries.error();
  // The stale socket in the fallback folder is listed first, then the live server.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, stale);
  EXPECT_EQ((*entries)[0].pid, 1);
  EXPECT_EQ((*entries)[0].err, ErrStale);
  EXPECT_EQ((*entries)[1].pid, getpid());
  ASSERT_TRUE((*entries)[1].status);
  EXPECT_EQ((*entries)[1].status->mode, "default");

  // A folder someone else may enter is not listed at all.
  ASSERT_EQ(chmod(fallback.c_str(), 0711), 0);
  entries = loop::BlockOn(List(base::Context::Background()));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].pid, getpid());
  // Restored so Wipe below can work in the folder.
  ASSERT_EQ(chmod(fallback.c_str(), 0700), 0);

  // The live socket's lock is held: nothing is removed.
  auto live = loop::BlockOn(Wipe(server_->Path()));
  ASSERT_TRUE(live.ok()) << live.error();
  EXPECT_FALSE(*live);
  EXPECT_TRUE(fs::exists(server_->Path()));
  // With no lock held, Wipe removes the stale socket and leaves no lock file behind.
  auto wiped = loop::BlockOn(Wipe(stale));
  ASSERT_TRUE(wiped.ok()) << wiped.error();
  EXPECT_TRUE(*wiped);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale + ".lock"));
}

TEST_F(ServerTest, AnotherUserIsRefused) {
  // Switching the client to another user requires root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const char* setpriv = "/usr/bin/setpriv";
  if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv";
  std::string probe = std::string(ZELK_BINARY_DIR) + "/src/ctl/ctl_probe";
  Start();
  // Runs the probe as nobody; its output.
  auto asNobody = [&](const std::string& line) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child's standard output goes into the pipe, and setpriv runs the probe with nobody's
      // uid and gid and no supplementary groups.
      dup2(out[1], 1);
      std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
      execl(setpriv, setpriv, "--reuid", uid.c_str(), "--regid", gid.c_str(), "--clear-groups", probe.c_str(),
            server_->Path().c_str(), line.c_str(), static_cast<char*>(nullptr));
      // _exit skips the parent's exit handlers in the forked child when exec fails.
      _exit(127);
    }
    close(out[1]);
    // Reads until the child exits and so closes its end of the pipe.
    std::string text = ReadToEnd(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
  };
  std::string status = R"({"v":1,"op":"status"})";
  // The folder keeps the other user away from the socket...
  EXPECT_EQ(asNobody(status), "connect: Permission denied\n");
  // ...and with the folder and socket opened up, the server itself refuses.
  for (const char* d : {"", "/cache", "/cache/zelk", "/cache/zelk/run"}) {
    ASSERT_EQ(chmod((root_ + d).c_str(), 0711), 0) << d;
  }
  ASSERT_EQ(chmod(server_->Path().c_str(), 0666), 0);
  // The peer credential check refuses the connection and closes it unanswered, logging one line.
  EXPECT_EQ(asNobody(status), "");
  EXPECT_EQ(Logs(), std::vector<std::string>{"ctl: " + server_->Path() + ": refused a connection from another user"});
  // The same request from this user is answered.
  EXPECT_NE(Exchange(server_->Path(), status + "\n"), "");
}

TEST_F(ServerTest, AFolderInTheControlFolderPlaceThatIsNotOursIsNeverUsed) {
  std::string run = root_ + "/cache/zelk/run";
  // The parents are made by hand so that only the run folder itself is planted.
  ASSERT_EQ(mkdir((root_ + "/cache").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root_ + "/cache/zelk").c_str(), 0700), 0);
  std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // A link planted in its place: refused, and nothing appears where it points.
  ASSERT_EQ(symlink(elsewhere.c_str(), run.c_str()), 0);
  auto linked = Serve(holder_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), run + " is not a folder");
  // The link was not followed: nothing was created where it points.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  auto listed = loop::BlockOn(List(base::Context::Background()));
  ASSERT_TRUE(listed.ok()) << listed.error();
  // List skips the planted link too, so it finds nothing.
  EXPECT_TRUE(listed->empty());
  ASSERT_EQ(unlink(run.c_str()), 0);

  // A file in its place.
  { std::ofstream(run) << "x"; }
  auto file = Serve(holder_);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Text(), run + " is not a folder");
  ASSERT_EQ(unlink(run.c_str()), 0);

  // Handing a folder to another user needs root; without it the test ends here.
  if (geteuid() != 0) return;
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return;
  // Another user's folder, however private, is refused unchanged.
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(chown(run.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto theirs = Serve(holder_);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().Text(), fmt::format("{} belongs to user {}, not to you", run, nobody->pw_uid));
  // The foreign folder is neither populated nor changed in owner.
  EXPECT_TRUE(fs::is_empty(run));
  struct stat st;
  ASSERT_EQ(stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

TEST_F(ServerTest, AnotherUsersFolderInTheTemporaryFolderChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder as another user";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // Anyone can make folders in the temporary folder, under any name.
  ASSERT_EQ(chmod((root_ + "/tmp").c_str(), 01777), 0);
  for (std::string name : {"/tmp/zelk-" + std::to_string(geteuid()), std::string("/tmp/zelk")}) {
    std::string taken = root_ + name;
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    ASSERT_EQ(chown(taken.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  Start();
  // Names taken by another user in the temporary folder do not divert the server from the cache
  // folder.
  EXPECT_EQ(server_->Path(), fmt::format("{}/cache/zelk/run/{}.sock", root_, getpid()));
  auto listed = loop::BlockOn(List(base::Context::Background()));
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Only the live server is listed; the other user's folders are not searched.
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].status) << (*listed)[0].err;
  EXPECT_EQ((*listed)[0].status->pid, getpid());
}

}  // namespace
}  // namespace zelk::ctl
