// The agent verbs as a process, without a browser: an interrupt while the
// prompt is read, or while the DevTools endpoint is dialled, ends the verb
// at once with the code an interrupt has for it; against wendle played by a
// page on our own stack (line signaling), an interrupt behind a slow reader
// ends within the drain limit (saying what it dropped) and a second one at
// once, the whole answer is written however long its reader pauses, an
// event id too long to send back is not resumed from, and a stream that
// fails while the link stays up is not called a lost link.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "json/parse.h"
#include "link/link.h"
#include "link/stream.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "testkit/fakehub/fake_hub.h"
#include "testkit/shown_secret.h"
#include "testkit/tcp_servers.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testpeer/page_peer.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;

const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
// Well inside the 30 s after which a stuck process gives up by itself (with
// status 1): an interrupt that is heard ends the verb long before.
constexpr auto kPromptly = 20s;

// Whether a descriptor of process `pid` is `target` (a path, or a kind such
// as "anon_inode:[signalfd]").
bool HasOpen(pid_t pid, const std::string& target) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == target) return true;
  }
  return false;
}

class AgentProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "config", "XDG_CACHE_HOME=" + dir_ / "cache",
            "ZELK_NO_TELEMETRY=1", "ZELK_NO_UPDATE_CHECK=1"};
  }
  testkit::TempDir dir_{"zelk-agent-program"};
};

TEST_F(AgentProgramTest, AnInterruptWhileThePromptIsReadEndsAtOnce) {
  const std::string fifo = dir_ / "prompt.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Standard input is a pipe the test never writes to; the FIFO has no
  // writer at all.
  struct Case {
    std::string source;
    std::string waitsOn;  // what it has open while it waits, besides its signals
  } cases[] = {{"-", ""}, {"@-", ""}, {"@" + fifo, fifo}};
  for (const auto& c : cases) {
    auto p = testpeer::ZelkProcess::Start(kZelk, {"prompt", "--cdp", "127.0.0.1:9", c.source}, Env());
    ASSERT_TRUE(p.ok()) << p.error();
    const pid_t pid = (*p)->pid();
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return HasOpen(pid, "anon_inode:[signalfd]") && (c.waitsOn.empty() || HasOpen(pid, c.waitsOn)); },
        "the prompt to wait for its text"))
        << c.source;
    (*p)->Kill(SIGINT);
    auto code = (*p)->Wait(kPromptly);
    ASSERT_TRUE(code.ok()) << c.source << ": " << code.error() << "\n" << (*p)->Stderr();
    EXPECT_EQ(*code, 130) << c.source << "\n" << (*p)->Stderr();
    EXPECT_EQ((*p)->Stderr(), "") << c.source;
  }
}

TEST_F(AgentProgramTest, AnInterruptWhileTheDevToolsEndpointIsDialledEndsWithTheVerbsCode) {
  // An endpoint that takes the connection and never answers: the dial
  // would wait its 10 s.
  auto endpoint = testkit::HoldServer::Start();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error();
  const std::string port = std::to_string((*endpoint)->port());
  struct Case {
    std::vector<std::string> words;  // the verb, then its words after --cdp
    int code;
  } cases[] = {
      {{"prompt", "hi"}, 130},    {{"wait"}, 130}, {{"abort"}, 130}, {{"agents"}, 130},
      {{"agents", "--watch"}, 0}, {{"watch"}, 0},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.words);
    ASSERT_TRUE(testkit::WaitUntil([&] { return (*endpoint)->held() == 0; }, "the last case's connection to close"));
    std::vector<std::string> args{c.words[0], "--cdp", port};
    args.insert(args.end(), c.words.begin() + 1, c.words.end());
    auto p = testpeer::ZelkProcess::Start(kZelk, args, Env());
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(testkit::WaitUntil([&] { return (*endpoint)->held() > 0; }, "the dial to reach the endpoint")) << label;
    (*p)->Kill(SIGINT);
    auto code = (*p)->Wait(kPromptly);
    ASSERT_TRUE(code.ok()) << label << ": " << code.error();
    EXPECT_EQ(*code, c.code) << label << "\n" << (*p)->Stderr();
    EXPECT_EQ((*p)->Stderr().find("context canceled"), std::string::npos) << label << "\n" << (*p)->Stderr();
  }
}

// wendle played by a page on our own stack, linked to one agent verb over
// line signaling (--signal stdio: standard output carries the signaling and
// the verb's JSON lines); `serve` answers each agent stream the verb opens.
struct LinkedVerb {
  std::unique_ptr<testpeer::ZelkProcess> proc;
  std::unique_ptr<testpeer::PagePeer> page;
  ~LinkedVerb() {
    // The process stops handing messages to the page before the page goes.
    if (proc) proc->SetSink(nullptr);
  }

