// The agent verbs against a scripted wendle agent page in headless
// Chromium (src/testpeer/page/agent.js): over the page's DevTools tab
// (--cdp), over line signaling that the test relays between the program
// and the page (--signal stdio), and through the fake tray hub with the
// page as the tray's leader.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "testkit/chromium.h"
#include "testkit/fakehub/fake_hub.h"
#include "testkit/fakehub/leader.h"
#include "testkit/local_addresses.h"
#include "testkit/page.h"
#include "testkit/page_server.h"
#include "testkit/skip.h"
#include "testkit/temp_dir.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"
#include "testpeer/process.h"
#include "zelk_paths.h"

namespace zelk::cmd {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Runs the zelk_testing binary against a scripted agent page in headless Chromium. The verbs are
// reached over DevTools, over stdio signaling that a test thread relays, and through a fake tray
// hub. One page server and one browser are shared by the whole suite. Each test opens a fresh
// page, configures what the page replies, and starts processes whose home and config directories
// are in a temporary directory. Tests check exit codes, standard output and standard error, and
// the page's "seen" record of what it received. TearDown prints each process's output when a test
// has failed.
const std::string kZelk = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
const std::string kPages = std::string(ZELK_SOURCE_DIR) + "/src/testpeer/page";
// Bounds both opening a tab and each page call that names it.
constexpr std::chrono::milliseconds kPageLimit = std::chrono::seconds(60);
// The refusal text that every verb prints, after its own prefix, when it exits with 3.
constexpr std::string_view kRefused =
    "this wendle doesn't allow remote control from this device; turn it on in wendle's Linked devices";

// Each line gets a newline, so an empty list gives "" and a search for a text never spans two
// lines.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Lines that are not JSON objects, such as rendered text or status lines, are skipped. This lets
// mixed output be filtered.
std::vector<bj::object> Objects(const std::vector<std::string>& lines) {
  std::vector<bj::object> out;
  for (const auto& l : lines) {
    boost::system::error_code ec;
    auto v = bj::parse(l, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

// Only a string value matches: a missing key, or a number equal to the text, gives false.
bool Has(const bj::object& o, std::string_view key, std::string_view value) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() && it->value().as_string() == value;
}

class AgentChromiumTest : public ::testing::Test {
 protected:
  // Started once for the whole suite. A server or browser that fails to start leaves its pointer
  // null, and SetUp fails every test on that.
  static void SetUpTestSuite() {
    if (!testkit::ChromiumInstalled()) return;
    auto pages = testkit::PageServer::Start(kPages);
    if (pages.ok()) pages_ = std::move(*pages);
    auto browser = testkit::Chromium::Start();
    if (browser.ok()) browser_ = std::move(*browser);
  }
  static void TearDownTestSuite() {
    browser_.reset();
    pages_.reset();
  }

  void SetUp() override {
    ZELK_REQUIRE_CHROMIUM();
    ASSERT_TRUE(pages_ && browser_) << "page server or browser did not start";
    // allow_ joins the machine's local addresses with commas, for example "a,b". The page receives
    // it in its allow query.
    for (const std::string& a : testkit::LocalAddresses()) allow_ += (allow_.empty() ? "" : ",") + a;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto* p : procs_) {
        // A flood's megabytes would hide the rest: its ends are enough.
        std::string err = p->Stderr();
        // Output over 8192 bytes is cut to its first and last 4096 bytes, with a marker between
        // them.
        if (err.size() > 8192) err = err.substr(0, 4096) + "\n[...]\n" + err.substr(err.size() - 4096);
        fprintf(stderr, "zelk stderr:\n%s\n", err.c_str());
        // Each stdout line is cut to 300 characters by the format's precision.
        for (const auto& l : p->StdoutLines()) fprintf(stderr, "zelk stdout: %.300s\n", l.c_str());
      }
    }
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(pages_->Port()); }

  // A fresh agent page: one program links to it once.
  std::unique_ptr<testkit::Page> OpenAgent(const std::string& query = "", bj::object config = {},
                                           std::vector<std::string> bindings = {}) {
    testkit::PageOptions options;
    options.bindings = std::move(bindings);
    // A busy machine starts tabs slowly.
    options.timeout = kPageLimit;
    // The extra query, such as "&caps=none", is appended after the allow list.
    auto page = browser_->OpenPage(Origin() + "/agent.html?allow=" + allow_ + query, options);
    EXPECT_TRUE(page.ok()) << page.error();
    if (!page.ok()) return nullptr;
    // configure is only called when there is something to set, so a bare page keeps its defaults.
    if (!config.empty()) {
      EXPECT_TRUE((*page)->Call("configure", {config}, kPageLimit).ok());
    }
    return std::move(*page);
  }

  // Every process gets its own home, config and cache directories under the test's temporary
  // directory. Telemetry and update checks are turned off.
  std::vector<std::string> Env() const {
    return {"HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "config", "XDG_CACHE_HOME=" + dir_ / "cache",
            "ZELK_NO_TELEMETRY=1", "ZELK_NO_UPDATE_CHECK=1"};
  }

  testpeer::ZelkProcess& Start(const std::string& verb, std::vector<std::string> extra) {
    return StartArgs(CDPArgs(verb, std::move(extra)));
  }
  // The extra env entries come after the defaults. owned_ keeps each process until the fixture is
  // destroyed, and procs_ is the list that TearDown reports from.
  testpeer::ZelkProcess& StartArgs(const std::vector<std::string>& args,
                                   testpeer::ZelkProcess::Unread unread = testpeer::ZelkProcess::Unread::kNone,
                                   testpeer::ZelkProcess::Outputs outputs = testpeer::ZelkProcess::Outputs::kPipes,
                                   std::vector<std::string> env = {}) {
    std::vector<std::string> all = Env();
    all.insert(all.end(), env.begin(), env.end());
    auto p = testpeer::ZelkProcess::Start(kZelk, args, all, unread, outputs);
    EXPECT_TRUE(p.ok()) << p.error();
    owned_.push_back(std::move(*p));
    procs_.push_back(owned_.back().get());
    return *owned_.back();
  }

  // -1 stands for a wait that failed. It is no exit status a process can return.
  static int Exit(testpeer::ZelkProcess& p, std::chrono::milliseconds limit = 90s) {
    auto code = p.Wait(limit);
    EXPECT_TRUE(code.ok()) << code.error();
    return code.ok() ? *code : -1;
  }

  // Returns the page's record of prompts, watches and aborts, or an empty object when the call
  // fails.
  static bj::object Seen(testkit::Page& page) {
    auto r = page.Call("seen", {}, kPageLimit);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->as_object() : bj::object{};
  }

  // Polls the whole standard output gathered so far for up to 60 s.
  static ::testing::AssertionResult WaitStdout(testpeer::ZelkProcess& p, const std::string& part) {
    return testkit::WaitUntil([&] { return Joined(p.StdoutLines()).find(part) != std::string::npos; }, 60s,
                              "stdout with " + part);
  }

  // Argument order: the verb, then --cdp with the browser's DevTools port and --origin with the
  // page server, then the extra arguments.
  std::vector<std::string> CDPArgs(const std::string& verb, std::vector<std::string> extra) const {
    std::vector<std::string> args{verb, "--cdp", std::to_string(browser_->DevToolsPort()), "--origin", Origin()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    // Binary mode keeps "\r\n" as written.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static inline std::unique_ptr<testkit::PageServer> pages_;
  static inline std::unique_ptr<testkit::Chromium> browser_;
  std::string allow_;
  testkit::TempDir dir_{"zelk-agent-chromium"};
  std::vector<std::unique_ptr<testpeer::ZelkProcess>> owned_;
  std::vector<testpeer::ZelkProcess*> procs_;
};

// The run a prompt starts: two messages, a tool call with its result and a
// notice, with escape sequences the page must not get through.
bj::array Reply() {
  // When rendered, the thinking delta is hidden and the escape sequences are removed. The two
  // messages m1 and m2 come out one empty line apart, as the first test expects.
  return bj::array{
      bj::object{{"t", "thinking"}, {"id", "k1"}, {"delta", "pondering"}},
      bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "Hello, "}},
      bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "wor\x1b[31mld\n"}},
      bj::object{{"t", "tool"}, {"id", "c1e"}, {"call", "c1"}, {"name", "read_file"}, {"summary", "a.txt\x1b]0;x\x07"}},
      bj::object{{"t", "tool-result"}, {"id", "c1r"}, {"call", "c1"}, {"ok", true}, {"summary", "12 lines"}},
      bj::object{{"t", "notice"}, {"id", "n1"}, {"text", "compacting\nthe context"}},
      bj::object{{"t", "text"}, {"id", "m2"}, {"delta", "bye"}},
  };
}

