#include "telemetry/telemetry.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "ostrel/client.h"

namespace zelk::telemetry {

namespace {

constexpr std::chrono::seconds kFlushLimit{2};

// The process's client: stored once at start-up and never freed, so that a
// report from any task at any time finds it whole.
std::atomic<ostrel::Client*> processClient{nullptr};
// Its owner, set once under Start's lock and never released.
std::shared_ptr<ostrel::Client>* processOwner = nullptr;

constexpr std::array<std::string_view, 13> kNamed = {"abort",  "attach", "browsers", "follow", "install",
                                                     "launch", "open",   "pair",     "prompt", "unpair",
                                                     "update", "wait",   "watch"};

}  // namespace

bool Enabled(bool release) {
  const char* off = std::getenv("ZELK_NO_TELEMETRY");
  return release && (off == nullptr || *off == '\0');
}

std::string Command(const std::vector<std::string>& args) {
  if (args.empty()) return "default";
  std::string_view word = args[0];
  if (word.find("://") != std::string_view::npos) {
    if (args.size() == 1) return "join";
    word = args[1];
  }
  for (std::string_view named : kNamed) {
    if (word == named) return std::string(word);
  }
  return "unknown";
}

std::function<void()> Start(bool release, const std::vector<std::string>& args) {
  if (!Enabled(release)) return [] {};
  ostrel::Client* client = nullptr;
  {
    static base::Mutex mu;
    base::MutexLock lock(mu);
    if (processClient.load(std::memory_order_acquire) != nullptr) return [] {};
    const char* url = std::getenv("ZELK_TELEMETRY_URL");
    // Owned for the rest of the process: reports may come until its end.
    processOwner = new std::shared_ptr<ostrel::Client>(
        ostrel::Configure({.appID = std::string(kAppID), .collectBaseURL = url ? url : ""}));
    client = processOwner->get();
    processClient.store(client, std::memory_order_release);
  }
  client->Sample("enter", Command(args), "");
  return [client] { client->Flush(kFlushLimit); };
}

void ReportError(std::string_view area, const base::Error& err) {
  if (area.empty() || !err) return;
  if (ostrel::Client* c = processClient.load(std::memory_order_acquire)) c->ReportError(area, err);
}

}  // namespace zelk::telemetry