  static std::unique_ptr<LinkedVerb> Start(
      std::vector<std::string> args, const std::vector<std::string>& env, link::Handler serve,
      testpeer::ZelkProcess::Outputs outputs = testpeer::ZelkProcess::Outputs::kPipes) {
    auto l = std::make_unique<LinkedVerb>();
    args.insert(args.begin() + 1, {"--signal", "stdio"});
    auto p = testpeer::ZelkProcess::Start(kZelk, args, env, testpeer::ZelkProcess::Unread::kNone, outputs);
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) return nullptr;
    l->proc = std::move(*p);
    link::Options opts;
    opts.Hello.Name = "wendle";
    opts.Hello.Caps = {"agent"};
    opts.Handlers["agent"] = std::move(serve);
    auto page = testpeer::PagePeer::New(opts, l->proc->Sender());
    EXPECT_TRUE(page.ok()) << page.error();
    if (!page.ok()) return nullptr;
    l->page = std::move(*page);
    l->proc->Attach(l->page.get());
    auto linked = l->page->WaitLinked(30s);
    EXPECT_TRUE(linked.ok()) << linked.error() << "\nstderr:\n" << l->proc->Stderr();
    if (!linked.ok()) return nullptr;
    return l;
  }

  bool StdoutHas(std::string_view text) const {
    auto lines = proc->StdoutLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

// The verb ends promptly with status 1, having said `said` on standard
// error.
void ExpectFailsSaying(const LinkedVerb& l, const std::string& said) {
  auto code = l.proc->Wait(kPromptly);
  ASSERT_TRUE(code.ok()) << said << code.error() << "\n" << l.proc->Stderr();
  EXPECT_EQ(*code, 1) << said;
  EXPECT_NE(l.proc->Stderr().find(said), std::string::npos) << l.proc->Stderr();
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Field(std::string_view payload, std::string_view key) {
  auto v = json::ParseValue(payload);
  const json::Value* m = v.ok() ? v->Find(key) : nullptr;
  return m ? m->GetString() : "<absent>";
}

// A watch that never ends: text events of a kibibyte each, as fast as the
// verb takes them, until it resets the stream.
loop::Task<void> Endless(std::shared_ptr<std::atomic<size_t>> written, base::Context, std::shared_ptr<link::Stream> s) {
  if (s->Accept(R"({"head":"","busy":true})")) co_return;
  const std::string line = R"({"t":"text","id":"m1","delta":")" + std::string(1000, 'x') + "\"}\n";
  for (;;) {
    auto write = s->AsyncWrite(Bytes(line));
    link::IOResult r = co_await std::move(write);
    *written += r.n;
    if (r.err) co_return;
  }
}

// wendle has sent the verb more than the pipe, the link's window and the
// verb's reading hold together: most of it waits in the verb's output queue,
// which a reader taking a kibibyte every quarter second empties in minutes.
// That pace is the scenario, kept on purpose: the verb waits for as long as
// its reader is there, so only the drain limit (or a second signal) can end
// that wait.
std::unique_ptr<LinkedVerb> WatchBehindASlowReader(const std::vector<std::string>& env) {
  auto written = std::make_shared<std::atomic<size_t>>(0);
  auto l = LinkedVerb::Start({"watch", "--json"}, env, [written](base::Context ctx, std::shared_ptr<link::Stream> s) {
    return Endless(written, ctx, s);
  });
  if (!l) return nullptr;
  l->proc->ReadSlowly(1024, 250ms);
  EXPECT_TRUE(testkit::WaitUntil([&] { return written->load() > (640u << 10); }, "wendle to fill the verb's queue"))
      << written->load() << " bytes written\n"
      << l->proc->Stderr();
  return l;
}

TEST_F(AgentProgramTest, AnInterruptBehindASlowReaderEndsWithinTheDrainLimit) {
  auto l = WatchBehindASlowReader(Env());
  ASSERT_TRUE(l);
  l->proc->Kill(SIGINT);
  // The drain gives up 3 s after the verb has ended, while the reader still
  // takes a little every quarter second.
  auto code = l->proc->Wait(kPromptly);
  ASSERT_TRUE(code.ok()) << code.error() << "\n" << l->proc->Stderr();
  EXPECT_EQ(*code, 0) << l->proc->Stderr();
  // What the reader did not get is said once, as a count of lines.
  const std::string err = l->proc->Stderr();
  const std::string said = " lines of output were dropped: nothing read them in time\n";
  auto at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(said, at + 1), std::string::npos) << err;
  auto begin = err.rfind("zelk: ", at);
  ASSERT_NE(begin, std::string::npos) << err;
  EXPECT_GT(std::stoull(err.substr(begin + 6, at - begin - 6)), 0u) << err;
}