TEST_F(AgentChromiumTest, PromptStreamsTheAnswerToStdoutAndTheRestToStderr) {
  auto page = OpenAgent("", {{"reply", Reply()}});
  ASSERT_TRUE(page);
  // The two words are joined with a space, and the trailing space is kept: the page sees "say hi
  // ".
  auto& p = Start("prompt", {"say", "hi "});
  EXPECT_EQ(Exit(p), 0);
  EXPECT_EQ(Joined(p.StdoutLines()), "Hello, world\n\nbye\n");
  std::string err = p.Stderr();
  // The tool call and its result each get a line on stderr. The notice's newline becomes a space.
  EXPECT_NE(err.find("tool read_file: a.txt\ntool read_file ok: 12 lines\nnotice: compacting the context\n"),
            std::string::npos)
      << err;
  // Thinking is shown only when asked; no escape sequence reaches either output.
  EXPECT_EQ(err.find("pondering"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  auto prompts = Seen(*page).at("prompts").as_array();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].at("whenBusy"), "followUp");
  EXPECT_EQ(prompts[0].at("inline"), true);
  EXPECT_EQ(prompts[0].at("head"), "say hi ");
}

TEST_F(AgentChromiumTest, PromptJsonSendsSmallPromptsInlineAndLargeOnesAsData) {
  struct Case {
    size_t size;
    bool inlined;
  } cases[] = {{61440, true}, {61441, false}, {16u << 20, false}};
  for (const auto& c : cases) {
    auto page = OpenAgent("", {{"reply", bj::array{bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "ok"}}}}});
    ASSERT_TRUE(page);
    std::string file = WriteFile("prompt", std::string(c.size, 'p') + "\r\n\r\n");
    auto& p = Start("prompt", {"--json", "--thinking", "@" + file});
    EXPECT_EQ(Exit(p), 0) << c.size;
    auto lines = Objects(p.StdoutLines());
    ASSERT_FALSE(lines.empty()) << c.size;
    // Every event goes out as it came, the end last; nothing is rendered.
    EXPECT_TRUE(Has(lines.back(), "t", "end")) << c.size;
    EXPECT_TRUE(Has(lines.front(), "t", "busy") || Has(lines.front(), "t", "text")) << c.size;
    // With --json, nothing of the answer is rendered to stderr.
    EXPECT_EQ(p.Stderr().find("ok"), std::string::npos) << p.Stderr();
    auto prompts = Seen(*page).at("prompts").as_array();
    ASSERT_EQ(prompts.size(), 1u) << c.size;
    EXPECT_EQ(prompts[0].at("inline"), c.inlined) << c.size;
    EXPECT_EQ(prompts[0].at("bytes").to_number<int64_t>(), static_cast<int64_t>(c.size)) << c.size;
    EXPECT_EQ(prompts[0].at("thinking"), true);
    if (!c.inlined) {
      EXPECT_EQ(prompts[0].at("length").to_number<int64_t>(), static_cast<int64_t>(c.size));
    }
  }
  // One byte more is refused before anything is dialled.
  std::string file = WriteFile("too-long", std::string((16u << 20) + 1, 'p'));
  auto& p = Start("prompt", {"@" + file});
  EXPECT_EQ(Exit(p), 2);
  EXPECT_EQ(p.Stderr(), "zelk prompt: the prompt is longer than 16 MiB\n");
}

