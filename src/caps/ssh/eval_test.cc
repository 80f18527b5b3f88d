// The "zelk-eval" subsystem: one REPL kept between sessions, with OpenSSH's
// ssh -s and libssh's client (for signals) through a link stream.
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "caps/ssh/testutil_test.h"
#include "testkit/wait.h"
#include "sshd/eval.h"

namespace zelk::caps::ssh {
namespace {

using namespace std::chrono_literals;
using testutil::SSHNode;

// A REPL that keeps its variables: each line is evaluated by one shell.
sshd::Config ShellRepl() {
  // The loop reads with IFS empty and read -r, so leading blanks and backslashes reach eval
  // unchanged, and one shell evaluates every line it reads, so variables set by one session's
  // input are still set for the next.
  return sshd::Config{.runner = {"/bin/sh", "-c"},
                      .eval = {"/bin/sh", "-c", "while IFS= read -r line; do eval \"$line\"; done"},
                      .evalQuiet = 300ms};
}

// Input goes through a file in the node's folder; the temporary ofstream is closed, and so
// flushed, at the end of its statement, before the client is started with the subsystem name, -s
// and that file's path.
testutil::Run Eval(SSHNode& n, const std::string& input) {
  std::ofstream(n.dir() + "/.in") << input;
  return n.SSH("zelk-eval", "-s", n.dir() + "/.in");
}

TEST(EvalTest, TheReplKeepsItsStateBetweenSessions) {
  SSHNode n(ShellRepl());
  ASSERT_TRUE(n.ok());
  // The REPL's stdout and stderr reach the client as separate streams, so "set" and "warn" are
  // checked apart.
  auto r = Eval(n, "x=41\necho set; echo warn >&2\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "set\n");
  EXPECT_EQ(r.err, "warn\n");
  // A last line without a newline is still evaluated; the REPL runs in the
  // server's folder.
  r = Eval(n, "echo $((x + 1)) \"$PWD\"");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "42 " + n.dir() + "\n");
  // Output printed after an evaluation was over opens the next one. The
  // line is printed only once the test says so, after the evaluation has
  // ended, however slow the machine.
  r = Eval(n, "(while [ ! -e go ]; do sleep 0.02; done; echo late; touch printed) &\n");
  EXPECT_EQ(r.out, "");
  // Creating go lets the subshell print "late" and then touch printed; waiting for printed proves
  // "late" was written after the evaluation ended.
  std::ofstream(n.dir() + "/go").close();
  EXPECT_TRUE(testkit::WaitUntil([&] { return ::access((n.dir() + "/printed").c_str(), F_OK) == 0; },
                                 "the late line to be printed"));
  r = Eval(n, "echo now\n");
  // The late line comes first in the next session's output, ahead of that session's own line.
  EXPECT_EQ(r.out, "late\nnow\n");
}

TEST(EvalTest, SessionsTakeTurns) {
  SSHNode n(ShellRepl());
  ASSERT_TRUE(n.ok());
  // The first input prints a five times, 0.1 s apart, and sets x=1 only at the end, so a second
  // session that ran in between would print "b " with x empty.
  std::ofstream(n.dir() + "/.first") << "touch started; for i in 1 2 3 4 5; do sleep 0.1; echo a; done; x=1\n";
  std::ofstream(n.dir() + "/.second") << "echo b $x\n";
  testutil::Run first;
  std::jthread t([&] { first = n.SSH("zelk-eval", "-s", n.dir() + "/.first"); });
  // Waiting for started makes sure the second session is asked while the first is still printing.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ::access((n.dir() + "/started").c_str(), F_OK) == 0; },
                                 "the first evaluation to start"));
  // Asked while the first evaluation prints: it waits, then sees its work.
  testutil::TempDir other;  // the client's output files
  // Shell blocks until this client ends; the client runs in a folder of its own so its output
  // files don't land in the node's folder.
  auto second =
      testutil::Shell(other.path(), n.Client("ssh", "-s") + "zelk@127.0.0.1 zelk-eval <" + n.dir() + "/.second");
  // Joining makes first's result complete before it is compared.
  t.join();
  EXPECT_EQ(first.out, "a\na\na\na\na\n");
  EXPECT_EQ(second.out, "b 1\n");
}

TEST(EvalTest, FailuresEndTheSessionAndTheNextStartsAfresh) {
  struct Case {
    std::string name;
    sshd::Config cfg;
    std::string input, err;
  } cases[] = {
      {"exit", ShellRepl(), "y=1\nexit 3\n",
       "zelk-eval: the REPL exited with code 3; the next session starts a new one\n"},
      {"missing program", sshd::Config{.runner = {"/bin/sh", "-c"}, .eval = {"/nonexistent/zelk-repl"}}, "1\n",
       "zelk-eval: cannot start /nonexistent/zelk-repl: no such file or directory\n"},
      {"no eval", sshd::Config{.runner = {"/bin/sh", "-c"}}, "1\n", "zelk: this machine has no REPL for zelk-eval\n"},
  };
  // Each case gets a fresh node, so one case's REPL cannot affect another.
  for (auto& c : cases) {
    SSHNode n(c.cfg);
    ASSERT_TRUE(n.ok());
    auto r = Eval(n, c.input);
    // The session's exit code is 1 in every case, whatever code the REPL itself exited with (3 in
    // the first case).
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.name == "exit") {
      // y was set just before exit 3, so "fresh" here shows that a new REPL was started.
      r = Eval(n, "echo ${y:-fresh}\n");
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "fresh\n");
    }
  }
}