TEST_F(AgentProgramTest, ASecondSignalEndsTheDrainAtOnce) {
  // With a drain limit of ten minutes, only the second signal can end it.
  auto env = Env();
  env.push_back("ZELK_TEST_DRAIN_LIMIT=10m");
  for (int second : {SIGINT, SIGTERM}) {
    auto l = WatchBehindASlowReader(env);
    ASSERT_TRUE(l);
    l->proc->Kill(SIGINT);
    ASSERT_FALSE(l->proc->Wait(1s).ok()) << "ended before the second signal\n" << l->proc->Stderr();
    l->proc->Kill(second);
    auto code = l->proc->Wait(kPromptly);
    ASSERT_TRUE(code.ok()) << strsignal(second) << ": " << code.error() << "\n" << l->proc->Stderr();
    // watch's code for an interrupt.
    EXPECT_EQ(*code, 0) << strsignal(second);
  }
}

// wendle takes a prompt: it accepts the stream and reads the prompt to its
// END. False when the stream could not be accepted.
loop::Task<bool> TakePrompt(const std::shared_ptr<link::Stream>& s) {
  if (s->Accept(R"({"delivered":"p1"})")) co_return false;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto read = s->AsyncRead(buf);
    link::IOResult r = co_await std::move(read);
    if (r.n == 0) co_return true;
  }
}

// wendle's answer to a prompt: `parts` text events of about a kibibyte
// each, then the run's end.
loop::Task<void> LongAnswer(int parts, base::Context, std::shared_ptr<link::Stream> s) {
  if (!co_await TakePrompt(s)) co_return;
  std::string answer;
  for (int i = 0; i < parts; ++i) {
    answer += R"({"t":"text","id":"m1","delta":"part )" + std::to_string(i) + " " + std::string(1000, 'a') + "\"}\n";
  }
  answer += R"({"t":"end","reason":"stop"})"
            "\n";
  auto write = s->AsyncWrite(Bytes(answer));
  (void)co_await std::move(write);
  (void)s->CloseWrite();
}

// The answer is written whole however long its reader pauses while the
// verb ends (a pager waiting for its user, a terminal behind a slow link):
// only a stop signal bounds that wait.
TEST_F(AgentProgramTest, TheWholeAnswerIsWrittenWhileItsReaderPauses) {
  // Far more than the pipe or the terminal holds, and less than the verb
  // lets wait for its reader before it stops reading wendle.
  constexpr int kParts = 300;
  using Outputs = testpeer::ZelkProcess::Outputs;
  for (Outputs outputs : {Outputs::kPipes, Outputs::kTerminal}) {
    const bool terminal = outputs == Outputs::kTerminal;
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    auto l = LinkedVerb::Start(
        {"prompt", "--json", "hello"}, Env(),
        [](base::Context ctx, std::shared_ptr<link::Stream> s) { return LongAnswer(kParts, ctx, s); }, outputs);
    ASSERT_TRUE(l);
    // The reader stops reading once the link is up, and comes back a while
    // after the verb has ended its link: longer than any reader was once
    // given before the rest of the answer was dropped. A terminal then
    // takes it a little at a time.
    l->proc->PauseStdout();
    ASSERT_TRUE(testkit::WaitUntil([&] { return l->page->Link()->Done().Closed(); }, "the verb to end its link"))
        << l->proc->Stderr();
    if (terminal) l->proc->ReadSlowly(4096, 20ms);
    l->proc->ResumeStdout(4s);
    auto code = l->proc->Wait(kPromptly);
    ASSERT_TRUE(code.ok()) << code.error() << "\n" << l->proc->Stderr();
    EXPECT_EQ(*code, 0) << l->proc->Stderr();

    // The answer's lines, among the signaling's, in order and whole.
    int parts = 0;
    std::string last;
    for (const auto& line : l->proc->StdoutLines()) {
      if (line.starts_with(R"({"t":"text")")) {
        EXPECT_NE(line.find(R"("delta":"part )" + std::to_string(parts) + " "), std::string::npos)
            << line.substr(0, 60);
        ++parts;
      }
      if (line.starts_with(R"({"t":"text")") || line.starts_with(R"({"t":"end")")) last = line;
    }
    EXPECT_EQ(parts, kParts);
    EXPECT_EQ(last, R"({"t":"end","reason":"stop"})");
    // Nothing was dropped, so nothing says so (a terminal carries both
    // outputs).
    EXPECT_EQ(l->proc->Stderr(), "");
    for (const auto& line : l->proc->StdoutLines()) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
  }
}

// The first watch shows an event whose id is too long to go back in an
// OPEN and ends; the next resumes from the event before it.
loop::Task<void> LongID(std::shared_ptr<base::Mutex> mu, std::shared_ptr<std::vector<std::string>> sinces,
                        base::Context, std::shared_ptr<link::Stream> s) {
  size_t opened;
  {
    base::MutexLock lock(*mu);
    sinces->push_back(Field(s->OpenPayload(), "since"));
    opened = sinces->size();
  }
  if (s->Accept(R"({"head":"","busy":false})")) co_return;
  std::string lines;
  if (opened == 1) {
    lines = R"({"t":"notice","id":"a1","text":"one"})"
            "\n"
            R"({"t":"notice","id":")" +
            std::string(70000, 'i') +
            R"(","text":"two"})"
            "\n";
  } else {
    lines = R"({"t":"notice","id":"a3","text":"three"})"
            "\n";
  }
  auto write = s->AsyncWrite(Bytes(lines));
  (void)co_await std::move(write);
  (void)s->CloseWrite();
}