TEST_F(AgentChromiumTest, EventLinesUpToFourMiBPassAndLongerOnesEndThePrompt) {
  constexpr size_t kLine = 4u << 20;
  // {"t":"text","id":"m1","delta":"..."} around the delta, and the line end.
  constexpr size_t kFrame = std::string_view(R"({"t":"text","delta":"","id":"e1"})").size() + 1;
  {
    auto page = OpenAgent("", {{"reply", bj::array{bj::object{{"t", "text"}, {"bigDelta", kLine - kFrame - 8}}}}});
    ASSERT_TRUE(page);
    auto& p = Start("prompt", {"--json", "big"});
    EXPECT_EQ(Exit(p), 0);
    auto lines = Objects(p.StdoutLines());
    auto text = std::find_if(lines.begin(), lines.end(), [](const bj::object& o) { return Has(o, "t", "text"); });
    ASSERT_NE(text, lines.end());
    EXPECT_EQ(text->at("delta").as_string().size(), kLine - kFrame - 8);
  }
  {
    // A delta 16 bytes over 4 MiB makes a line past the limit. zelk ends with 1.
    auto page = OpenAgent("", {{"reply", bj::array{bj::object{{"t", "text"}, {"bigDelta", kLine + 16}}}}});
    ASSERT_TRUE(page);
    auto& p = Start("prompt", {"big"});
    EXPECT_EQ(Exit(p), 1);
    // Only the stream is lost: the link stays up.
    EXPECT_NE(
        p.Stderr().find("zelk prompt: wendle's stream failed: an event line is too long; the run goes on there\n"),
        std::string::npos)
        << p.Stderr();
  }
}

TEST_F(AgentChromiumTest, AWendleWithoutAgentControlIsRefusedWith3) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"prompt", "hi"}, "zelk prompt: "}, {{"wait"}, "zelk wait: "},     {{"watch"}, "zelk watch: "},
      {{"abort"}, "zelk abort: "},         {{"agents"}, "zelk agents: "},
  };
  for (const auto& c : cases) {
    auto page = OpenAgent("&caps=none");
    ASSERT_TRUE(page);
    auto& p = Start(c.words[0], {c.words.begin() + 1, c.words.end()});
    EXPECT_EQ(Exit(p), 3) << c.words[0];
    EXPECT_NE(p.Stderr().find(c.err + std::string(kRefused) + "\n"), std::string::npos) << p.Stderr();
  }
  // wendle refusing the stream itself reads the same.
  auto page = OpenAgent("", {{"refuse", "EACCES: remote control is off"}});
  ASSERT_TRUE(page);
  auto& p = Start("prompt", {"hi"});
  EXPECT_EQ(Exit(p), 3);
  EXPECT_NE(p.Stderr().find("zelk prompt: " + std::string(kRefused) + "\n"), std::string::npos) << p.Stderr();
}

TEST_F(AgentChromiumTest, WaitSettlesTimesOutWith124OrNeedsBusyReports) {
  {
    auto page = OpenAgent("", {{"busy", true}});
    ASSERT_TRUE(page);
    // A page that stays busy makes wait end with 124 once its 3 s limit has passed.
    auto& p = Start("wait", {"--timeout", "3s"});
    EXPECT_EQ(Exit(p), 124);
    EXPECT_NE(p.Stderr().find("zelk wait: wendle didn't settle within 3s\n"), std::string::npos) << p.Stderr();
  }
  {
    // Busy at first: the wait ends only once wendle says it is idle.
    auto page = OpenAgent("", {{"busy", true}});
    ASSERT_TRUE(page);
    auto& p = Start("wait", {"--json"});
    // The page is made idle only after the wait's watch is open, so the change reaches a stream
    // that is listening.
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return Seen(*page).at("watches").as_array().size() == 1; }, 60s, "the wait's watch"));
    ASSERT_TRUE(page->Call("setBusy", {false}).ok());
    EXPECT_EQ(Exit(p), 0);
    auto lines = p.StdoutLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"t":"settled"})");
    EXPECT_NE(Joined(lines).find(R"({"t":"busy","busy":false)"), std::string::npos) << Joined(lines);
    EXPECT_NE(p.Stderr().find("zelk: wendle is idle\n"), std::string::npos) << p.Stderr();
    auto watches = Seen(*page).at("watches").as_array();
    // The watch was opened while the page was still busy.
    EXPECT_EQ(watches[0].at("busy"), true);
  }
  {
    auto page = OpenAgent("", {{"noBusy", true}});
    ASSERT_TRUE(page);
    auto& p = Start("wait", {});
    EXPECT_EQ(Exit(p), 1);
    EXPECT_NE(p.Stderr().find("zelk wait: this wendle doesn't report when its agent is idle; update it\n"),
              std::string::npos)
        << p.Stderr();
  }
}

