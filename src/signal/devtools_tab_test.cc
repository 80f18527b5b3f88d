// DevTools signaling against a scripted browser: the tab search, setup,
// context bookkeeping, hello delivery, page messages, crash recovery and
// the back-off, each decided by what the transport sends and reports.
#include "signal/devtools_tab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/signal.h"
#include "json/parse.h"
#include "json/writer.h"
#include "loop/clock.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "testkit/log_lines.h"
#include "testkit/wait.h"

namespace zelk::signal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The only origin Start accepts, and the origin every fake context reports unless a tab's origin
// is changed; kURL is a page on it, so it passes the origin check and any tab filter that does not
// exclude it.
constexpr char kOrigin[] = "http://127.0.0.1:8080";
constexpr char kURL[] = "http://127.0.0.1:8080/app/";

// Marks an error as the browser's reply to a command, so that IsReply can tell it apart from a
// context's end or the connection failure set by Fail. The text of a Reply is shown unchanged in
// the transport's status lines, as in "couldn't link the wendle tab (cdp: no (1))".
class ReplyError : public base::ErrorDetail {
 public:
  using base::ErrorDetail::ErrorDetail;
};
base::Error Reply(std::string text) { return base::Error(std::make_shared<ReplyError>(std::move(text))); }

// A browser with tabs whose pages are simulated just far enough: each tab
// has one wendle document (main context) that answers the hello probe and
// records what the node delivers.
class FakeBrowser final : public DevTools {
 public:
  // The simulated state of one target, guarded by mu_; Get hands out a copy, so a test never reads
  // it while the transport is changing it.
  struct Tab {
    TargetInfo info;
    // Overwritten by each Attach, so after a re-attach BySession no longer finds the tab under its
    // older session ids.
    std::string session;  // the last attached
    // The id of the main frame's current default context. When it is 0 there is no document yet:
    // Runtime.enable then reports no context. Evaluated refuses every other id.
    std::int64_t context = 0;
    std::string origin = kOrigin;
    // Set by Crash when the tab is to stay crashed and cleared by Page.reload. While it is true,
    // Inspector.enable reports the crash again to a new session.
    bool crashed = false;
    // Probe answers before "ok": each entry is answered once, in order.
    std::vector<std::string> probeAnswers;
    // Filled by Evaluated: hellos from the probe expressions, received from plain zelkLinkReceive
    // calls; both notify cv_.
    std::vector<Message> hellos;
    std::vector<Message> received;
  };

