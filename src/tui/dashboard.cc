/*
 * Keeps the dashboard record up to date from run events. `apply` branches on the event's kind
 * string, and each kind updates one area: the link state, browser records, stream counters, the
 * kernel status or the recent log. Kinds it does not name change nothing. `setState` stamps
 * `since` only on a real change, and `note` keeps the log bounded. `find` and `count` create an
 * entry the first time an id or stream kind is seen, and `order` remembers the order streams first
 * appeared in. `Uptime` and `ClockText` turn a duration and a wall-clock time into short text.
 */
#include "tui/dashboard.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace zelk::tui {

namespace {

// A status message that starts with this prefix carries the reason kernel services are off. The
// text after the prefix, minus the trailing hint, becomes `kernOff`.
constexpr std::string_view kKernelOff = "kernel services are off: ";
constexpr std::string_view kKernelHint = "; try --kernel-port";

}  // namespace

dashboard dashboard::fresh(Time now, std::string notice) {
  dashboard d;
  d.since = now;
  d.notice = std::move(notice);
  return d;
}

void dashboard::setState(const std::string& s, Time at) {
  // Returning early leaves `since` alone, so a repeated state keeps the time it first began.
  if (state == s) return;
  state = s;
  since = at;
}

void dashboard::note(Time at, int level, std::string text) {
  recent.push_back(LogLine{.at = ClockText(at), .text = std::move(text), .level = level});
  // Erasing from the front keeps only the newest kRecent lines. With 7 lines, the oldest one goes
  // and 6 remain.
  if (recent.size() > kRecent) recent.erase(recent.begin(), recent.end() - kRecent);
}

// A linear search by id. An unknown id is appended as a record with only `id` set. The returned
// reference lives in the vector, so a later append may move it.
DashBrowser& dashboard::find(const std::string& id) {
  for (auto& b : browsers) {
    if (b.id == id) return b;
  }
  browsers.push_back(DashBrowser{.id = id});
  return browsers.back();
}

StreamCount& dashboard::count(const std::string& kind) {
  // `try_emplace` adds a zeroed count only when the kind is missing. `order` then gets the kind
  // once, which keeps streams in the order they first appeared.
  auto [it, added] = streams.try_emplace(kind);
  if (added) order.push_back(kind);
  return it->second;
}

void dashboard::apply(const flow::Event& e, Time at) {
  const std::string& k = e.Kind;
  if (k == "serving") {
    // A new serving cycle drops the kernel address and any off reason, and clears every browser's
    // gone and unlisted flags. The kernel state is learned again from later events.
    caps = e.Caps;
    policy = e.Policy;
    compute = e.Compute;
    kernel.clear();
    kernOff.clear();
    for (auto& b : browsers) b.gone = b.unlisted = false;
    setState("waiting for wendle", at);
  } else if (k == "connecting") {
    setState("connecting", at);
  } else if (k == "linked") {
    peer = e.Peer;
    tab = e.Tab;
    everUp = true;
    caps = e.Caps;
    policy = e.Policy;
    setState("linked", at);
    note(at, kGood, fmt::format("linked with {}", base::Quote(e.Peer)));
  } else if (k == "link-lost") {
    // The reason is compared exactly. Only this string counts as a deliberate relink, and it is
    // logged as plain rather than as a warning.
    if (e.Reason == "zelk is relinking") {
      setState("relinking", at);
      note(at, kPlain, "said bye to wendle to relink");
    } else {
      // "reconnecting" needs at least one earlier link. Before the first link, a lost link falls
      // back to waiting.
      setState(everUp ? "reconnecting" : "waiting for wendle", at);
      // The text prefers Message, then Reason, then "closed". An event with neither field logs
      // "link lost: closed".
      const std::string& why = !e.Message.empty() ? e.Message : !e.Reason.empty() ? e.Reason : std::string("closed");
      note(at, kWarn, "link lost: " + why);
    }
  } else if (k == "closed") {
    setState("closed", at);
  } else if (k == "kernel") {
    kernel = e.Kernel;
    kernOff.clear();
  } else if (k == "status") {
    std::string_view m = e.Message;
    // For "kernel services are off: port 80 is taken; try --kernel-port", `why` ends up as "port
    // 80 is taken". If the hint is missing, the whole remainder is kept.
    if (m.starts_with(kKernelOff)) {
      kernel.clear();
      std::string_view why = m.substr(kKernelOff.size());
      if (why.ends_with(kKernelHint)) why.remove_suffix(kKernelHint.size());
      kernOff = std::string(why);
      note(at, kWarn, e.Message);
    } else {
      note(at, kPlain, e.Message);
    }
  } else if (k == "attached" || k == "launched") {
    DashBrowser& b = find(e.Browser);
    b.name = e.Name;
    b.version = e.Version;
    b.role = e.Role;
    b.cdp = e.CDP;
    // Launched is sticky: once set, it stays set even when a later "attached" event does not say
    // launched.
    b.launched = b.launched || e.Launched || k == "launched";
    note(at, kPlain, fmt::format("{} {}", k, e.Name));
  } else if (k == "browser-slow") {
    note(at, kPlain, fmt::format("{} is still starting (slow disk?), {} s so far", e.Name, e.Elapsed));
  } else if (k == "browser-back") {
    DashBrowser& b = find(e.Browser);
    b.gone = b.unlisted = false;
    note(at, kPlain, e.Name + " is back");
  } else if (k == "browser-gone") {
    DashBrowser& b = find(e.Browser);
    if (e.Reason == "no-browser-session") {
      b.unlisted = true;
      b.gone = false;
      note(at, kWarn, e.Name + " isn't listed for cdp: it has no browser session");
    } else {
      b.gone = true;
      b.unlisted = false;
      note(at, kWarn, e.Name + " quit");
    }
  } else if (k == "stream-open") {
    // A flood's events come counted: one event for many streams.
    std::int64_t n = e.Count > 1 ? e.Count : 1;
    StreamCount& c = count(e.Stream);
    c.open += n;
    c.total += n;
  } else if (k == "stream-close") {
    // A Count of 1 or less counts as one stream. `std::min` stops `open` from going below zero
    // when closes outnumber opens.
    std::int64_t n = e.Count > 1 ? e.Count : 1;
    StreamCount& c = count(e.Stream);
    c.open -= std::min(c.open, n);
  } else if (k == "dropped") {
    // Unlike opens and closes, Count is added exactly as given, with no floor of 1.
    count(e.Stream).dropped += e.Count;
  } else if (k == "pairing") {
    pairURL = e.URL;
  } else if (k == "error") {
    note(at, kBad, "error: " + e.Message);
  }
}

std::string Uptime(std::chrono::nanoseconds d) {
  // `duration_cast` truncates towards zero, so 59.9 s becomes 59. Negative durations are shown as
  // 0s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  // 3725 s gives h=1, m=2, s=5, which prints as "1h02m05s". Minutes and seconds are zero-padded
  // only after a larger unit.
  auto h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

std::string ClockText(Time t) {
  // `localtime_r` fills the caller's own `tm` with the local-zone time, so the result does not
  // depend on shared static storage.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zelk::tui