TEST_F(AgentChromiumTest, AnInterruptLeavesTheRunGoingUnlessAskedToAbortIt) {
  for (bool abort : {false, true}) {
    // hold keeps the run going after the reply, so the SIGINT arrives during a run. 130 is
    // expected either way; only --abort-on-interrupt makes the page count an abort.
    auto page = OpenAgent(
        "", {{"hold", true}, {"reply", bj::array{bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "working\n"}}}}});
    ASSERT_TRUE(page);
    std::vector<std::string> args;
    if (abort) args.push_back("--abort-on-interrupt");
    args.push_back("go");
    auto& p = Start("prompt", args);
    ASSERT_TRUE(WaitStdout(p, "working"));
    p.Kill(SIGINT);
    EXPECT_EQ(Exit(p), 130) << abort;
    EXPECT_EQ(Seen(*page).at("aborts").to_number<int64_t>(), abort ? 1 : 0);
    EXPECT_EQ(p.Stderr().find("zelk prompt: aborted the run\n") != std::string::npos, abort) << p.Stderr();
  }
}

TEST_F(AgentChromiumTest, PromptEndsAndRefusalsGiveTheirMessages) {
  struct Case {
    bj::object config;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{{"busy", true}},
       {"--reject", "x"},
       1,
       "zelk prompt: wendle is busy, so the prompt wasn't sent (leave out --reject to queue it)\n"},
      {{{"endReason", "aborted"}}, {"x"}, 1, "zelk prompt: the run was aborted\n"},
      {{{"endReason", "error"}, {"endMessage", "model\n  overloaded"}},
       {"x"},
       1,
       "zelk prompt: the run failed: model overloaded\n"},
      {{{"endReason", "stop"}, {"noBusy", true}},
       {"--allsettled", "0s", "x"},
       1,
       "zelk prompt: this wendle doesn't report when its agent is idle; update it\n"},
  };
  for (const auto& c : cases) {
    auto page = OpenAgent("", c.config);
    ASSERT_TRUE(page);
    auto& p = Start("prompt", c.args);
    EXPECT_EQ(Exit(p), c.code) << bj::serialize(c.config);
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << p.Stderr();
  }
  // --steer is the busy rule sent; --allsettled 0s settles at once after an idle end.
  auto page = OpenAgent("", {{"reply", bj::array{bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "hi"}}}}});
  ASSERT_TRUE(page);
  auto& p = Start("prompt", {"--json", "--steer", "--allsettled", "0s", "x"});
  EXPECT_EQ(Exit(p), 0);
  auto lines = p.StdoutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"t":"settled"})");
  // The settle watch resumes after what the prompt showed: "hi" comes once.
  std::string out = Joined(lines);
  // The first and last positions agree, so "hi" appears at most once across the prompt and the
  // settle watch.
  EXPECT_EQ(out.find(R"("delta":"hi")"), out.rfind(R"("delta":"hi")")) << out;
  EXPECT_EQ(Seen(*page).at("prompts").as_array()[0].at("whenBusy"), "steer");
}

TEST_F(AgentChromiumTest, WatchReconnectsAndResumesWithoutRepeatingText) {
  auto page = OpenAgent();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->Call("emit", {bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "alpha "}}}).ok());
  auto& p = Start("watch", {"--json"});
  ASSERT_TRUE(WaitStdout(p, "alpha"));
  ASSERT_TRUE(page->Call("emit", {bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "beta "}}}).ok());
  ASSERT_TRUE(WaitStdout(p, "beta"));
  // The page ends its watch streams while the link stays up.
  ASSERT_TRUE(page->Call("dropWatchers").ok());
  // A stream that ends while the link stays up is opened again after about
  // 1 s, from the last event shown.
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Seen(*page).at("watches").as_array().size() == 2; }, 60s, "the second watch"));
  ASSERT_TRUE(page->Call("emit", {bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "gamma"}}}).ok());
  ASSERT_TRUE(page->Call("emit", {bj::object{{"t", "notice"}, {"text", "once more"}}}).ok());
  ASSERT_TRUE(WaitStdout(p, "once more"));
  p.Kill(SIGINT);
  EXPECT_EQ(Exit(p), 0);

  auto watches = Seen(*page).at("watches").as_array();
  // The first watch starts from nothing. The second resumes after m1, the last id shown.
  EXPECT_EQ(watches[0].at("since"), "");
  EXPECT_EQ(watches[1].at("since"), "m1");
  std::string text;
  int opened = 0, reconnecting = 0;
  for (const auto& o : Objects(p.StdoutLines())) {
    if (Has(o, "t", "text")) text += std::string(o.at("delta").as_string());
    if (Has(o, "t", "opened")) {
      ++opened;
      EXPECT_TRUE(o.contains("head"));
      EXPECT_FALSE(o.contains("gap"));
    }
    if (Has(o, "t", "reconnecting")) {
      ++reconnecting;
      // One lost stream gives one reconnecting line, numbered 1.
      EXPECT_EQ(o.at("attempt").to_number<int64_t>(), 1);
    }
  }
  // The deltas put together read each word once, so nothing was replayed after the reconnect.
  EXPECT_EQ(text, "alpha beta gamma");
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(reconnecting, 1);
  EXPECT_NE(p.Stderr().find("zelk: watching test wendle\n"), std::string::npos) << p.Stderr();
}