  // Adds a tab; the target is listed from now on.
  void AddTab(std::string id, std::string url, std::string type = "page", bool announce = false) {
    // Only the id, type and URL matter to the transport's search; the title is fixed.
    TargetInfo t{.TargetID = id, .Type = type, .Title = "t", .URL = url};
    {
      std::lock_guard lock(mu_);
      // Listing follows order_ and not the map, so Targets returns tabs in the order they were
      // added rather than sorted by id.
      tabs_[id].info = t;
      order_.push_back(id);
    }
    // A browser-level event with an empty session. A transport that is waiting for a tab takes the
    // tab from this event; PassesOverTabsThatAreNotWendleAndWaitsForOne checks that the list is
    // read only once.
    if (announce) Emit({"", "Target.targetCreated", TargetParams(t)});
  }
  // The values are inserted without JSON escaping, so ids, titles and URLs given to the fake must
  // not contain quotes or backslashes.
  static std::string TargetParams(const TargetInfo& t) {
    return fmt::format(R"({{"targetInfo":{{"targetId":"{}","type":"{}","title":"{}","url":"{}","attached":false}}}})",
                       t.TargetID, t.Type, t.Title, t.URL);
  }
  void Emit(DevToolsEvent e) { EmitAll({std::move(e)}); }
  // Events that the browser sends back to back reach the same subscribers.
  void EmitAll(std::vector<DevToolsEvent> events) {
    // Takes a snapshot of the live subscribers under the lock and feeds them after releasing it,
    // so mu_ is not held while the queues are fed. Subscriptions that have been dropped are pruned
    // here.
    std::vector<std::shared_ptr<EventQueue>> subs;
    {
      std::lock_guard lock(mu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if (auto s = it->lock()) {
          subs.push_back(s);
          ++it;
        } else {
          it = subs_.erase(it);
        }
      }
    }
    for (auto& s : subs) {
      // Each subscriber receives the whole batch in order before the next subscriber gets any of
      // it.
      for (const auto& e : events) s->Push(e);
    }
  }
  // A new main-frame document in the tab: its contexts cleared, a new
  // default context created.
  void NewDocument(const std::string& id, std::int64_t context) {
    // The session is read under the lock. If the tab was never attached it is empty, and the
    // events go out browser-wide; the context then reaches the transport only when Runtime.enable
    // replays it.
    std::string sid;
    {
      std::lock_guard lock(mu_);
      sid = tabs_[id].session;
      tabs_[id].context = context;
    }
    // Cleared comes before created, as when a browser replaces a document. The transport must
    // treat context 1 as gone before it greets the new one; in ReloadSaysBye this yields the bye
    // that carries the first nonce.
    EmitAll({{sid, "Runtime.executionContextsCleared", "{}"},
             {sid, "Runtime.executionContextCreated", ContextParams(id, context, kOrigin, true, id)}});
  }
  // The tab argument is unused. isDefault and frameId decide whether the transport greets the
  // context: only a default context whose frame is the main frame (here the frame id equals the
  // tab id) is greeted.
  static std::string ContextParams(const std::string& /*tab*/, std::int64_t id, std::string origin, bool def,
                                   std::string frame) {
    return fmt::format(
        R"({{"context":{{"id":{},"origin":"{}","name":"","uniqueId":"u{}","auxData":{{"isDefault":{},"type":"default","frameId":"{}"}}}}}})",
        id, origin, id, def ? "true" : "false", frame);
  }
  // Simulates the page calling a binding. ObjectWriter escapes the payload as a JSON string, and
  // `name` lets a test call a binding other than zelkLinkSend.
  void BindingCall(const std::string& id, std::int64_t context, const std::string& payload,
                   std::string name = "zelkLinkSend") {
    std::string sid = Session(id);
    json::ObjectWriter w;
    w.Field("name", name);
    w.Field("payload", payload);
    w.Field("executionContextId", context);
    Emit({sid, "Runtime.bindingCalled", w.Text()});
  }
  // The renderer crashes; unless it `stay`s crashed it runs again before
  // anyone looks.
  void Crash(const std::string& id, bool stay = true) {
    // With stay false the flag ends up false, so a later Inspector.enable reports no crash and
    // Page.reload sends no reload event. Both the session-level and the browser-level crash events
    // go out in one batch.
    std::string sid;
    {
      std::lock_guard lock(mu_);
      tabs_[id].crashed = stay;
      sid = tabs_[id].session;
    }
    EmitAll({{sid, "Inspector.targetCrashed", "{}"},
             {"", "Target.targetCrashed", fmt::format(R"({{"targetId":"{}","status":"crashed"}})", id)}});
  }
  // The tab is removed before its destroyed event goes out, so a transport that reacts by
  // attaching again gets "No target with given id found".
  void Close(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      tabs_.erase(id);
      std::erase(order_, id);
    }
    Emit({"", "Target.targetDestroyed", fmt::format(R"({{"targetId":"{}"}})", id)});
  }
  // The next `method` on a tab's session crashes the tab (or closes it).
  void BreakAt(std::string method, bool crash) {
    // Fires once: Call clears breakAt_ when it acts on it, so a later command with the same method
    // goes through.
    std::lock_guard lock(mu_);
    breakAt_ = std::move(method);
    breakByCrash_ = crash;
  }
  void FailCalls(const std::string& method, base::Error err) {
    // Applies to every later call of `method` until it is overwritten. The call is still recorded
    // first, so the counts include failed attempts.
    std::lock_guard lock(mu_);
    failing_[method] = std::move(err);
  }
  void SetProbeAnswers(const std::string& id, std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    tabs_[id].probeAnswers = std::move(answers);
  }
  // operator[] inserts a default Tab for an unknown id. For a tab that was never attached this
  // gives an empty session, which the tests use to show it was never attached.
  Tab Get(const std::string& id) {
    std::lock_guard lock(mu_);
    return tabs_[id];
  }
  std::string Session(const std::string& id) { return Get(id).session; }
  // Commands sent, as "method" or "method@session".
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int CountCalls(const std::string& m) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), m));
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Waits until the tab's page has seen `n` hellos.
  bool WaitHellos(const std::string& id, std::size_t n, std::chrono::milliseconds d = 10s) {
    // Woken by Record and by the page deliveries in Evaluated; the predicate is checked under mu_.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return tabs_[id].hellos.size() >= n; });
  }
  bool WaitCalls(const std::string& m, int n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return std::count(calls_.begin(), calls_.end(), m) >= n; });
  }
  // Simulates losing the connection. Every later command returns err_ through Record, every later
  // Subscribe is ended at once, current queues are ended, and Done fires.
  void Fail(base::Error err) {
    std::vector<std::shared_ptr<EventQueue>> subs;
    {
      std::lock_guard lock(mu_);
      err_ = err;
      for (auto& w : subs_) {
        if (auto s = w.lock()) subs.push_back(s);
      }
    }
    for (auto& s : subs) s->End();
    done_.Close();
  }

  // The call is recorded before anything else, so even one that fails or never answers shows up in
  // Calls and wakes WaitCalls.
  loop::Task<base::Error> Call(base::Context ctx, std::string sid, std::string method, std::string) override {
    if (auto err = Record(method, sid)) co_return err;
    if (ctx.Done()) co_return ctx.Err();
    std::string breaking;
    bool byCrash = false;
    {
      std::lock_guard lock(mu_);
      Tab* tab = BySession(sid);
      if (tab && method == breakAt_) {
        breaking = tab->info.TargetID;
        byCrash = breakByCrash_;
        breakAt_.clear();
      }
    }
    // The renderer of the session's tab crashes: the crash events go out, then the call waits only
    // for its own context to stop and returns that context's error. The caller's step limit or
    // cancellation is the only thing that ends it.
    if (!breaking.empty() && byCrash) {
      // A crashed renderer never answers.
      Crash(breaking);
      std::vector<std::stop_token> end{ctx.StopToken()};
      (void)co_await loop::WaitAny(std::move(end));
      co_return ctx.Err();
    }
    // Closed mid-call: the target is destroyed first, then the command fails with the reply a
    // browser gives for a session whose target is gone.
    if (!breaking.empty()) {
      Close(breaking);
      co_return Reply("Session with given id not found");
    }
    // The events that follow a command are queued before the command's success is returned.
    // Runtime.enable replays the existing context, Inspector.enable reports a crash that is still
    // on, and Page.reload of a crashed tab clears the crash and sends the event the crash tests
    // wait on as the tab coming back.
    std::vector<DevToolsEvent> after;
    {
      std::lock_guard lock(mu_);
      Tab* tab = BySession(sid);
      if (method == "Runtime.enable" && tab && tab->context != 0) {
        after.push_back({sid, "Runtime.executionContextCreated",
                         ContextParams(tab->info.TargetID, tab->context, tab->origin, true, tab->info.TargetID)});
      }
      if (method == "Inspector.enable" && tab && tab->crashed) after.push_back({sid, "Inspector.targetCrashed", "{}"});
      if (method == "Page.reload" && tab && tab->crashed) {
        tab->crashed = false;
        after.push_back({sid, "Inspector.targetReloadedAfterCrash", "{}"});
      }
    }
    EmitAll(std::move(after));
    co_return base::Error();
  }
  // Lists only tabs that are still present, in the order they were added; a failing or
  // disconnected browser fails before the list is read.
  loop::Task<base::Result<std::vector<TargetInfo>>> Targets(base::Context) override {
    if (auto err = Record("Target.getTargets", "")) co_return err;
    std::lock_guard lock(mu_);
    std::vector<TargetInfo> out;
    for (const auto& id : order_) out.push_back(tabs_[id].info);
    co_return out;
  }
  // Session ids are numbered S1, S2 and so on across all tabs, in attach order.
  // CrashedTabIsReloadedAtMostThreeTimes builds on this: setup is S1, the first recovery S2, the
  // next setup S3, so the reloads come on S2, S4 and S6.
  loop::Task<base::Result<std::string>> Attach(base::Context, std::string id) override {
    if (auto err = Record("Target.attachToTarget", "")) co_return err;
    std::lock_guard lock(mu_);
    auto it = tabs_.find(id);
    if (it == tabs_.end()) co_return Reply("No target with given id found");
    it->second.session = fmt::format("S{}", ++sessions_);
    co_return it->second.session;
  }
  // Only recorded; the session stays on the tab, so tests can still look it up.
  loop::Task<base::Error> Detach(base::Context, std::string sid) override {
    co_return Record("Target.detachFromTarget", sid);
  }
  // The binding's name is part of the record, so tests can tell zelkLinkSend from other bindings
  // and see it added again.
  loop::Task<base::Error> AddBinding(base::Context, std::string sid, std::string name) override {
    co_return Record("Runtime.addBinding:" + name, sid);
  }
  // The two flags are ignored; whether the call fails depends only on Record, the context, and
  // what Evaluated answers.
  loop::Task<base::Result<std::string>> Evaluate(base::Context ctx, std::string sid, std::string expr,
                                                 std::int64_t context, bool, bool) override {
    if (auto err = Record("Runtime.evaluate", sid)) co_return err;
    if (ctx.Done()) co_return ctx.Err();
    co_return Evaluated(sid, expr, context);
  }
  // What the page answers to an expression.
  base::Result<std::string> Evaluated(const std::string& sid, const std::string& expr, std::int64_t context) {
    std::unique_lock lock(mu_);
    Tab* tab = BySession(sid);
    if (!tab || tab->context != context) return Reply("Cannot find context with specified id");
    if (expr == "location.href") return json::Quote(tab->info.URL);
    // The hello probe. Queued answers such as "receiver" or "binding" are returned first, one per
    // probe, and make the transport repeat the probe. Once the queue is empty, the probe delivers
    // the hello.
    if (expr.starts_with("typeof globalThis.zelkLinkSend")) {
      if (!tab->probeAnswers.empty()) {
        std::string a = tab->probeAnswers.front();
        tab->probeAnswers.erase(tab->probeAnswers.begin());
        return json::Quote(a);
      }
      // The hello is the argument of the receiver's call.
      auto open = expr.find("globalThis.zelkLinkReceive({");
      auto start = expr.find('(', open) + 1;
      auto end = expr.rfind("), 'ok')");
      auto m = Parse(expr.substr(start, end - start));
      if (!m.ok()) return Reply("bad hello");
      tab->hellos.push_back(*m);
      cv_.notify_all();
      return json::Quote("ok");
    }
    // A plain delivery is the prefix, the encoded message and one closing parenthesis. The message
    // is what lies between them, and it returns an empty result.
    const std::string prefix = "globalThis.zelkLinkReceive?.(";
    if (expr.starts_with(prefix)) {
      auto m = Parse(expr.substr(prefix.size(), expr.size() - prefix.size() - 1));
      if (!m.ok()) return Reply("bad message");
      tab->received.push_back(*m);
      cv_.notify_all();
      return std::string();
    }
    // Any other expression fails, so an expression the transport was not expected to send shows up
    // as an error.
    return Reply("unexpected expression");
  }
  // Subscriptions are held weakly, so a subscription the transport drops is pruned at the next
  // EmitAll; after Fail a new one ends at once.
  std::shared_ptr<Subscription> Subscribe() override {
    auto q = std::make_shared<EventQueue>();
    std::lock_guard lock(mu_);
    if (err_) {
      q->End();
    } else {
      subs_.push_back(q);
    }
    return q;
  }
  base::Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::stop_token Done() const override { return done_.Token(); }
  // Only ReplyError counts as a reply. The errors from Fail and from a context's end are not
  // replies.
  bool IsReply(const base::Error& err) const override { return base::As<ReplyError>(err) != nullptr; }

 private:
  // Records "method" or "method@session" and wakes waiters. A failed connection takes precedence
  // over a failure set by FailCalls.
  base::Error Record(const std::string& method, const std::string& sid) {
    std::lock_guard lock(mu_);
    calls_.push_back(sid.empty() ? method : method + "@" + sid);
    cv_.notify_all();
    if (err_) return err_;
    auto it = failing_.find(method);
    if (it != failing_.end()) return it->second;
    return {};
  }
  // An empty sid never matches, so browser-level commands and the empty session of a tab that was
  // never attached never reach a tab.
  Tab* BySession(const std::string& sid) {
    for (auto& [id, t] : tabs_) {
      if (!sid.empty() && t.session == sid) return &t;
    }
    return nullptr;
  }

  // Guards every field below, including each Tab. Events are pushed outside it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Tab> tabs_;
  std::vector<std::string> order_;
  std::vector<std::weak_ptr<EventQueue>> subs_;
  std::map<std::string, base::Error> failing_;
  std::vector<std::string> calls_;
  // Counter behind the S<n> session ids; it is never reset, so ids are unique for the fake's
  // lifetime.
  int sessions_ = 0;
  std::string breakAt_;
  bool breakByCrash_ = false;
  base::Error err_;
  // Closed by Fail; Done hands out its token.
  base::Signal done_;
};

