#include "update/notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/signal.h"
#include "base/text.h"
#include "dirs/dirs.h"
#include "json/parse.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "update/version.h"

namespace zelk::update {

namespace {

// A state file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxStateFile = 64 << 10;

// Creates `dir` and its missing parents with permissions 0755.
void mkdirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') (void)::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

struct Wrote {
  int unused = 0;
};

// Asks for the latest release and stores what it found; closes `done`
// however it ends.
loop::Task<void> refresh(Checker checker, std::string path, std::shared_ptr<loop::Clock> clock,
                         std::chrono::nanoseconds timeout, std::shared_ptr<base::Signal> done) {
  struct Close {
    std::shared_ptr<base::Signal> s;
    ~Close() { s->Close(); }
  } close{done};
  auto until = loop::Now(clock) + std::chrono::duration_cast<loop::Clock::duration>(timeout);
  std::pair<base::Context, base::Canceler> limit = loop::WithDeadline(base::Context::Background(), until, clock);
  auto r = co_await checker.Latest(limit.first);
  if (!r.ok()) co_return;
  auto job = [path, clock, v = r->Version] {
    WriteState(path, CheckState{loop::Wall(clock), v});
    return Wrote{};
  };
  (void)co_await loop::DefaultPool().Run(std::move(job));
}

// Whether the daily check is due: never checked, or checked `interval` ago
// or longer. A stamp later than `now` (a damaged file, a clock set back) or
// so early that its age does not fit the clock's count never silences the
// check: both count as due.
bool due(loop::WallTime checkedAt, loop::WallTime now, std::chrono::nanoseconds interval) {
  if (checkedAt == loop::WallTime{} || checkedAt > now) return true;
  loop::WallTime::rep age = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), checkedAt.time_since_epoch().count(), &age)) return true;
  return loop::WallTime::duration(age) >= interval;
}

}  // namespace

base::Result<std::string> DefaultStatePath() {
  auto dir = dirs::CacheDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/update-check-wendle.json";
}

CheckState ReadState(const std::string& path) {
  CheckState s;
  auto text = dirs::ReadRegular(path, kMaxStateFile);
  if (!text.ok()) return s;
  auto doc = json::Parse(*text);
  if (!doc.ok() || !doc->root().IsObject()) return s;
  if (const json::Value* v = doc->root().Find("checkedAt"); v && v->IsString()) {
    if (auto t = base::ParseRFC3339(v->GetString()); t.ok()) s.checkedAt = *t;
  }
  if (const json::Value* v = doc->root().Find("latestVersion"); v && v->IsString()) s.latestVersion = v->GetString();
  return s;
}

void WriteState(const std::string& path, const CheckState& state) {
  json::ObjectWriter w;
  w.Field("checkedAt", base::FormatRFC3339Nano(state.checkedAt));
  w.Field("latestVersion", state.latestVersion);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash));
  (void)dirs::WriteFileAtomic(path, w.Text(), {.tempSuffix = ".tmp"});
}

std::function<void()> Notifier::Start() const {
  CheckState s = ReadState(statePath);
  if (out && !s.latestVersion.empty() && IsNewer(s.latestVersion, version)) {
    out(Notice(manager, s.latestVersion, version) + "\n");
  }
  loop::WallTime t = loop::Wall(clock);
  if (!due(s.checkedAt, t, checkInterval)) return [] {};
  // Stamped before the check, so that a failing check is not repeated by
  // every start until the next interval.
  WriteState(statePath, CheckState{t, s.latestVersion});
  auto done = std::make_shared<base::Signal>();
  loop::Spawn(refresh(checker, statePath, clock, refreshTimeout, done), [](base::Error) {});
  auto wait = std::chrono::duration_cast<loop::Clock::duration>(refreshWait);
  return [done, wait, clock = clock] { (void)loop::BlockUntil(done->Token(), loop::Now(clock) + wait, clock); };
}

std::optional<Notifier> NewNotifier(const std::string& version, Manager manager,
                                    std::function<void(const std::string&)> out) {
  if (!IsReleaseVersion(version)) return std::nullopt;
  if (manager != Manager::kSelf && manager != Manager::kSource) return std::nullopt;
  if (const char* off = std::getenv("ZELK_NO_UPDATE_CHECK"); off && *off) return std::nullopt;
  auto path = DefaultStatePath();
  if (!path.ok()) return std::nullopt;
  Notifier n;
  n.checker = NewChecker();
  n.statePath = *path;
  n.out = std::move(out);
  n.version = version;
  n.manager = manager;
  return n;
}

}  // namespace zelk::update