// Builds one inventory snapshot stamped with the current time in milliseconds. It holds one agent
// in the given status and one idle child of it. The table shows the 16-character id cut to its
// first 8, "01234567".
bj::object Snapshot(int64_t seq, std::string_view status) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return bj::object{
      {"instance", bj::object{{"id", "w1"}, {"name", "desk wendle"}}},
      {"seq", seq},
      {"changedAt", now},
      {"reportedAt", now},
      {"counts", bj::object{{std::string(status), 1}, {"idle", 1}}},
      {"agents",
       bj::array{
           bj::object{{"id", "0123456789abcdef"},
                      {"kind", "vornal"},
                      {"status", status},
                      {"queued", 2},
                      {"provider", "acme"},
                      {"model", "m-1"},
                      {"since", now}},
           bj::object{
               {"id", "sub-1"}, {"kind", "ruvek"}, {"parent", "0123456789abcdef"}, {"status", "idle"}, {"since", now}}}},
  };
}

TEST_F(AgentChromiumTest, AgentsPrintsATableOrJsonLinesOnceOrOnEachChange) {
  {
    auto page = OpenAgent("", {{"inventory", Snapshot(1, "running")}});
    ASSERT_TRUE(page);
    auto& p = Start("agents", {});
    EXPECT_EQ(Exit(p), 0);
    auto lines = p.StdoutLines();
    // Four lines: the heading, the column header, and one row for each agent.
    ASSERT_EQ(lines.size(), 4u) << Joined(lines);
    EXPECT_EQ(lines[0].rfind("desk wendle: 1 running, 1 idle (reported ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ID ", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("01234567  vornal"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("acme/m-1"), std::string::npos) << lines[2];
  }
  {
    auto page = OpenAgent("", {{"inventory", Snapshot(1, "running")}});
    ASSERT_TRUE(page);
    auto& p = Start("agents", {"--json"});
    EXPECT_EQ(Exit(p), 0);
    auto lines = Objects(p.StdoutLines());
    ASSERT_EQ(lines.size(), 1u);
    // The JSON line carries schema 1, the event name, the snapshot's seq, and the time zelk
    // received it.
    EXPECT_EQ(lines[0].at("schema"), 1);
    EXPECT_EQ(lines[0].at("event"), "inventory");
    EXPECT_EQ(lines[0].at("seq"), 1);
    EXPECT_TRUE(lines[0].contains("receivedAt"));
  }
  for (bool json : {true, false}) {
    auto page = OpenAgent("", {{"inventory", Snapshot(1, "running")}});
    ASSERT_TRUE(page);
    std::vector<std::string> args{"--watch"};
    if (json) args.push_back("--json");
    auto& p = Start("agents", args);
    ASSERT_TRUE(WaitStdout(p, json ? R"("seq":1)" : "1 running"));
    // The push is repeated until the page's call returns 1.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          auto r = page->Call("pushInventory", {Snapshot(2, "waiting")});
          return r.ok() && r->to_number<int64_t>() == 1;
        },
        30s, "the inventory watch"));
    ASSERT_TRUE(WaitStdout(p, json ? R"("seq":2)" : "1 waiting"))
        << "failed writes " << bj::serialize(Seen(*page).at("failedSends")) << ", watch streams "
        << bj::serialize(page->Call("inventoryState", {}, kPageLimit).value_or(bj::value()));
    p.Kill(SIGINT);
    EXPECT_EQ(Exit(p), 0);
    auto lines = p.StdoutLines();
    if (json) {
      ASSERT_EQ(Objects(lines).size(), 2u) << Joined(lines);
    } else {
      // Redirected: the snapshots are one empty line apart, the first has none.
      ASSERT_EQ(lines.size(), 9u) << Joined(lines);
      EXPECT_EQ(lines[0].rfind("desk wendle: 1 running", 0), 0u);
      EXPECT_EQ(lines[4], "");
      EXPECT_EQ(lines[5].rfind("desk wendle: 1 waiting", 0), 0u);
    }
    EXPECT_NE(p.Stderr().find("zelk: watching test wendle\n"), std::string::npos) << p.Stderr();
  }
  {
    // A page configured without an inventory makes agents end with 1.
    auto page = OpenAgent();
    ASSERT_TRUE(page);
    auto& p = Start("agents", {});
    EXPECT_EQ(Exit(p), 1);
    EXPECT_NE(p.Stderr().find("zelk agents: this wendle doesn't report its agents; update it\n"), std::string::npos)
        << p.Stderr();
  }
}