// Runs the transport against a fresh FakeBrowser and records its debug and status lines
// separately.
class CDPTest : public ::testing::Test {
 protected:
  void SetUp() override { browser_ = std::make_shared<FakeBrowser>(); }
  // Close ends the transport and, since the test thread is off the loop, waits for its run task,
  // so no task outlives the fixture's browser.
  void TearDown() override {
    if (cdp_) (void)cdp_->Close();
  }
  // Fills in the client, kOrigin as the only origin, and the two recorders, but leaves the timing
  // fields and Tab as the caller set them.
  void Start(CDPOptions o = {}) {
    auto origins = NewOrigins({kOrigin});
    ASSERT_TRUE(origins.ok()) << origins.error();
    o.Client = browser_;
    o.Origins = *origins;
    o.Logf = [this](const std::string& l) { log_.Add(l); };
    o.Status = [this](const std::string& l) { status_.Add(l); };
    cdp_ = CDP::New(std::move(o));
  }
  // A deadline context makes a Recv that never gets a message fail after `d` instead of hanging.
  base::Result<Message> Recv(std::chrono::milliseconds d = 10s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
    return loop::BlockOn(cdp_->Recv(ctx));
  }
  base::Error Send(Message m) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    return loop::BlockOn(cdp_->Send(ctx, std::move(m)));
  }
  // A tab "T1" showing wendle in context 1, served and greeted.
  void StartServed(std::shared_ptr<loop::Clock> clock = nullptr) {
    // The context reaches the transport through the replay on Runtime.enable, so the first hello
    // goes to context 1.
    browser_->AddTab("T1", kURL);
    browser_->NewDocument("T1", 1);  // before the attach: no session gets it
    Start(CDPOptions{.Clock = std::move(clock)});
    ASSERT_TRUE(browser_->WaitHellos("T1", 1));
  }
  // Moves `clock` on by `step` at a time, giving `came` a moment after each
  // step, until it says yes (true) or the clock has moved by `limit`. For
  // waits whose exact length the test does not judge.
  static bool StepUntil(loop::ManualClock& clock, std::chrono::milliseconds step, std::chrono::milliseconds limit,
                        const std::function<bool(std::chrono::milliseconds)>& came) {
    // With a step of 100ms and a limit of 5s, this makes up to 51 advances, each after a 20ms wait
    // for `came`, plus one last check.
    for (auto moved = 0ms; moved <= limit; moved += step) {
      if (came(20ms)) return true;
      clock.Advance(step);
    }
    return came(20ms);
  }
  // The nonce of the i-th hello T1's page received; at throws if there were fewer hellos.
  std::string Nonce(std::size_t i = 0) { return browser_->Get("T1").hellos.at(i).nonce; }
  std::string Offer(const std::string& nonce) { return Encode(Message{.t = "offer", .nonce = nonce, .sdp = "v=0"}); }

  std::shared_ptr<FakeBrowser> browser_;
  std::unique_ptr<CDP> cdp_;
  testkit::LogLines log_, status_;
};

