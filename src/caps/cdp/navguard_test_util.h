// Test helpers for the guard's own DevTools commands: read what the guard
// sent and answer it as the browser would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_test_util.h"
#include "devtools/client.h"
#include "json/parse.h"
#include "loop/task.h"

namespace zelk::caps::cdp::testing {

// One command as the guard encoded it.
struct Sent {
  std::int64_t id = 0;
  std::string method;
  std::string session;
  json::Value params;  // null when absent
};

inline Sent Read(const std::string& bytes) {
  Sent s;
  auto v = json::ParseValue(bytes);
  EXPECT_TRUE(v.ok() && v->IsObject()) << bytes;
  if (!v.ok() || !v->IsObject()) return s;
  if (const json::Value* id = v->Find("id")) s.id = id->Int64().value_or(0);
  if (const json::Value* m = v->Find("method")) s.method = m->GetString();
  if (const json::Value* m = v->Find("sessionId")) s.session = m->GetString();
  if (const json::Value* p = v->Find("params")) s.params = *p;
  return s;
}

inline std::vector<std::string> Methods(const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const std::string& b : sent) out.push_back(Read(b).method);
  return out;
}

// Answers one own command under the guard's lock (the caller holds it) and
// gives what the guard sends next.
inline std::vector<std::string> AnswerLocked(Guard& g, const std::string& bytes, std::string result,
                                             std::string error = "") ZELK_REQUIRES(kGuardLock) {
  Sent s = Read(bytes);
  std::shared_ptr<RelayCall> call = g.rooms().calls.TakeOwn(CallKey{s.session, s.id});
  if (!call) {
    ADD_FAILURE() << "no own call for " << bytes;
    return {};
  }
  Message m;
  m.id = s.id;
  m.sessionId = s.session;
  m.result = std::move(result);
  m.error = std::move(error);
  return call->fn ? call->fn(m) : std::vector<std::string>{};
}

// Answers the first history check of a page's navigation guard as a browser
// whose target shows one clean entry at the URL the guard has on record:
// the history read `historyRead`, then the target info read it leads to.
// Gives what the guard sends after that (the caller holds the lock).
inline std::vector<std::string> AnswerInitialLocked(Guard& g, const std::string& historyRead)
    ZELK_REQUIRES(kGuardLock) {
  Sent h = Read(historyRead);
  auto nav = g.rooms().navs.State().navSessions.find(h.session);
  if (nav == g.rooms().navs.State().navSessions.end()) {
    ADD_FAILURE() << "no navigation guard on " << h.session;
    return {};
  }
  std::string target = nav->second->target;
  std::shared_ptr<Target> t = g.rooms().targets.Find(target);
  std::string url = Encode(json::Value::String(t ? t->url : ""));
  std::vector<std::string> info =
      AnswerLocked(g, historyRead, R"({"currentIndex":0,"entries":[{"id":1,"url":)" + url + R"(,"userTypedURL":""}]})");
  if (info.size() != 1 || Read(info[0]).method != "Target.getTargetInfo") {
    ADD_FAILURE() << "the history check did not read the target info";
    return info;
  }
  return AnswerLocked(g, info[0], R"({"targetInfo":{"targetId":")" + target + R"(","type":"page","url":)" + url + "}}");
}

// The member `key` of a JSON object's text: a string's value or a number's
// text; empty when there is neither.
inline std::string JsonString(const std::string& raw, std::string_view key) {
  auto v = json::ParseValue(raw);
  const json::Value* f = v.ok() && v->IsObject() ? v->Find(key) : nullptr;
  if (f == nullptr) return {};
  if (f->IsString()) return f->GetString();
  return f->IsNumber() ? f->NumberText() : std::string();
}

// An event as the browser sends it.
inline Message Event(std::string method, std::string session, std::string params) {
  Message m;
  m.method = std::move(method);
  m.sessionId = std::move(session);
  m.params = std::move(params);
  return m;
}

// Hands the browser's answer to the guard's own command `s` (its error as
// the browser gave it) and adds what the guard sends next to `queue`; an
// answer to a command the guard no longer waits for is dropped.
inline void Answer(Guard& g, const Sent& s, const base::Result<std::string>& r, std::vector<std::string>& queue) {
  Message m;
  m.id = s.id;
  m.sessionId = s.session;
  if (r.ok()) {
    m.result = r->empty() ? "{}" : *r;
  } else {
    json::Value err = json::Value::Object();
    const auto* e = base::As<zelk::devtools::Error>(r.error());
    err.Set("code", json::Value::Int(e != nullptr ? e->Code : -32000));
    err.Set("message", json::Value::String(e != nullptr ? e->Message : r.error().Text()));
    if (e != nullptr && !e->Data.empty()) err.Set("data", json::Value::String(e->Data));
    m.error = Encode(err);
  }
  GuardLock lock(g.Mutex());
  std::shared_ptr<RelayCall> call = g.rooms().calls.TakeOwn(CallKey{s.session, s.id});
  if (!call) return;
  if (call->fn) {
    for (std::string& c : call->fn(m)) queue.push_back(std::move(c));
  }
}

// A DevTools client's event as the raw message the browser sent.
inline std::string Raw(const zelk::devtools::Event& ev) {
  std::string out = R"({"method":")" + ev.Method + R"(","sessionId":")" + ev.SessionID + "\"";
  if (!ev.Params.empty()) out += R"(,"params":)" + ev.Params;
  return out + "}";
}

// The guard's own browser-level session, as a relay's bootstrap makes it.
inline loop::Task<base::Error> AttachRelaySession(base::Context ctx, zelk::devtools::Client& client, Guard& g) {
  auto relay = co_await client.Call(ctx, "", "Target.attachToBrowserTarget", "{}");
  if (!relay.ok()) co_return relay.error();
  g.SetRelaySession(JsonString(*relay, "sessionId"));
  co_return base::Error();
}

// A tab the guard watches: its navigation guard and the commands the guard
// sends first to start it.
struct GuardedTab {
  std::string target;
  std::shared_ptr<NavGuard> nt;
  std::vector<std::string> touch;
};

// Opens a tab on `url` and starts the guard's navigation guard of it.
inline loop::Task<base::Result<GuardedTab>> NewGuardedTab(base::Context ctx, zelk::devtools::Client& client, Guard& g,
                                                          std::string url) {
  std::string params = R"({"url":")" + url + R"("})";
  auto created = co_await client.Call(ctx, "", "Target.createTarget", params);
  if (!created.ok()) co_return created.error();
  GuardedTab tab;
  tab.target = JsonString(*created, "targetId");
  std::vector<TargetInfo> infos;
  infos.push_back(Info(tab.target, "page", url));
  g.ObserveAll(infos);
  GuardLock lock(g.Mutex());
  tab.touch = g.rooms().navs.Touch(tab.target, "page");
  tab.nt = g.rooms().navs.State().navTargets.at(tab.target);
  co_return tab;
}

}  // namespace zelk::caps::cdp::testing