TEST_F(AgentChromiumTest, AbortSaysWhetherARunWasGoing) {
  auto page = OpenAgent();
  ASSERT_TRUE(page);
  auto& p = Start("abort", {});
  EXPECT_EQ(Exit(p), 0);
  EXPECT_NE(p.Stderr().find("zelk: nothing was running\n"), std::string::npos) << p.Stderr();
  // The page counts the abort request even when nothing was running.
  EXPECT_EQ(Seen(*page).at("aborts").to_number<int64_t>(), 1);
}

// Resident memory of a process now and at its peak, in bytes.
struct Memory {
  int64_t now = 0, peak = 0;
};
// Whether resident memory tells what a process holds: a sanitizer's
// allocator keeps freed blocks aside and shadows every byte.
constexpr bool kMemoryTells =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// Reads the kB values after VmRSS and VmHWM in /proc/<pid>/status and converts them to bytes. A
// file that cannot be read leaves both at 0.
Memory MemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  while (status >> key) {
    int64_t kb = 0;
    if (key == "VmRSS:" && status >> kb) m.now = kb * 1024;
    if (key == "VmHWM:" && status >> kb) m.peak = kb * 1024;
  }
  return m;
}

TEST_F(AgentChromiumTest, AReaderThatStopsReadingSlowsThePageInsteadOfGrowingZelk) {
  // 40 notices of 1 MiB each add up to 40 MiB, well beyond the 24 MiB growth allowed below.
  constexpr int kNotices = 40, kSize = 1 << 20;
  constexpr int64_t kWindow = 262144;  // what the page may send unanswered
  auto page = OpenAgent();
  ASSERT_TRUE(page);
  // Notices go to standard error, which nobody reads for now (a pipe nobody
  // empties, a pager that is paused).
  auto& p = StartArgs(CDPArgs("watch", {}), testpeer::ZelkProcess::Unread::kStderr);
  auto state = [&] { return page->Call("floodState", {}, kPageLimit).value_or(bj::value()).as_object(); };
  ASSERT_TRUE(testkit::WaitUntil([&] { return state().at("watchers").as_array().size() == 1; }, 60s, "the watch"));
  const int64_t before = MemoryOf(p.pid()).now;
  ASSERT_TRUE(page->Call("flood", {kNotices, kSize}).ok());
  // zelk stops reading the stream: the page's window is full and no credit
  // has come back for a second. (Reading on, it would return credit all
  // the time, and the page would send everything.)
  int64_t credit = -1;
  auto since = std::chrono::steady_clock::now();
  bj::object seen;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        seen = state();
        const auto& w = seen.at("watchers").as_array().at(0).as_object();
        auto now = std::chrono::steady_clock::now();
        if (w.at("creditFrames").to_number<int64_t>() != credit) {
          credit = w.at("creditFrames").to_number<int64_t>();
          since = now;
        }
        bool stalled = w.at("outstanding").to_number<int64_t>() == kWindow && now - since >= 1s;
        return stalled || seen.at("sent").to_number<int64_t>() == kNotices;
      },
      60s, "the page's writes to wait for zelk"));
  // Not every notice was sent, so the page was held back instead of zelk buffering the rest.
  EXPECT_LT(seen.at("sent").to_number<int64_t>(), kNotices) << bj::serialize(seen);
  // With a sanitizer, resident memory says little, so the 24 MiB bound is only checked in a plain
  // build.
  if (kMemoryTells) EXPECT_LT(MemoryOf(p.pid()).peak - before, 24 << 20);

  // The reader comes back: every notice arrives whole, in order, and zelk
  // still holds little.
  p.ReadUnread();
  size_t want = 0;
  // Each notice line is "notice: N<i> " plus kSize bytes plus its newline. For i = 0 that is 12 +
  // 1048576 bytes.
  for (int i = 0; i < kNotices; i++) want += ("notice: N" + std::to_string(i) + " \n").size() + kSize;
  ASSERT_TRUE(testkit::WaitUntil([&] { return p.StderrSize() >= want; }, 120s, "every notice"));
  // Status lines count towards the size too: the last notice may still be
  // on its way.
  const std::string last = "notice: N" + std::to_string(kNotices - 1) + " ";
  std::string err;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        err = p.Stderr();
        auto at = err.rfind(last);
        return at != std::string::npos && err.find('\n', at) != std::string::npos;
      },
      "the last notice whole"));
  std::istringstream lines(err);
  std::string line;
  int next = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("notice: N")) continue;
    // Each notice arrives once, whole, and in order. On a mismatch, only the first 40 characters
    // are shown.
    EXPECT_EQ(line, "notice: N" + std::to_string(next) + " " + std::string(kSize, 'x')) << line.substr(0, 40);
    ++next;
  }
  EXPECT_EQ(next, kNotices);
  // The page had no send fail while it was held back.
  EXPECT_EQ(state().at("failedSends").to_number<int64_t>(), 0);
  if (kMemoryTells) EXPECT_LT(MemoryOf(p.pid()).peak - before, 24 << 20);
  p.Kill(SIGINT);
  EXPECT_EQ(Exit(p), 0);
}