// Traces of the defaults: {10s, 5s} has a max below the min, so the max becomes the larger of 30s
// and 10s, which is 30s. {45s, 0s} gives 45s. {-1s, 2s} takes 1s as its min, since -1s is not
// above 0.
TEST(CDPOptionsTest, Defaults) {
  struct Case {
    std::chrono::nanoseconds min, max, wantMin, wantMax;
  };
  for (const Case& c : {
           Case{0s, 0s, 1s, 30s},
           Case{0s, 10s, 1s, 10s},
           Case{10s, 5s, 10s, 30s},
           Case{45s, 0s, 45s, 45s},
           Case{-1s, 2s, 1s, 2s},
       }) {
    CDPOptions o = WithDefaults(CDPOptions{.RetryMin = c.min, .RetryMax = c.max});
    EXPECT_EQ(o.RetryMin, c.wantMin) << c.min.count() << " " << c.max.count();
    EXPECT_EQ(o.RetryMax, c.wantMax) << c.min.count() << " " << c.max.count();
    EXPECT_EQ(o.SetupTimeout, 10s);
    EXPECT_EQ(o.ReloadTimeout, 30s);
    // The default filter accepts any URL.
    EXPECT_TRUE(o.Tab("https://anything/"));
  }
}

TEST(CDPOptionsTest, RetryDelaysDoubleUpToTheLongest) {
  // With the default max the delays run 1, 2, 4, 8, 16, and then 32 is cut to 30. With a max of
  // 10s, 8 doubles to 16 and is cut to 10.
  for (auto [max, want] : std::vector<std::pair<std::chrono::nanoseconds, std::vector<std::chrono::seconds>>>{
           {0s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
           {10s, {1s, 2s, 4s, 8s, 10s, 10s}},
       }) {
    CDPOptions o = WithDefaults(CDPOptions{.RetryMax = max});
    std::vector<std::chrono::seconds> got;
    for (auto d = o.RetryMin; got.size() < want.size(); d = NextRetry(d, o.RetryMax)) {
      got.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    EXPECT_EQ(got, want);
  }
}

TEST(CDPOptionsTest, QuietTime) {
  // "5" has no unit and "soon" cannot be read, so both fall back to 15s, as do "0" and "-3s",
  // which are not above 0. The environment is process-wide, so it is unset afterwards for later
  // tests.
  for (auto [env, want] : std::vector<std::pair<const char*, std::chrono::nanoseconds>>{{nullptr, 15s},
                                                                                        {"30s", 30s},
                                                                                        {"1500ms", 1500ms},
                                                                                        {"2m", 120s},
                                                                                        {"0", 15s},
                                                                                        {"-3s", 15s},
                                                                                        {"soon", 15s},
                                                                                        {"5", 15s}}) {
    if (env) {
      ::setenv("ZELK_WENDLE_QUIET", env, 1);
    } else {
      ::unsetenv("ZELK_WENDLE_QUIET");
    }
    EXPECT_EQ(QuietFor(), want) << (env ? env : "unset");
  }
  ::unsetenv("ZELK_WENDLE_QUIET");
}

TEST(CDPTargetEventTest, Classifies) {
  struct Case {
    DevToolsEvent e;
    std::string session;
    base::Error want;
  };
  // Only browser-level events with matching ids count. A detach of another session, an empty
  // sessionId while the transport's session is also empty, a targetDestroyed arriving on a
  // session, a non-string targetId, and unreadable params all classify as null.
  for (const Case& c : std::vector<Case>{
           {{"", "Target.detachedFromTarget", R"({"sessionId":"S1"})"}, "S1", errTabGone},
           {{"", "Target.detachedFromTarget", R"({"sessionId":"S2"})"}, "S1", {}},
           {{"", "Target.detachedFromTarget", R"({"sessionId":""})"}, "", {}},
           {{"", "Target.targetDestroyed", R"({"targetId":"T1"})"}, "", errTabGone},
           {{"", "Target.targetCrashed", R"({"targetId":"T1","status":"crashed"})"}, "S1", errTabCrashed},
           {{"", "Target.targetCrashed", R"({"targetId":"T2"})"}, "S1", {}},
           {{"S1", "Inspector.targetCrashed", "{}"}, "S1", errTabCrashed},
           {{"S2", "Inspector.targetCrashed", "{}"}, "S1", {}},
           {{"S1", "Target.targetDestroyed", R"({"targetId":"T1"})"}, "S1", {}},
           {{"", "Target.targetDestroyed", R"({"targetId":7})"}, "S1", {}},
           {{"", "Target.targetDestroyed", "not json"}, "S1", {}},
       }) {
    EXPECT_EQ(TargetEvent(c.e, "T1", c.session), c.want) << c.e.Method << " " << c.e.Params;
  }
}

TEST_F(CDPTest, SetsUpTheTabAndGreetsItsDocument) {
  StartServed();
  EXPECT_THAT(browser_->Calls(),
              ::testing::IsSupersetOf({"Target.setDiscoverTargets", "Target.getTargets", "Target.attachToTarget"}));
  // The session's commands in order, the binding before Runtime.enable.
  std::vector<std::string> session;
  for (const auto& c : browser_->Calls()) {
    // Evaluations are left out because the number of probes is not fixed.
    if (c.ends_with("@S1") && c != "Runtime.evaluate@S1") session.push_back(c);
  }
  EXPECT_THAT(session, ElementsAre("Inspector.enable@S1", "Page.enable@S1", "Runtime.addBinding:zelkLinkSend@S1",
                                   "Runtime.enable@S1"));
  // Permission commands go out without a session, which is why they are counted as the bare
  // method.
  EXPECT_EQ(browser_->CountCalls("Browser.setPermission"), 3);
  EXPECT_TRUE(status_.WaitFor("found wendle at http://127.0.0.1:8080"));
  EXPECT_EQ(status_.Count("/app"), 0);  // the path never shows
  Message hello = browser_->Get("T1").hellos.at(0);
  EXPECT_EQ(hello.t, "hello");
  EXPECT_EQ(hello.v, 1);
  EXPECT_EQ(hello.node, ProcessNodeID());
  // The nonce's expected length is fixed at 22 characters.
  EXPECT_EQ(hello.nonce.size(), 22u);
}

TEST_F(CDPTest, CarriesPageMessagesBothWaysForTheServedExchangeOnly) {
  StartServed();
  const std::string nonce = Nonce();
  // Before anything from the page, a stale node message goes nowhere.
  EXPECT_FALSE(Send(Message{.t = "answer", .nonce = "old", .sdp = "x"}));

  browser_->BindingCall("T1", 1, Offer(nonce));
  auto m = Recv();
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->t, "offer");
  EXPECT_EQ(m->sdp, "v=0");
  // The origin comes from the context that called the binding, not from the payload.
  EXPECT_EQ(m->origin, kOrigin);

  EXPECT_FALSE(Send(Message{.t = "answer", .nonce = nonce, .sdp = "answer-sdp"}));
  auto got = browser_->Get("T1").received;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].t, "answer");
  EXPECT_EQ(got[0].sdp, "answer-sdp");
}