TEST_F(AgentProgramTest, AnEventIDTooLongToSendBackIsNotResumedFrom) {
  auto mu = std::make_shared<base::Mutex>();
  auto sinces = std::make_shared<std::vector<std::string>>();
  auto l = LinkedVerb::Start(
      {"watch", "--json"}, Env(),
      [mu, sinces](base::Context ctx, std::shared_ptr<link::Stream> s) { return LongID(mu, sinces, ctx, s); });
  ASSERT_TRUE(l);
  ASSERT_TRUE(testkit::WaitUntil([&] { return l->StdoutHas(R"("text":"three")"); }, "the watch after the long id"))
      << l->proc->Stderr();
  {
    base::MutexLock lock(*mu);
    ASSERT_GE(sinces->size(), 2u);
    EXPECT_EQ((*sinces)[0], "<absent>");
    EXPECT_EQ((*sinces)[1], "a1");
  }
  l->proc->Kill(SIGINT);
  auto code = l->proc->Wait(kPromptly);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
  // Said once, however often the watch reconnects.
  const std::string notice =
      "notice: an event id was too long to resume from; a reconnect starts from an earlier event\n";
  const std::string err = l->proc->Stderr();
  EXPECT_NE(err.find(notice), std::string::npos) << err;
  EXPECT_EQ(err.find(notice), err.rfind(notice)) << err;
}

// How wendle ends a prompt's stream after a first text event.
enum class After {
  kReset,        // it resets the stream
  kLineTooLong,  // it sends a line over the verb's limit
  kBye,          // the link ends under the stream (the test says bye)
};

loop::Task<void> PromptThen(After after, std::shared_ptr<std::atomic<bool>> answered, base::Context,
                            std::shared_ptr<link::Stream> s) {
  if (!co_await TakePrompt(s)) co_return;
  auto first = s->AsyncWrite(Bytes(R"({"t":"text","id":"m1","delta":"partial answer"})"
                                   "\n"));
  (void)co_await std::move(first);
  *answered = true;
  switch (after) {
    case After::kReset:
      (void)s->Reset("EIO: the tab crashed");
      break;
    case After::kLineTooLong: {
      const std::string line((4u << 20) + 1, 'x');
      auto write = s->AsyncWrite(Bytes(line));
      (void)co_await std::move(write);
      break;
    }
    case After::kBye: {
      std::vector<uint8_t> buf(4096);
      auto read = s->AsyncRead(buf);
      (void)co_await std::move(read);
      break;
    }
  }
}

TEST_F(AgentProgramTest, AStreamThatFailsWhileTheLinkIsUpIsNotALostLink) {
  struct Case {
    After after;
    std::string said;
  } cases[] = {
      {After::kReset,
       "zelk prompt: wendle's stream failed: stream reset (remote): EIO: the tab crashed; the run goes on there\n"},
      // The verb resets the stream itself; the link stays up.
      {After::kLineTooLong, "zelk prompt: wendle's stream failed: an event line is too long; the run goes on there\n"},
      {After::kBye, "zelk prompt: lost the link to wendle; the run goes on there\n"},
  };
  for (const auto& c : cases) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto l = LinkedVerb::Start({"prompt", "hello"}, Env(),
                               [after = c.after, answered](base::Context ctx, std::shared_ptr<link::Stream> s) {
                                 return PromptThen(after, answered, ctx, s);
                               });
    ASSERT_TRUE(l);
    if (c.after == After::kBye) {
      ASSERT_TRUE(testkit::WaitUntil([&] { return answered->load(); }, "the answer")) << l->proc->Stderr();
      l->page->Bye("closing the tab");
    }
    ExpectFailsSaying(*l, c.said);
  }
}