// As `zelk watch | head -c 100` once head has ended, or `zelk agents
// --json | true`: whatever the verb was about to say, it ends with 141.
TEST_F(AgentChromiumTest, AVerbWhoseReaderWentAwayEndsAsAFilterDoes) {
  struct Case {
    std::string verb;
    std::vector<std::string> extra;
  } cases[] = {{"watch", {"--json"}}, {"watch", {}}, {"agents", {"--json"}}, {"agents", {}}};
  for (const auto& c : cases) {
    const std::string label = c.verb + (c.extra.empty() ? "" : " " + c.extra[0]);
    SCOPED_TRACE(label);
    auto page = OpenAgent("", {{"inventory", Snapshot(1, "running")}});
    ASSERT_TRUE(page);
    // zelk's stdout is left unread until CloseUnread closes the reading end, so zelk's next write
    // finds no reader.
    auto& p = StartArgs(CDPArgs(c.verb, c.extra), testpeer::ZelkProcess::Unread::kStdout);
    const bool watch = c.verb == "watch";
    if (watch) {
      ASSERT_TRUE(
          testkit::WaitUntil([&] { return Seen(*page).at("watches").as_array().size() == 1; }, 60s, "the watch"));
    }
    p.CloseUnread();
    // A watch is given something to show until it ends; agents shows its
    // inventory and ends by itself.
    int emitted = 0;
    // code starts as an error, and Wait(0ms) replaces it once the process has ended.
    base::Result<int> code = base::Error::New("not yet");
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          // A watch is fed an event on each poll, so it has something to write and meets the
          // closed pipe.
          if (watch) {
            (void)page->Call("emit", {bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "more text\n"}}});
            ++emitted;
          }
          code = p.Wait(0ms);
          return code.ok();
        },
        60s, "zelk to end"))
        << emitted << " events";
    // 141 is 128 + 13, the status a shell shows for a process ended by SIGPIPE.
    EXPECT_EQ(*code, 141) << p.Stderr();
  }
}

// One terminal for both outputs keeps the lines of each whole; one pipe
// (2>&1) is no terminal, and each output's text reaches it as written.
TEST_F(AgentChromiumTest, OneTerminalKeepsTheLinesOfBothOutputsWholeAndOnePipeGetsThemAsWritten) {
  constexpr int kPairs = 300;
  bj::array reply;
  // 300 pairs, each a text piece with no newline followed by a tool call. This interleaves stdout
  // and stderr many times.
  for (int i = 0; i < kPairs; i++) {
    reply.push_back(bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "T" + std::to_string(i) + "-part"}});
    reply.push_back(bj::object{{"t", "tool"}, {"call", "c" + std::to_string(i)}, {"name", "K" + std::to_string(i)}});
  }
  reply.push_back(bj::object{{"t", "text"}, {"id", "m1"}, {"delta", "answer"}});
  using Outputs = testpeer::ZelkProcess::Outputs;
  for (Outputs outputs : {Outputs::kOnePipe, Outputs::kTerminal}) {
    const bool terminal = outputs == Outputs::kTerminal;
    auto page = OpenAgent("", {{"reply", reply}, {"endReason", "error"}, {"endMessage", "boom"}});
    ASSERT_TRUE(page);
    auto& p = StartArgs(CDPArgs("prompt", {"go"}), testpeer::ZelkProcess::Unread::kNone, outputs,
                        {"TERM=xterm", "NO_COLOR=1"});
    EXPECT_EQ(Exit(p), 1);
    std::vector<std::string> want;
    for (int i = 0; i < kPairs; i++) {
      if (terminal) {
        want.push_back("T" + std::to_string(i) + "-part");
        // On a terminal, the text piece's line is ended before the tool line, which starts with ⚙.
        want.push_back("⚙ K" + std::to_string(i));
      } else {
        // On one pipe, the text piece and the stderr tool line join on one line, in the order they
        // were written.
        want.push_back("T" + std::to_string(i) + "-parttool K" + std::to_string(i));
      }
    }
    want.push_back("answer");
    // The run's failure comes last, on the same stream as everything else.
    want.push_back("zelk prompt: the run failed: boom");
    EXPECT_EQ(p.StdoutLines(), want) << terminal;
  }
}

// The program's standard input and output carry the signaling; the test
// relays it to and from the page's binding and receiver.
class StdioRelay {
 public:
  // The thread starts in the constructor. thread_ is declared last, so p_ and page_ are set before
  // run begins, and the jthread asks it to stop and joins it when the relay is destroyed.
  StdioRelay(testpeer::ZelkProcess& p, testkit::Page& page)
      : p_(p), page_(page), thread_([this](std::stop_token s) { run(s); }) {}

 private:
  void run(std::stop_token stop) {
    size_t done = 0;
    while (!stop.stop_requested()) {
      // Waits up to 50 ms for the page's next signaling message and writes it to zelk's stdin as
      // one line.
      if (auto m = page_.NextBindingCall("zelkLinkSend", 50ms); m.ok()) p_.WriteInput(*m + "\n");
      auto lines = p_.StdoutLines();
      // done counts the stdout lines already looked at, so each line is forwarded at most once.
      for (; done < lines.size(); ++done) {
        boost::system::error_code ec;
        auto v = bj::parse(lines[done], ec);
        if (ec || !v.is_object()) continue;
        const auto& o = v.as_object();
        // Only signaling lines go to the page; event lines are left for the test to check.
        if (Has(o, "t", "hello") || Has(o, "t", "answer") || Has(o, "t", "candidate") || Has(o, "t", "bye")) {
          (void)page_.Call("zelkLinkReceive", {v});
        }
      }
    }
  }

  testpeer::ZelkProcess& p_;
  testkit::Page& page_;
  std::jthread thread_;
};

