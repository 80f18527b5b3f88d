#include "browser/port_files.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::browser {

const base::Error ErrPortFileHung = base::Error::New("the port file did not answer in time");

using SteadyClock = std::chrono::steady_clock;

struct PortFileReader::Flight {
  explicit Flight(SteadyClock::time_point at) : started(at) {}
  const SteadyClock::time_point started;
  // Guarded by the state's lock.
  bool done = false;
  std::shared_ptr<const void> value;  // null when the lane could not take it
};

struct PortFileReader::State {
  mutable base::Mutex mu;
  // Any: a caller waits on it together with its context.
  std::condition_variable_any cv;
  // Kind and folder to the call in flight; shared by every caller that asks
  // for it.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Flight>> flights ZELK_GUARDED_BY(mu);

  void finish(const std::pair<std::string, std::string>& key, const std::shared_ptr<Flight>& flight,
              std::shared_ptr<const void> value) {
    base::MutexLock lock(mu);
    flight->value = std::move(value);
    flight->done = true;
    if (auto it = flights.find(key); it != flights.end() && it->second == flight) flights.erase(it);
    cv.notify_all();
  }
};

PortFileReader::PortFileReader(loop::Pool& lane, ReadFunc read, SteadyClock::duration limit,
                               std::shared_ptr<loop::Clock> clock)
    : lane_(lane),
      read_(read ? std::move(read) : ReadFunc(ReadActivePort)),
      limit_(limit),
      clock_(std::move(clock)),
      state_(std::make_shared<State>()) {}

std::vector<std::shared_ptr<const void>> PortFileReader::runErased(const base::Context& ctx, const std::string& kind,
                                                                   const std::vector<std::string>& folders, Erased fn) {
  const auto now = loop::Now(clock_);
  std::vector<std::shared_ptr<Flight>> mine;
  std::vector<std::pair<std::pair<std::string, std::string>, std::shared_ptr<Flight>>> start;
  {
    base::MutexLock lock(state_->mu);
    for (const std::string& folder : folders) {
      auto key = std::make_pair(kind, folder);
      auto& flight = state_->flights[key];
      if (!flight) {
        flight = std::make_shared<Flight>(now);
        start.emplace_back(std::move(key), flight);
      }
      mine.push_back(flight);
    }
  }
  for (auto& [key, flight] : start) {
    bool posted = lane_.TryPost([state = state_, fn = fn, key = key, flight = flight] {
      std::shared_ptr<const void> value = fn(key.second);
      state->finish(key, flight, std::move(value));
    });
    // A lane full of stuck calls: this folder is given up on at once.
    if (!posted) state_->finish(key, flight, nullptr);
  }
  base::UniqueLock lock(state_->mu);
  // A call that began for an earlier caller and is past its limit is not
  // waited for again.
  SteadyClock::time_point until = now;
  for (const auto& f : mine) {
    if (!f->done) until = std::max(until, f->started + limit_);
  }
  auto allBack = [&] {
    for (const auto& f : mine) {
      if (!f->done) return false;
    }
    return true;
  };
  if (until > now && loop::IsSteady(clock_)) {
    (void)ctx.WaitUntil(state_->cv, lock, until, allBack);
  } else {
    // A hand-stepped clock wakes nobody when it moves: it is looked at again
    // after a short real wait.
    while (!allBack() && !ctx.Done() && loop::Now(clock_) < until) {
      (void)ctx.WaitUntil(state_->cv, lock, loop::Now(nullptr) + loop::kPollSlice, allBack);
    }
  }
  std::vector<std::shared_ptr<const void>> out;
  out.reserve(mine.size());
  for (const auto& f : mine) out.push_back(f->done ? f->value : nullptr);
  return out;
}

std::vector<base::Result<ActivePort>> PortFileReader::ReadAll(const base::Context& ctx,
                                                              const std::vector<std::string>& folders) {
  auto got = RunAll<base::Result<ActivePort>>(ctx, "DevToolsActivePort", folders, read_);
  std::vector<base::Result<ActivePort>> out;
  out.reserve(got.size());
  for (auto& r : got) out.push_back(r ? std::move(*r) : base::Result<ActivePort>(ErrPortFileHung));
  return out;
}

std::size_t PortFileReader::InFlight() const {
  base::MutexLock lock(state_->mu);
  return state_->flights.size();
}

PortFileReader& SharedPortFiles() {
  // Never destroyed: a call stuck at the end of the program still holds it.
  static PortFileReader* reader = new PortFileReader(loop::SlowFileLane(), nullptr, std::chrono::seconds(1));
  return *reader;
}

}  // namespace zelk::browser