// wait tells a stream that failed apart from a lost link, as prompt does.
// wendle reports busy, sends an event, and once the test has seen the verb
// print it (so the verb is settling), resets the stream or waits for the
// link to end under it.
loop::Task<void> BusyThen(bool reset, std::shared_ptr<std::stop_source> go, base::Context ctx,
                          std::shared_ptr<link::Stream> s) {
  if (s->Accept(R"({"head":"","busy":true})")) co_return;
  auto write = s->AsyncWrite(Bytes(R"({"t":"text","id":"w1","delta":"working"})"
                                   "\n"));
  (void)co_await std::move(write);
  if (co_await loop::WaitAny({go->get_token(), ctx.StopToken()}) != 0) co_return;
  if (reset) {
    (void)s->Reset("EIO: the tab crashed");
    co_return;
  }
  std::vector<uint8_t> buf(4096);
  auto read = s->AsyncRead(buf);
  (void)co_await std::move(read);
}

TEST_F(AgentProgramTest, WaitTellsAFailedStreamFromALostLink) {
  struct Case {
    bool reset;
    std::string said;
  } cases[] = {
      {true, "zelk wait: wendle's stream failed before it settled: stream reset (remote): EIO: the tab crashed\n"},
      {false, "zelk wait: lost the link to wendle before it settled\n"},
  };
  for (const auto& c : cases) {
    auto go = std::make_shared<std::stop_source>();
    auto l = LinkedVerb::Start({"wait", "--json"}, Env(),
                               [reset = c.reset, go](base::Context ctx, std::shared_ptr<link::Stream> s) {
                                 return BusyThen(reset, go, ctx, s);
                               });
    ASSERT_TRUE(l);
    ASSERT_TRUE(testkit::WaitUntil([&] { return l->StdoutHas(R"("id":"w1")"); }, "the verb to print the event"))
        << l->proc->Stderr();
    go->request_stop();
    if (!c.reset) l->page->Bye("closing the tab");
    ExpectFailsSaying(*l, c.said);
  }
}

// A verb that reaches wendle through the tray hub knows the join URL: an
// offer it cannot answer is quoted cut short in its debug lines with the
// join URL and its bare token hidden before the cut, not cut through them.
TEST_F(AgentProgramTest, AnOfferQuotedThroughTheHubShowsNoPartOfTheJoinURL) {
  auto hub = testkit::FakeHub::Start();
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::string token = "Qm7vXr2LpZ9w.Tk4sWn8YbHc3Fd6JgR";
  const std::string url = (*hub)->JoinURL(token);
  ASSERT_FALSE((*hub)->Tray(token));
  for (const std::string& secret : {url, token}) {
    SCOPED_TRACE(secret == token ? "the bare token" : "the join URL");
    std::vector<std::string> env = Env();
    env.push_back("ZELK_DEBUG=1");
    auto p = testpeer::ZelkProcess::Start(kZelk, {url, "wait"}, env);
    ASSERT_TRUE(p.ok()) << p.error();
    auto attach = (*hub)->Next("attach");
    ASSERT_TRUE(attach) << (*p)->Stderr();
    // Byte 256 of the quoted line falls 15 bytes into the token.
    const std::string line = std::string(241 - (secret.size() - token.size()), 'x') + secret + " and more";
    ASSERT_FALSE((*hub)->Offer(attach->at("bootstrapId").as_string(), "v=0\r\n" + line + "\r\n"));
    ASSERT_TRUE(testkit::WaitUntil([&] { return (*p)->Stderr().find("could not answer wendle") != std::string::npos; },
                                   "the debug line of the offer"))
        << (*p)->Stderr();
    (*p)->Kill(SIGINT);
    ASSERT_TRUE((*p)->Wait(kPromptly).ok());
    std::string shown = (*p)->Stderr();
    for (const auto& l : (*p)->StdoutLines()) shown += l + "\n";
    EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
    for (const std::string& part : {token, token.substr(token.find('.') + 1)}) {
      EXPECT_EQ(testkit::ShownPart(shown, part), "") << shown;
    }
  }
}

}  // namespace
}  // namespace zelk::cmd