TEST_F(CDPTest, RefusesBindingCallsThatAreNotForTheNode) {
  StartServed();
  const std::string nonce = Nonce();
  struct Case {
    std::int64_t context;
    std::string payload;
    std::string name;
    std::string log;
  };
  // Each refused call and its debug line. A type longer than 64 characters is cut to 64 plus an
  // ellipsis, a newline is shown escaped, and an offer with a 4 MiB SDP is refused as a bad
  // message.
  for (const Case& c : std::vector<Case>{
           {2, Offer(nonce), "zelkLinkSend", "signal: ignoring zelkLinkSend from context 2"},
           {1, Offer("stale"), "zelkLinkSend", "signal: ignoring zelkLinkSend with a bad or stale message"},
           {1, "not json", "zelkLinkSend", "signal: ignoring zelkLinkSend with a bad or stale message"},
           {1, Encode(Message{.t = "answer", .nonce = nonce}), "zelkLinkSend",
            "signal: ignoring \"answer\" from the page"},
           {1, Encode(Message{.t = "x\ny", .nonce = nonce}), "zelkLinkSend",
            "signal: ignoring \"x\\ny\" from the page"},
           {1, Encode(Message{.t = std::string(100, 'a'), .nonce = nonce}), "zelkLinkSend",
            "signal: ignoring \"" + std::string(64, 'a') + "…\" from the page"},
           {1, Encode(Message{.t = "offer", .nonce = nonce, .sdp = std::string(4 << 20, 's')}), "zelkLinkSend",
            "signal: ignoring zelkLinkSend with a bad or stale message"},
       }) {
    browser_->BindingCall("T1", c.context, c.payload, c.name);
    EXPECT_TRUE(log_.WaitFor(c.log)) << c.log << ::testing::PrintToString(log_.All());
  }
  browser_->BindingCall("T1", 1, Offer(nonce), "otherBinding");
  // Only the offer that follows all of them reaches the node.
  browser_->BindingCall("T1", 1, Encode(Message{.t = "bye", .nonce = nonce, .reason = "last"}));
  // The first message Recv returns is the bye, so none of the refused calls, including the offer
  // sent through otherBinding, reached the node.
  auto m = Recv();
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->t, "bye");
  EXPECT_EQ(m->reason, "last");
}

