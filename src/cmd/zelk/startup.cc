/*
 * Runs the work that precedes a command and hands back a finisher for the caller to run
 * afterwards. Help and version words, or any help argument, skip it all. Otherwise the default run
 * and the browser commands migrate profiles, telemetry starts, and every command but update starts
 * an update notice. That notice goes either to a process-wide buffer or straight to the error
 * stream. The buffer is one mutex-guarded string: AddNotice appends to it and TakeNotice empties
 * it.
 */
#include "cmd/zelk/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <ostream>
#include <random>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "browser/last.h"
#include "browser/options.h"
#include "dirs/dirs.h"
#include "cmd/zelk/update.h"
#include "cmd/zelk/version.h"
#include "morrik/morrik.h"
#include "telemetry/telemetry.h"
#include "update/version.h"

namespace zelk::cmd {

namespace {

struct Notices {
  base::Mutex mu;
  std::string text ZELK_GUARDED_BY(mu);
};
Notices& PendingNotices() {
  // A function-local static, so the first caller builds it and every thread shares that one
  // buffer.
  static Notices n;
  return n;
}

}  // namespace

bool IsHelpOrVersionWord(std::string_view word) {
  return word == "--version" || word == "-V" || word == "version" || word == "--help" || word == "-h" || word == "help";
}

std::function<void()> Startup(const std::vector<std::string>& args, std::ostream& err) {
  std::string_view word = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (IsHelpOrVersionWord(word)) return [] {};
  for (const auto& a : args) {
    if (a == "--help" || a == "-h" || a == "-help") return [] {};
  }
  // For example, {"-x"} is a default run, while {"-"} and {"launch"} are not.
  bool defaultRun = args.empty() || (word.starts_with('-') && word != "-");
  if (defaultRun || word == "browsers" || word == "launch") {
    for (const auto& notice : browser::MigrateProfiles(browser::Options{})) {
      err << fmt::format("zelk: {}\n", notice);
    }
  }
  // The default run reports no flags: its command line counts as empty.
  auto flushTelemetry =
      telemetry::Start(update::IsReleaseVersion(Version()), defaultRun ? std::vector<std::string>{} : args);
  // The default run shows the notice once its output starts; the update
  // command has no notice of its own.
  std::function<void()> finishNotice = [] {};
  if (word != "update") {
    std::function<void(const std::string&)> sink;
    if (defaultRun) {
      sink = [](const std::string& text) { AddNotice(text); };
    } else {
      sink = [&err](const std::string& text) { err << text << std::flush; };
    }
    finishNotice = StartUpdateNotice(std::move(sink));
  }
  // Captured by value, so the finisher outlives this frame; the notice finishes before telemetry
  // flushes.
  return [finishNotice, flushTelemetry] {
    finishNotice();
    flushTelemetry();
  };
}

void CompanionsOnPath() { morrik::CompanionsOnPath(); }

void AddNotice(std::string_view text) {
  base::MutexLock lock(PendingNotices().mu);
  PendingNotices().text += text;
}

std::string TakeNotice() {
  base::MutexLock lock(PendingNotices().mu);
  std::string out;
  // Swapping leaves the buffer empty, so each notice is handed out once.
  out.swap(PendingNotices().text);
  return out;
}

void FlushNotice(std::ostream& out) {
  std::string text = TakeNotice();
  if (!text.empty()) out << text << std::flush;
}

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return d;
  static base::Mutex mu;
  static std::mt19937_64 rng ZELK_GUARDED_BY(mu){std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> extra(0, d.count() / 2);
  base::MutexLock lock(mu);
  // For d=1000ns this gives 750 plus 0..500, so 750..1250ns; the 128-bit product keeps d*3 from
  // overflowing.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<__int128>(d.count()) * 3 / 4) + extra(rng));
}

}  // namespace zelk::cmd