TEST(EvalTest, BatchesAreTheCompleteLinesThatHaveArrived) {
  struct Case {
    std::string input;
    bool eof;
    std::string batch, left;
  } cases[] = {
      {"a\nb\nc", false, "a\nb\n", "c"}, {"a\n", false, "a\n", ""},        {"\n", false, "\n", ""},
      {"partial", false, "", "partial"}, {"partial", true, "partial", ""}, {"", true, "", ""},
  };
  for (auto& c : cases) {
    std::string in = c.input;
    // TakeBatch removes the returned batch from in; for "a\nb\nc" without end of input it returns
    // "a\nb\n" and leaves "c", and only at end of input is an unfinished line returned.
    EXPECT_EQ(sshd::EvalSession::TakeBatch(in, c.eof), c.batch) << c.input;
    EXPECT_EQ(in, c.left) << c.input;
  }
  // A line that never ends is cut at the limit instead of growing.
  std::string huge(sshd::EvalSession::kMaxBatch + 10, 'x');
  // kMaxBatch + 10 bytes with no newline: exactly kMaxBatch come back and 10 stay behind.
  EXPECT_EQ(sshd::EvalSession::TakeBatch(huge, false).size(), sshd::EvalSession::kMaxBatch);
  EXPECT_EQ(huge.size(), 10u);
}

TEST(EvalTest, SignalsDuringAnEvaluation) {
  SSHNode n(ShellRepl());
  ASSERT_TRUE(n.ok());
  // x is set so that "fresh" at the end shows the REPL was restarted.
  ASSERT_EQ(Eval(n, "x=kept\n").code, 0);

  testutil::ClientSession client;
  ASSERT_TRUE(client.Connect(n.port()));
  ssh_channel ch = client.ch;
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_subsystem(ch, "zelk-eval"), SSH_OK);
  std::string code = "while :; do echo tick; sleep 0.05; done\n";
  ASSERT_EQ(ssh_channel_write(ch, code.data(), static_cast<uint32_t>(code.size())), static_cast<int>(code.size()));
  // Reads stdout in 50 ms slices until d has passed; a timeout adds nothing, and a negative return
  // (error or closed channel) stops early.
  auto readFor = [&](std::chrono::milliseconds d) {
    std::string out;
    char buf[4096];
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      int k = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 50);
      if (k < 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  };
  ASSERT_NE(readFor(500ms).find("tick"), std::string::npos);
  // INT leaves the evaluation running.
  ASSERT_EQ(ssh_channel_request_send_signal(ch, "INT"), SSH_OK);
  // Output that was in flight around the signal is dropped, so the next read sees only ticks
  // printed after INT.
  readFor(200ms);
  EXPECT_NE(readFor(300ms).find("tick"), std::string::npos);
  // TERM ends the REPL's group and with it the session.
  ASSERT_EQ(ssh_channel_request_send_signal(ch, "TERM"), SSH_OK);
  std::string err;
  char buf[4096];
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !ssh_channel_is_eof(ch) && std::chrono::steady_clock::now() < end;) {
    // Stderr is collected with a 100 ms timeout; stdout is read and dropped each round, so ticks
    // that are still arriving are consumed alongside the error text.
    int k = ssh_channel_read_timeout(ch, buf, sizeof buf, 1, 100);
    if (k > 0) err.append(buf, static_cast<size_t>(k));
    ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 10);
  }
  int k;
  while ((k = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1)) > 0) err.append(buf, static_cast<size_t>(k));
  EXPECT_EQ(err, "zelk-eval: the REPL was killed by SIGTERM; the next session starts a new one\n");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 1);

  auto r = Eval(n, "echo ${x:-fresh}\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "fresh\n");
}

TEST(EvalTest, CloseEndsTheReplAndStartsNoOther) {
  SSHNode n(ShellRepl());
  ASSERT_TRUE(n.ok());
  // $$ is the REPL shell's own pid, and the file lands in the server's folder, where the REPL
  // runs.
  ASSERT_EQ(Eval(n, "echo $$ > pid\n").code, 0);
  pid_t pid = std::stoi(testutil::ReadFile(n.dir() + "/pid"));
  sshd::EvalHost* host = n.server().evalHost();
  ASSERT_NE(host, nullptr);
  host->Close();
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        // The REPL counts as ended once kill(pid, 0) fails, or when /proc shows state Z after the
        // parenthesised command name: an exited child that has not yet been reaped.
        return ::kill(pid, 0) != 0 ||
               testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
      },
      "the REPL to end"));
  auto r = Eval(n, "echo again\n");
  // After Close, a new session is refused with code 1 and no REPL is started.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelk-eval: the server is shutting down\n");
}

}  // namespace
}  // namespace zelk::caps::ssh