TEST_F(AgentChromiumTest, VerbsOverLineSignaling) {
  {
    auto page = OpenAgent("", {{"reply", Reply()}}, {"zelkLinkSend"});
    ASSERT_TRUE(page);
    auto& p = StartArgs({"prompt", "--signal", "stdio", "over stdio"});
    StdioRelay relay(p, *page);
    EXPECT_EQ(Exit(p), 0);
    // Signaling lines and event lines share stdout, each line whole.
    auto lines = p.StdoutLines();
    std::string text;
    bool hello = false;
    for (const auto& l : lines) {
      boost::system::error_code ec;
      auto v = bj::parse(l, ec);
      ASSERT_FALSE(ec) << l;
      const auto& o = v.as_object();
      hello = hello || Has(o, "t", "hello");
      if (Has(o, "t", "text")) text += std::string(o.at("delta").as_string());
    }
    EXPECT_TRUE(hello);
    // In JSON, text deltas keep their escape sequences exactly as the page sent them.
    EXPECT_EQ(text, "Hello, wor\x1b[31mld\nbye");
    // The run's end, then the bye the program says as it leaves.
    auto objects = Objects(lines);
    ASSERT_GE(objects.size(), 2u);
    // The run's end is second to last. The bye that zelk sends when it leaves is last.
    EXPECT_EQ(objects[objects.size() - 2].at("t"), "end");
    EXPECT_EQ(objects.back().at("t"), "bye");
  }
  {
    auto page = OpenAgent("", {{"inventory", Snapshot(3, "running")}}, {"zelkLinkSend"});
    ASSERT_TRUE(page);
    auto& p = StartArgs({"agents", "--signal", "stdio"});
    StdioRelay relay(p, *page);
    EXPECT_EQ(Exit(p), 0);
    auto objects = Objects(p.StdoutLines());
    auto inv =
        std::find_if(objects.begin(), objects.end(), [](const bj::object& o) { return Has(o, "event", "inventory"); });
    ASSERT_NE(inv, objects.end());
    EXPECT_EQ(inv->at("seq"), 3);
  }
  {
    // Standard input ends before any link: nothing more can come.
    auto& p = StartArgs({"wait", "--signal", "stdio"});
    // With stdin closed before any link, wait ends with 1 and "stdin closed".
    p.CloseInput();
    EXPECT_EQ(Exit(p), 1);
    EXPECT_NE(p.Stderr().find("zelk wait: stdin closed\n"), std::string::npos) << p.Stderr();
  }
}

TEST_F(AgentChromiumTest, VerbsThroughTheTrayHub) {
  testkit::TempDir certs{"zelk-agent-hub-ca"};
  testkit::TestCA ca{certs.path()};
  ASSERT_TRUE(ca.ok());
  auto hub = testkit::FakeHub::Start(&ca);
  ASSERT_TRUE(hub.ok()) << hub.error();
  ASSERT_FALSE((*hub)->Tray("tok.leader"));
  testkit::PageOptions options;
  options.bindings = {"zelkSignal"};
  options.timeout = kPageLimit;
  auto page = browser_->OpenPage(Origin() + "/agent-leader.html?name=tray+wendle", options);
  ASSERT_TRUE(page.ok()) << page.error();
  bj::array addresses;
  for (const std::string& a : testkit::LocalAddresses()) addresses.push_back(bj::value(a));
  ASSERT_TRUE((*page)->Call("allowAddresses", {addresses}).ok());
  ASSERT_TRUE((*page)->Call("configure", {bj::object{{"reply", Reply()}, {"inventory", Snapshot(5, "queued")}}}).ok());
  testkit::Leader leader(**hub, **page, "wendle-tray");

  std::vector<std::string> env = Env();
  // SSL_CERT_FILE gives the process the test CA's certificate file for the hub's TLS.
  env.push_back("SSL_CERT_FILE=" + ca.CAFile());
  auto run = [&](std::vector<std::string> words) -> testpeer::ZelkProcess& {
    // Here the hub's join URL comes before the verb, in place of --cdp or --signal.
    std::vector<std::string> args{(*hub)->JoinURL("tok.leader")};
    args.insert(args.end(), words.begin(), words.end());
    auto p = testpeer::ZelkProcess::Start(kZelk, args, env);
    EXPECT_TRUE(p.ok()) << p.error();
    owned_.push_back(std::move(*p));
    procs_.push_back(owned_.back().get());
    return *owned_.back();
  };

  auto& prompt = run({"prompt", "through the hub"});
  EXPECT_EQ(Exit(prompt), 0);
  EXPECT_EQ(Joined(prompt.StdoutLines()), "Hello, world\n\nbye\n");
  // The join URL never shows.
  EXPECT_EQ(prompt.Stderr().find("tok.leader"), std::string::npos) << prompt.Stderr();

  auto& agents = run({"agents", "--json"});
  EXPECT_EQ(Exit(agents), 0);
  auto lines = Objects(agents.StdoutLines());
  ASSERT_EQ(lines.size(), 1u);
  // The inventory comes through the hub from the leader page with its seq, 5.
  EXPECT_EQ(lines[0].at("seq"), 5);
  // The relay's own hiccups (a candidate ahead of its answer) are for a
  // failing test's message only: the verbs above passed or failed by
  // themselves.
  if (HasFailure()) {
    for (const auto& problem : leader.Problems()) fprintf(stderr, "leader: %s\n", problem.c_str());
  }
}

}  // namespace
}  // namespace zelk::cmd