TEST_F(CDPTest, ReloadSaysByeAndGreetsTheNewDocumentWithANewNonce) {
  StartServed();
  const std::string first = Nonce();
  // A new document in context 5 replaces context 1 and its exchange.
  browser_->NewDocument("T1", 5);
  auto bye = Recv();
  ASSERT_TRUE(bye.ok()) << bye.error();
  EXPECT_EQ(bye->t, "bye");
  EXPECT_EQ(bye->nonce, first);
  EXPECT_EQ(bye->reason, "page navigated");
  ASSERT_TRUE(browser_->WaitHellos("T1", 2));
  const std::string second = Nonce(1);
  EXPECT_NE(second, first);
  // The old exchange is over both ways.
  EXPECT_FALSE(Send(Message{.t = "answer", .nonce = first, .sdp = "late"}));
  EXPECT_TRUE(browser_->Get("T1").received.empty());
  browser_->BindingCall("T1", 5, Offer(first));
  EXPECT_TRUE(log_.WaitFor("with a bad or stale message"));
}

TEST_F(CDPTest, OnlyTheMainFramesDefaultContextIsGreeted) {
  StartServed();
  const std::string sid = browser_->Session("T1");
  // Context 7 is not the default, 8 is in a child frame, and 9 is on another origin, whose details
  // are left out of its log line.
  for (auto params : {FakeBrowser::ContextParams("T1", 7, kOrigin, false, "T1"),
                      FakeBrowser::ContextParams("T1", 8, kOrigin, true, "child-frame"),
                      FakeBrowser::ContextParams("T1", 9, "https://elsewhere.example", true, "child-frame")}) {
    browser_->Emit({sid, "Runtime.executionContextCreated", params});
  }
  EXPECT_TRUE(log_.WaitFor("signal: ignoring context 7 (http://127.0.0.1:8080, frame T1)"));
  EXPECT_TRUE(log_.WaitFor("signal: ignoring context 8 (http://127.0.0.1:8080, frame child-frame)"));
  EXPECT_TRUE(log_.WaitFor("signal: ignored a context on another origin"));
  EXPECT_EQ(browser_->Get("T1").hellos.size(), 1u);
  // The served exchange still stands.
  browser_->BindingCall("T1", 1, Offer(Nonce()));
  auto m = Recv();
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->t, "offer");
}

