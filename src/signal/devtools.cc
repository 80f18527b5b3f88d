/*
 * Decodes the DevTools JSON the signaling reads (target info, execution contexts and single
 * parameters) and queues DevTools events for waiting tasks. Each decoder parses with kParse and
 * gives nullopt on a parse failure or wrong shape instead of an error. EventQueue shares a
 * mutex-guarded deque, an ended flag, a closed flag and a list of wakers between its producers
 * (Push, End, Close) and Wait; each change wakes all waiters, which then recheck under the lock.
 */
#include "signal/devtools.h"

#include "json/fields.h"
#include "json/parse.h"
#include "loop/wait.h"

namespace zelk::signal {

namespace {

// DevTools repeats no keys, but a page-chosen text never reaches a key, so
// the last one winning is harmless.
constexpr json::ParseOptions kParse{.maxDepth = 64, .allowDuplicateKeys = true};

std::optional<TargetInfo> ReadTarget(const json::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  TargetInfo t;
  json::Fields f;
  f.String(v, "targetId", t.TargetID);
  f.String(v, "type", t.Type);
  f.String(v, "title", t.Title);
  f.String(v, "url", t.URL);
  f.Bool(v, "attached", t.Attached);
  // The Fields reader is checked once after all reads, so any one field failing drops the whole
  // target.
  if (!f.ok()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<TargetInfo> DecodeTargetInfo(std::string_view text) {
  auto root = json::ParseValue(text, kParse);
  if (!root.ok() || !root->IsObject()) return std::nullopt;
  const json::Value* info = root->Find("targetInfo");
  // A message without "targetInfo" decodes to nothing.
  if (!info) return std::nullopt;
  return ReadTarget(*info);
}

std::optional<ExecutionContext> DecodeExecutionContext(std::string_view text) {
  auto root = json::ParseValue(text, kParse);
  if (!root.ok() || !root->IsObject()) return std::nullopt;
  const json::Value* c = root->Find("context");
  if (!c || !c->IsObject()) return std::nullopt;
  ExecutionContext ec;
  json::Fields f;
  f.Int64(*c, "id", ec.ID);
  f.String(*c, "origin", ec.Origin);
  f.String(*c, "name", ec.Name);
  f.String(*c, "uniqueId", ec.UniqueID);
  // The auxData members are read only when that object is present; failures inside it still fail
  // the whole context.
  if (const json::Value* aux = f.Object(*c, "auxData")) {
    f.Bool(*aux, "isDefault", ec.IsDefault);
    f.String(*aux, "type", ec.Type);
    f.String(*aux, "frameId", ec.FrameID);
  }
  if (!f.ok()) return std::nullopt;
  return ec;
}

std::optional<std::string> ParamText(std::string_view params, std::string_view key) {
  auto root = json::ParseValue(params, kParse);
  if (!root.ok() || !root->IsObject()) return std::nullopt;
  const json::Value* v = root->Find(key);
  if (!v || !v->IsString()) return std::nullopt;
  return v->GetString();
}

std::optional<std::int64_t> ParamInt(std::string_view params, std::string_view key) {
  auto root = json::ParseValue(params, kParse);
  if (!root.ok() || !root->IsObject()) return std::nullopt;
  const json::Value* v = root->Find(key);
  if (!v || !v->IsNumber()) return std::nullopt;
  // Returns what Int64 yields, so a number it gives no value for also comes back as nullopt.
  return v->Int64();
}

void EventQueue::Push(DevToolsEvent e) {
  base::MutexLock lock(mu_);
  // After End or Close, pushed events are dropped.
  if (ended_ || closed_) return;
  queue_.push_back(std::move(e));
  loop::WakeAll(waiters_);
}

void EventQueue::End() {
  base::MutexLock lock(mu_);
  // Queued events are kept: Wait still hands them out before it reports kEnded.
  ended_ = true;
  loop::WakeAll(waiters_);
}

void EventQueue::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  // Close also drops the queue, so Wait reports kEnded at once.
  queue_.clear();
  loop::WakeAll(waiters_);
}

loop::Task<EventQueue::Next> EventQueue::Wait(std::stop_token a, std::stop_token b,
                                              std::optional<loop::TimePoint> deadline,
                                              std::shared_ptr<loop::Clock> clock) {
  for (;;) {
    auto w = std::make_shared<loop::Waker>();
    {
      base::MutexLock lock(mu_);
      if (!queue_.empty()) {
        Next n{kEvent, std::move(queue_.front())};
        queue_.pop_front();
        co_return n;
      }
      // Checked after the queue, so events pushed before End are delivered first.
      if (ended_ || closed_) co_return Next{kEnded, {}};
      if (a.stop_requested() || b.stop_requested()) co_return Next{kStopped, {}};
      // The waker is added under the same lock as the checks above, so a Push made right after the
      // lock is released still finds and wakes it.
      waiters_.push_back(w);
    }
    int r;
    {
      // The stop callbacks live only for this wait and are gone before the waker is erased or the
      // loop runs again.
      std::stop_callback onA(a, [w] { w->Wake(); });
      std::stop_callback onB(b, [w] { w->Wake(); });
      r = co_await w->Wait(deadline, clock);
    }
    {
      base::MutexLock lock(mu_);
      // The waker is removed on every outcome so waiters_ does not grow; an ordinary wake then
      // loops back to recheck the queue.
      std::erase(waiters_, w);
    }
    if (r == loop::kCanceled) co_return Next{kStopped, {}};
    // On a deadline with an event queued, the loop goes round once more and returns that event
    // instead of kDeadline.
    if (r == loop::kDeadline) {
      // An event that came with the deadline is still taken first.
      base::MutexLock lock(mu_);
      if (queue_.empty()) co_return Next{kDeadline, {}};
    }
  }
}

}  // namespace zelk::signal
