// A scripted browser for the debugger gate's tests: pages that may and may
// not be debugged, and the DevTools messages that drive a pause.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "caps/cdp/debugger.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "json/parse.h"

namespace zelk::caps::cdp::testing {

// A plain page T1 ("https://site.test/", document L1) seen through the page
// sessions S1 and S1B, whose main world (context 7, unique id U7) the page
// was shown; a page T3 holding a protected frame (S3); a page T4 with an
// extension's world (S4); a protected page T2 (S2). Every byte the guard
// holds is reserved through a counting hook.
struct DebuggerWorld {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Guard> guard;
  std::shared_ptr<std::atomic<long>> reservedBytes = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<std::atomic<int>> reservations = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::int64_t nextId = 1;

  DebuggerWorld() {
    auto sink = lines;
    guard = std::make_shared<Guard>(protect::MustNew({}), [sink](const std::string& l) { sink->push_back(l); });
    Guard& g = *guard;
    g.SetRelaySession("RELAY");
    std::string d = Domain();
    g.ObserveAll({Info("T1", "page", "https://site.test/"), Info("T2", "page", "https://app." + d + "/"),
                  Info("T3", "page", "https://site.test/3"), Info("T4", "page", "https://site.test/4")});
    for (const char* t : {"T1", "T2", "T3", "T4"}) AddNavGuard(g, t, std::string("G") + t);
    AddSession(g, "S1", "T1", "page");
    AddSession(g, "S1B", "T1", "page");
    AddSession(g, "S2", "T2", "page");
    AddSession(g, "S3", "T3", "page");
    AddSession(g, "S4", "T4", "page");
    auto bytes = reservedBytes;
    auto count = reservations;
    auto no = refuse;
    g.SetRelay(
        [bytes, count, no](std::size_t n) -> std::optional<Reservation> {
          if (*no) return std::nullopt;
          *bytes += static_cast<long>(n);
          ++*count;
          auto once = std::make_shared<std::atomic<bool>>(false);
          return Reservation{[bytes, count, n, once] {
            if (once->exchange(true)) {
              ADD_FAILURE() << "a reservation was given back twice";
              return;
            }
            *bytes -= static_cast<long>(n);
            --*count;
          }};
        },
        nullptr);
    GuardLock lock(g.Mutex());
    g.rooms().targets.State().targets["T1"]->document = "L1";
    g.rooms().targets.State().targets["T1"]->documentRevision = 1;
    testing::FileContext(g, "T1", "", 7, "", true, "T1", "U7");
    // T3 holds a protected frame's main world, T4 an extension's world.
    testing::FileContext(g, "T3", "", 8, "https://app." + testing::Domain(), true, "F3");
    testing::FileContext(g, "T4", "", 9, "chrome-extension://abc", false, "");
  }

  // A page command; the page's own ids count up.
  std::string Command(const std::string& method, const std::string& session, const std::string& params = "{}") {
    return R"({"id":)" + std::to_string(nextId++) + R"(,"method":")" + method + R"(","sessionId":")" + session +
           R"(","params":)" + params + "}";
  }
  // The command's fate: "" when sent to the browser, else the refusal.
  std::string Send(const std::string& command) {
    CommandResult r = guard->FromCommand(ParseCommand(command));
    if (!r.forward.empty()) return "";
    EXPECT_FALSE(r.reply.empty()) << command;
    return r.reply.empty() ? "(dropped)" : r.reply;
  }
  // The browser's answer to the last page command on `session`.
  BrowserVerdict Answer(const std::string& session, const std::string& result = "{}", bool error = false) {
    std::string body = error ? R"("error":{"code":-32000,"message":"no"})" : R"("result":)" + result;
    return guard->FromBrowser(R"({"id":)" + std::to_string(nextId - 1) + R"(,"sessionId":")" + session + R"(",)" +
                              body + "}");
  }
  // Debugger.enable on `session`, answered.
  void Enable(const std::string& session) {
    ASSERT_EQ(Send(Command("Debugger.enable", session)), "");
    BrowserVerdict v = Answer(session, R"({"debuggerId":"D"})");
    ASSERT_FALSE(v.forward.empty());
  }
  // A breakpoint the browser returned.
  void Breakpoint(const std::string& session, const std::string& id) {
    ASSERT_EQ(Send(Command("Debugger.setInstrumentationBreakpoint", session, R"({"instrumentation":"x"})")), "");
    (void)Answer(session, R"({"breakpointId":")" + id + R"("})");
  }
  BrowserVerdict Script(const std::string& session, const std::string& id, int context = 7,
                        const std::string& url = "https://site.test/app.js", const std::string& pad = "") {
    return guard->FromBrowser(R"({"method":"Debugger.scriptParsed","sessionId":")" + session +
                              R"(","params":{"scriptId":")" + id + R"(","executionContextId":)" +
                              std::to_string(context) + R"(,"url":")" + url + R"(","pad":")" + pad + R"("}})");
  }
  // A pause with one call frame per script, each in context 7.
  static std::string PausedEvent(const std::string& session, const std::vector<std::string>& scripts,
                                 const std::string& reason = "other", const std::string& extra = "") {
    std::string frames;
    int n = 0;
    for (const std::string& s : scripts) {
      if (!frames.empty()) frames += ",";
      ++n;
      frames += R"({"callFrameId":"-1.7.)" + std::to_string(n) + R"(","location":{"scriptId":")" + s +
                R"(","lineNumber":1},"this":{"type":"object","objectId":"-1.7.)" + std::to_string(100 + n) + R"("}})";
    }
    return R"({"method":"Debugger.paused","sessionId":")" + session + R"(","params":{"callFrames":[)" + frames +
           R"(],"reason":")" + reason + R"(")" + extra + "}}";
  }
  // A Page.getFrameTree answer for T1 with the given child nodes.
  static Message Tree(const std::string& children = "", const std::string& loader = "L1") {
    Message m;
    m.result = R"({"frameTree":{"frame":{"id":"T1","loaderId":")" + loader +
               R"(","url":"https://site.test/","securityOrigin":"https://site.test"},"childFrames":[)" + children +
               "]}}";
    return m;
  }
  static std::string Child(const std::string& id, const std::string& url, const std::string& origin,
                           const std::string& unreachable = "") {
    std::string s = R"({"frame":{"id":")" + id + R"(","url":")" + url + R"(","securityOrigin":")" + origin + R"(")";
    if (!unreachable.empty()) s += R"(,"unreachableUrl":")" + unreachable + R"(")";
    return s + "}}";
  }

  std::shared_ptr<DebuggerState> State(const std::string& session) {
    GuardLock lock(guard->Mutex());
    auto& d = guard->rooms().debugger.States();
    auto it = d.find(session);
    return it == d.end() ? nullptr : it->second;
  }
  std::int64_t HeldBytes() {
    GuardLock lock(guard->Mutex());
    return guard->rooms().debugger.Bytes();
  }
  // Moves T1 to a new document.
  void Navigate(const std::string& loader) {
    {
      GuardLock lock(guard->Mutex());
      auto& t = *guard->rooms().targets.State().targets["T1"];
      t.document = loader;
      ++t.documentRevision;
    }
    (void)guard->FromBrowser(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{}})");
  }
};

// The methods of the commands in `send`, in order.
inline std::vector<std::string> Methods(const std::vector<std::string>& send) {
  std::vector<std::string> out;
  for (const std::string& s : send) {
    json::Value v = Parsed(s);
    const json::Value* m = v.Find("method");
    out.push_back(m != nullptr && m->IsString() ? m->GetString() : "?");
  }
  return out;
}

}  // namespace zelk::caps::cdp::testing