TEST_F(CDPTest, SameDocumentNavigationFollowsTheTabFilter) {
  browser_->AddTab("T1", kURL);
  browser_->NewDocument("T1", 1);
  // The filter refuses any URL that contains "/away", so a navigation within the same document
  // decides whether the tab is still wendle.
  Start(CDPOptions{.Tab = [](std::string_view url) { return url.find("/away") == std::string_view::npos; }});
  ASSERT_TRUE(browser_->WaitHellos("T1", 1));
  const std::string sid = browser_->Session("T1");
  browser_->Emit({sid, "Page.navigatedWithinDocument", R"({"frameId":"T1","url":"http://127.0.0.1:8080/away"})"});
  auto bye = Recv();
  ASSERT_TRUE(bye.ok()) << bye.error();
  EXPECT_EQ(bye->reason, "page navigated");
  EXPECT_TRUE(status_.WaitFor("the wendle tab left wendle"));
  // Coming back to /app/ makes the page wendle again, and it gets a hello with a new nonce.
  browser_->Emit({sid, "Page.navigatedWithinDocument", R"({"frameId":"T1","url":"http://127.0.0.1:8080/app/"})"});
  ASSERT_TRUE(browser_->WaitHellos("T1", 2));
  EXPECT_NE(Nonce(1), Nonce(0));
}

TEST_F(CDPTest, HelloWaitsForTheReceiverAndRestoresALostBinding) {
  browser_->AddTab("T1", kURL);
  browser_->NewDocument("T1", 1);
  // The probes answer in turn: the receiver is missing, then the binding is missing (the binding
  // is added again), then the receiver is missing again. Only the fourth probe delivers the hello.
  browser_->SetProbeAnswers("T1", {"receiver", "binding", "receiver"});
  auto clock = std::make_shared<loop::ManualClock>();
  Start(CDPOptions{.Clock = clock});
  // The probe's repeats wait on the clock.
  ASSERT_TRUE(
      StepUntil(*clock, 100ms, 5s, [&](std::chrono::milliseconds d) { return browser_->WaitHellos("T1", 1, d); }));
  EXPECT_TRUE(log_.WaitFor("signal: zelkLinkSend missing in context 1, adding it again"));
  // Added once at setup and once more after the "binding" answer, before
  // the next probe.
  auto calls = browser_->Calls();
  std::vector<std::string> seq;
  for (const auto& c : calls) {
    if (c == "Runtime.evaluate@S1" || c == "Runtime.addBinding:zelkLinkSend@S1") seq.push_back(c);
  }
  EXPECT_THAT(seq, ElementsAre("Runtime.addBinding:zelkLinkSend@S1", "Runtime.evaluate@S1", "Runtime.evaluate@S1",
                               "Runtime.evaluate@S1", "Runtime.addBinding:zelkLinkSend@S1", "Runtime.evaluate@S1",
                               "Runtime.evaluate@S1"));
  EXPECT_EQ(browser_->Get("T1").hellos.size(), 1u);
  EXPECT_TRUE(log_.WaitFor("signal: hello delivered to context 1"));
}

// The hint comes after the quiet time on the transport's clock.
TEST_F(CDPTest, PassesOverTabsThatAreNotWendleAndWaitsForOne) {
  auto clock = std::make_shared<loop::ManualClock>();
  // A is on another origin, B is on the right origin but not a page, and C is excluded by the
  // filter, so none of them is attached.
  browser_->AddTab("A", "https://elsewhere.example/");
  browser_->AddTab("B", kURL, "service_worker");
  browser_->AddTab("C", "http://127.0.0.1:8080/refused");
  Start(CDPOptions{.Tab = [](std::string_view url) { return url.find("refused") == std::string_view::npos; },
                   .Clock = clock});
  EXPECT_TRUE(status_.WaitFor("waiting for a wendle tab"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() > 0; }, "a wait on the clock"));
  // The quiet time is the only wait on the clock. QuietFor reads the environment, so this assumes
  // ZELK_WENDLE_QUIET is unset.
  ASSERT_EQ(clock->Sleepers(), 1u);
  clock->Advance(QuietFor() - 1ms);
  EXPECT_TRUE(testkit::HoldsFor([&] { return status_.Count("still no wendle tab") == 0; }, 50ms, "no hint"))
      << "the hint came before the quiet time";
  clock->Advance(1ms);
  EXPECT_TRUE(status_.WaitFor("still no wendle tab. Open wendle in this browser."));
  browser_->AddTab("T1", kURL, "page", /*announce=*/true);
  browser_->NewDocument("T1", 1);
  ASSERT_TRUE(browser_->WaitCalls("Target.attachToTarget", 1));
  ASSERT_TRUE(browser_->WaitHellos("T1", 1));
  // Taken from its event: the list was read once.
  EXPECT_EQ(browser_->CountCalls("Target.getTargets"), 1);
  EXPECT_EQ(status_.Count("still no wendle tab"), 1);
  EXPECT_EQ(browser_->Session("A"), "");
  EXPECT_EQ(browser_->Session("C"), "");
}

// Each attempt waits its back-off on the transport's clock, and not a moment
// less.
TEST_F(CDPTest, FailedAttemptsBackOff) {
  auto clock = std::make_shared<loop::ManualClock>();
  // Every target list fails with a browser reply, so each attempt ends right after the list and
  // goes into the back-off.
  browser_->FailCalls("Target.getTargets", Reply("cdp: no (1)"));
  Start(CDPOptions{.RetryMin = 20ms, .RetryMax = 50ms, .Clock = clock});
  // 20ms doubles to 40ms, then 80ms is cut to the 50ms max.
  const std::chrono::milliseconds delays[] = {20ms, 40ms, 50ms};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(status_.WaitFor("couldn't link the wendle tab", attempt));
    // The back-off's wait is the one wait on the clock (a failed target
    // list is no bounded step).
    ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleepers() > 0; }, "the back-off's wait"));
    ASSERT_EQ(clock->Sleepers(), 1u);
    clock->Advance(delays[attempt - 1] - 1ms);
    EXPECT_TRUE(
        testkit::HoldsFor([&] { return browser_->CountCalls("Target.getTargets") == attempt; }, 50ms, "no attempt"))
        << "tried again before the back-off";
    clock->Advance(1ms);
  }
  ASSERT_TRUE(status_.WaitFor("couldn't link the wendle tab", 4));
  std::vector<std::string> tails;
  for (const auto& l : status_.All()) {
    auto at = l.find("trying again in ");
    // 16 is the length of "trying again in ", so each tail is just the delay.
    if (at != std::string::npos) tails.push_back(l.substr(at + 16));
  }
  // Only the first four failures are compared; more may have been logged by now.
  tails.resize(4);
  EXPECT_THAT(tails, ElementsAre("20ms", "40ms", "50ms", "50ms"));
  EXPECT_THAT(status_.All().front(), HasSubstr("couldn't link the wendle tab (cdp: no (1)), trying again in 20ms"));
}

// Closing the served tab yields a bye for its nonce and a detach of S1, after which the transport
// waits for another tab instead of retrying.
TEST_F(CDPTest, ClosedTabSaysByeAndTheNextTabIsTaken) {
  StartServed();
  const std::string nonce = Nonce();
  browser_->Close("T1");
  auto bye = Recv();
  ASSERT_TRUE(bye.ok()) << bye.error();
  EXPECT_EQ(bye->reason, "wendle tab closed");
  EXPECT_EQ(bye->nonce, nonce);
  EXPECT_TRUE(status_.WaitFor("wendle tab closed"));
  EXPECT_TRUE(browser_->WaitCalls("Target.detachFromTarget@S1", 1));
  EXPECT_TRUE(status_.WaitFor("waiting for a wendle tab"));
  browser_->AddTab("T2", kURL, "page", true);
  browser_->NewDocument("T2", 3);
  EXPECT_TRUE(browser_->WaitHellos("T2", 1));
  EXPECT_EQ(status_.Count("couldn't link"), 0);
}

