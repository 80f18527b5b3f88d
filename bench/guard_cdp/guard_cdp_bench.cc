// What the DevTools guard costs each message of an ordinary browsing session
// on a plain page: the page's commands (navigation, DOM and runtime calls)
// through the command guard, and the browser's answers and events
// (network, page lifecycle, runtime, DOM) through the browser-message guard
// and the scrubber. The reference, in the same run, passes the same messages
// unguarded: parsed and re-encoded. Prints messages per second and the
// per-message median and p99 of both, and what the guard added.
//
//   guard_cdp_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "caps/cdp/guard.h"
#include "json/parse.h"
#include "protect/origins.h"

namespace {

using namespace zelk;
using namespace zelk::caps::cdp;
using Clock = std::chrono::steady_clock;

struct Msg {
  bool fromPage;
  std::string bytes;
  std::string name;  // method, or "answer: <method>"
};

std::string Id(long id) { return std::to_string(id); }

// One page load: the page's commands, then the browser's answers and events.
std::vector<Msg> Round(long base) {
  // Every message ends with session S1, the session NewGuard registers for target T1. The suffix
  // also closes the JSON object, so each builder below leaves off the closing brace.
  const std::string s = R"(,"sessionId":"S1"})";
  auto cmd = [&](long n, const std::string& method, const std::string& params) {
    // Ids are base plus n. Round r passes base 1000 + r*10, so round 0 uses ids 1001..1004 and
    // round 1 uses 1011..1014; ids never repeat across rounds.
    return Msg{true, R"({"id":)" + Id(base + n) + R"(,"method":")" + method + R"(","params":)" + params + s, method};
  };
  auto answer = [&](long n, const std::string& result) {
    // kOf is indexed by the same n as cmd, so answer(2, ...) is named "answer: Runtime.evaluate".
    // Index 0 is unused, and n must stay within 1..4.
    static const char* const kOf[] = {"", "Page.navigate", "Runtime.evaluate", "DOM.getDocument", "DOM.querySelector"};
    return Msg{false, R"({"id":)" + Id(base + n) + R"(,"result":)" + result + s, std::string("answer: ") + kOf[n]};
  };
  auto event = [&](const std::string& method, const std::string& params) {
    return Msg{false, R"({"method":")" + method + R"(","params":)" + params + s, method};
  };
  // The request id and URL carry base, so each round's navigation differs: base 1000 gives
  // requestId "R1000" and ".../article/1000?ref=home".
  const std::string req = "R" + Id(base);
  const std::string url = "https://news.other.test/article/" + Id(base) + "?ref=home";
  const std::string headers =
      R"h({"accept":"text/html,application/xhtml+xml","user-agent":"Mozilla/5.0 (X11; Linux x86_64)","accept-language":"en-GB,en;q=0.9","referer":"https://news.other.test/"})h";
  // The order follows one page load: the navigate command, its events with its answer among them,
  // then three commands each followed by its answer. That makes 20 messages per round, 4 of them
  // from the page.
  return {
      cmd(1, "Page.navigate", R"({"url":")" + url + R"("})"),
      event("Page.frameStartedLoading", R"({"frameId":"F1"})"),
      event(
          "Network.requestWillBeSent",
          R"({"requestId":")" + req + R"(","loaderId":"L1","documentURL":")" + url + R"(","request":{"url":")" + url +
              R"(","method":"GET","headers":)" + headers +
              R"(,"mixedContentType":"none","initialPriority":"VeryHigh","referrerPolicy":"strict-origin-when-cross-origin"},"timestamp":1234.5,"wallTime":1700000000.1,"initiator":{"type":"other"},"redirectHasExtraInfo":false,"type":"Document","frameId":"F1","hasUserGesture":false})"),
      answer(1, R"({"frameId":"F1","loaderId":"L1"})"),
      event(
          "Network.responseReceived",
          R"({"requestId":")" + req + R"(","loaderId":"L1","timestamp":1234.6,"type":"Document","response":{"url":")" +
              url +
              R"(","status":200,"statusText":"OK","headers":{"content-type":"text/html; charset=utf-8","cache-control":"max-age=60","server":"nginx"},"mimeType":"text/html","connectionReused":false,"connectionId":42,"remoteIPAddress":"192.0.2.10","remotePort":443,"fromDiskCache":false,"encodedDataLength":812,"protocol":"h2","securityState":"secure"},"frameId":"F1"})"),
      event(
          "Page.frameNavigated",
          R"({"frame":{"id":"F1","loaderId":"L1","url":")" + url +
              R"(","domainAndRegistry":"other.test","securityOrigin":"https://news.other.test","mimeType":"text/html","adFrameStatus":{"adFrameType":"none"},"secureContextType":"Secure","crossOriginIsolatedContextType":"NotIsolated","gatedAPIFeatures":[]},"type":"Navigation"})"),
      event(
          "Runtime.executionContextCreated",
          R"({"context":{"id":7,"origin":"https://news.other.test","name":"","uniqueId":"-123.456","auxData":{"isDefault":true,"type":"default","frameId":"F1"}}})"),
      event("Network.dataReceived",
            R"({"requestId":")" + req + R"(","timestamp":1234.7,"dataLength":20480,"encodedDataLength":6120})"),
      event("Network.loadingFinished", R"({"requestId":")" + req + R"(","timestamp":1234.8,"encodedDataLength":6932})"),
      event("DOM.documentUpdated", "{}"),
      event("Page.domContentEventFired", R"({"timestamp":1234.9})"),
      event("Page.lifecycleEvent", R"({"frameId":"F1","loaderId":"L1","name":"load","timestamp":1235.0})"),
      event("Page.loadEventFired", R"({"timestamp":1235.0})"),
      event(
          "Runtime.consoleAPICalled",
          R"({"type":"log","args":[{"type":"string","value":"analytics ready"}],"executionContextId":7,"timestamp":1700000000123.4,"stackTrace":{"callFrames":[{"functionName":"init","scriptId":"12","url":"https://news.other.test/app.js","lineNumber":10,"columnNumber":4}]}})"),
      cmd(2, "Runtime.evaluate", R"({"expression":"document.title","returnByValue":true})"),
      answer(2, R"({"result":{"type":"string","value":"Today's article"}})"),
      cmd(3, "DOM.getDocument", R"({"depth":2})"),
      answer(
          3,
          R"({"root":{"nodeId":1,"backendNodeId":1,"nodeType":9,"nodeName":"#document","localName":"","nodeValue":"","childNodeCount":2,"children":[{"nodeId":2,"parentId":1,"backendNodeId":2,"nodeType":10,"nodeName":"html","localName":"","nodeValue":"","publicId":"","systemId":""},{"nodeId":3,"parentId":1,"backendNodeId":3,"nodeType":1,"nodeName":"HTML","localName":"html","nodeValue":"","childNodeCount":2,"attributes":["lang","en"],"frameId":"F1"}],"documentURL":")" +
              url + R"(","baseURL":")" + url + R"(","xmlVersion":"","compatibilityMode":"NoQuirksMode"}})"),
      cmd(4, "DOM.querySelector", R"({"nodeId":1,"selector":"h1"})"),
      answer(4, R"({"nodeId":5})"),
  };
}