TEST_F(CDPTest, CrashedTabIsReloadedAtMostThreeTimes) {
  StartServed();
  for (int i = 1; i <= 3; ++i) {
    browser_->Crash("T1");
    auto bye = Recv();
    ASSERT_TRUE(bye.ok()) << bye.error();
    EXPECT_EQ(bye->reason, "wendle tab crashed");
    // As traced at Attach, the i-th recovery reloads on session S{2i}: S2, S4, S6.
    ASSERT_TRUE(browser_->WaitCalls("Page.reload@" + fmt::format("S{}", 2 * i), 1))
        << i << ::testing::PrintToString(browser_->Calls()) << ::testing::PrintToString(status_.All())
        << ::testing::PrintToString(log_.All());
    EXPECT_TRUE(log_.WaitFor("signal: the wendle tab is back", i));
    // The next attempt attaches afresh and greets the document again.
    ASSERT_TRUE(browser_->WaitHellos("T1", i + 1)) << i;
  }
  EXPECT_EQ(status_.Count("reloading the wendle tab"), 3);
  // A fourth crash within the window is not reloaded. Its recovery session would be S8, and no
  // reload goes out on it.
  browser_->Crash("T1");
  EXPECT_TRUE(status_.WaitFor("the wendle tab keeps crashing. Reload it and zelk links it again"));
  EXPECT_EQ(browser_->CountCalls("Page.reload@S8"), 0);
  EXPECT_EQ(status_.Count("reloading the wendle tab"), 3);
  // Another wendle tab takes over; the crashed one is passed over.
  browser_->AddTab("T2", kURL, "page", true);
  browser_->NewDocument("T2", 4);
  EXPECT_TRUE(browser_->WaitHellos("T2", 1));
}

TEST_F(CDPTest, CrashedTabThatRunsAgainIsSetUpAfreshWithoutAReload) {
  auto clock = std::make_shared<loop::ManualClock>();
  StartServed(clock);
  // The renderer runs again at once, so the transport's crash check, on the manual clock, finds it
  // running and sets up afresh with no reload and no back-off.
  browser_->Crash("T1", /*stay=*/false);
  auto bye = Recv();
  ASSERT_TRUE(bye.ok()) << bye.error();
  EXPECT_EQ(bye->reason, "wendle tab crashed");
  // The crash check's wait passes on the clock.
  EXPECT_TRUE(StepUntil(*clock, 100ms, 5s, [&](std::chrono::milliseconds d) {
    return log_.WaitFor("signal: the wendle tab is running again", 1, d);
  }));
  ASSERT_TRUE(browser_->WaitHellos("T1", 2));
  EXPECT_EQ(browser_->CountCalls("Page.reload@S2"), 0);
  EXPECT_EQ(status_.Count("reloading"), 0);
  EXPECT_EQ(status_.Count("couldn't link"), 0);
}

TEST_F(CDPTest, TabLostDuringSetup) {
  for (bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crashed" : "closed");
    // Each pass gets a fresh browser, so the session is S1 again and the one-shot break applies to
    // this pass's setup.
    browser_ = std::make_shared<FakeBrowser>();
    log_.Clear();
    status_.Clear();
    browser_->AddTab("T1", kURL);
    browser_->NewDocument("T1", 1);
    // The tab is lost during setup, after Inspector.enable and before its reply to Page.enable.
    browser_->BreakAt("Page.enable", crash);
    Start();
    if (crash) {
      // Recovered, then set up afresh.
      EXPECT_TRUE(status_.WaitFor("wendle tab crashed"));
      EXPECT_TRUE(status_.WaitFor("reloading the wendle tab"));
      EXPECT_TRUE(browser_->WaitHellos("T1", 1));
      EXPECT_EQ(status_.Count("wendle tab crashed"), 1);
    } else {
      EXPECT_TRUE(status_.WaitFor("waiting for a wendle tab"));
      EXPECT_EQ(status_.Count("wendle tab crashed"), 0);
    }
    EXPECT_EQ(status_.Count("couldn't link"), 0);
    // Closing after each pass ends the old transport before Start replaces it.
    EXPECT_FALSE(cdp_->Close());
  }
}

TEST_F(CDPTest, CloseWhileWaitingForATabIsPrompt) {
  Start();
  ASSERT_TRUE(status_.WaitFor("waiting for a wendle tab"));
  // Nothing is served: a message for the page goes nowhere.
  EXPECT_FALSE(Send(Message{.t = "answer", .nonce = "", .sdp = "x"}));
  EXPECT_EQ(browser_->CountCalls("Runtime.evaluate"), 0);
  auto t0 = std::chrono::steady_clock::now();
  // A Close while the transport waits for a tab returns promptly (the check allows up to 5s), and
  // Recv then gives the closed error.
  EXPECT_FALSE(cdp_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto m = Recv();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "signal: closed");
}

TEST_F(CDPTest, WithoutAClientTheTransportHasEnded) {
  // No Client: the transport ends at once with its own error, and nothing is started.
  cdp_ = CDP::New(CDPOptions{});
  auto m = Recv();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "signal: no DevTools client");
}

TEST_F(CDPTest, ConnectionFailureEndsTheTransport) {
  StartServed();
  // The browser connection ends with this error, and the transport must end with the same text.
  browser_->Fail(base::Error::New("cdp: read: EOF"));
  // The bye of the served context, then the end.
  for (;;) {
    // Messages that were already queued, such as the served context's bye, are skipped until the
    // end error arrives.
    auto m = Recv();
    if (m.ok()) continue;
    EXPECT_EQ(m.error().Text(), "cdp: read: EOF");
    break;
  }
  // The detach is still attempted after the failure; Record counts it even though it fails.
  EXPECT_TRUE(browser_->WaitCalls("Target.detachFromTarget@S1", 1));
}

}  // namespace
}  // namespace zelk::signal