struct Stats {
  double median = 0, p99 = 0, perSecond = 0;
};

// Sorts the caller's vector in place. The median is the element at size/2 and p99 the one at
// size*99/100; with 400000 samples that is index 396000. Both are converted from nanoseconds to
// microseconds. perSecond divides the count by the summed measured time, not wall-clock time.
Stats Summarise(std::vector<double>& ns, double totalSeconds) {
  std::sort(ns.begin(), ns.end());
  Stats s;
  s.median = ns[ns.size() / 2] / 1000.0;
  s.p99 = ns[ns.size() * 99 / 100] / 1000.0;
  s.perSecond = static_cast<double>(ns.size()) / totalSeconds;
  return s;
}

// A guard on one plain page T1 with the session S1 and a settled
// navigation guard, as after attaching to an ordinary tab.
std::unique_ptr<Guard> NewGuard() {
  // The relay session is set before the target is observed. T1 is the only target, a page,
  // matching the message builders.
  auto g = std::make_unique<Guard>(protect::Origins(), nullptr);
  g->SetRelaySession("RELAY");
  TargetInfo t;
  t.targetId = "T1";
  t.type = "page";
  t.url = "https://news.other.test/";
  g->ObserveAll({t});
  // The guard's mutex is held for the direct writes to its session and navigation state below.
  GuardLock lock(g->Mutex());
  // Session S1 is tied to target T1 as a page session, matching the sessionId in every message.
  g->rooms().sessions.State().sessions["S1"] = Session{"S1", "T1", "", "page", false, false};
  // One shared NavGuard is filed under both its target T1 and its own session G1, with done
  // already set before any message is measured.
  auto nav = std::make_shared<NavGuard>();
  nav->target = "T1";
  nav->session = "G1";
  nav->done = true;
  g->rooms().navs.State().navTargets["T1"] = nav;
  g->rooms().navs.State().navSessions["G1"] = nav;
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 20000 rounds; atol yields 0 for text that is not a number.
  const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
  std::unique_ptr<Guard> g = NewGuard();
  std::vector<double> guarded, plain;
  // Per message name, first holds guarded times and second unguarded ones; std::map prints the
  // names in sorted order.
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> byName;
  std::size_t forwarded = 0, stopped = 0, bytesOut = 0;
  double guardedSeconds = 0, plainSeconds = 0;

  for (long r = 0; r < rounds; ++r) {
    std::vector<Msg> round = Round(1000 + r * 10);
    for (const Msg& m : round) {
      // Alternate which side goes first so caches favour neither.
      for (int pass = 0; pass < 2; ++pass) {
        // Even rounds run the guarded side first and odd rounds the unguarded side first. For
        // example, round 0 pass 0 is guarded, while round 1 pass 0 is unguarded.
        bool guardedPass = (pass == 0) == (r % 2 == 0);
        // Only the processing is timed; building the round's strings happens before.
        Clock::time_point t0 = Clock::now();
        if (guardedPass) {
          std::size_t out = 0;
          bool passed = false;
          if (m.fromPage) {
            // Parsing the command is inside the timed span, as the reference also parses. An empty
            // forward counts as stopped.
            CommandResult c = g->FromCommand(ParseCommand(m.bytes));
            out = c.forward.size();
            passed = !c.forward.empty();
          } else {
            // A browser message can yield a forward and any number of page messages. Each output
            // is scrubbed, its size added, and any output at all counts as passed.
            BrowserVerdict v = g->FromBrowser(m.bytes);
            if (!v.forward.empty()) {
              out += g->Scrub(v.forward).size();
              passed = true;
            }
            for (const std::string& p : v.page) {
              out += g->Scrub(p).size();
              passed = true;
            }
          }
          double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
          guarded.push_back(ns);
          byName[m.name].first.push_back(ns);
          // Summing only measured spans makes perSecond the rate of the work itself, free of loop
          // and string-building time.
          guardedSeconds += ns / 1e9;
          bytesOut += out;
          // Counted in round 0 only, so forwarded plus stopped equals the 20 messages of one
          // round.
          if (r == 0) (passed ? forwarded : stopped) += 1;
          if (r == 0 && !passed) std::fprintf(stderr, "not passed: %.80s\n", m.bytes.c_str());
        } else {
          auto v = json::ParseValue(m.bytes);
          // If parsing fails, the raw bytes stand in as output, so the size is still counted.
          std::string out = v.ok() ? Encode(*v) : m.bytes;
          double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
          plain.push_back(ns);
          byName[m.name].second.push_back(ns);
          plainSeconds += ns / 1e9;
          // Both sides add to bytesOut, which is printed at the end so their outputs are used.
          bytesOut += out.size();
        }
      }
    }
  }

  Stats gs = Summarise(guarded, guardedSeconds);
  Stats ps = Summarise(plain, plainSeconds);
  // guarded.size() divided by rounds gives 20, the messages of one round.
  std::printf("messages: %zu (%zu per round: %zu passed, %zu stopped in the first round)\n", guarded.size(),
              guarded.size() / static_cast<std::size_t>(rounds), forwarded, stopped);
  std::printf("%-30s %12s %12s %12s\n", "", "msgs/s", "median us", "p99 us");
  std::printf("%-30s %12.0f %12.2f %12.2f\n", "guarded", gs.perSecond, gs.median, gs.p99);
  std::printf("%-30s %12.0f %12.2f %12.2f\n", "unguarded (parse + encode)", ps.perSecond, ps.median, ps.p99);
  // These are differences of each side's percentiles, not percentiles of per-message differences.
  // A ratio below 1 means the guarded side handled fewer messages per second.
  std::printf("added per message: median %.2f us, p99 %.2f us; throughput ratio guarded/unguarded %.2f\n",
              gs.median - ps.median, gs.p99 - ps.p99, gs.perSecond / ps.perSecond);
  std::printf("\n%-34s %14s %14s %10s\n", "per message (median)", "guarded us", "unguarded us", "added us");
  for (auto& [name, times] : byName) {
    // totalSeconds is 1 because only the medians are printed here.
    Stats g1 = Summarise(times.first, 1), p1 = Summarise(times.second, 1);
    std::printf("%-34s %14.2f %14.2f %10.2f\n", name.c_str(), g1.median, p1.median, g1.median - p1.median);
  }
  std::printf("(bytes out %zu)\n", bytesOut);
  return 0;
}
