#include "browser/port_files.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace zelk::browser {

const base::Error ErrPortFileHung = base::Error::New("the port file did not answer in time");
const base::Error ErrPortFilesBusy = base::Error::New("too many port-file reads are stuck");

using SteadyClock = std::chrono::steady_clock;

struct PortFileReader::Flight {
  explicit Flight(SteadyClock::time_point at) : started(at) {}
  const SteadyClock::time_point started;
  // Guarded by the state's lock.
  std::optional<base::Result<ActivePort>> result;
};

struct PortFileReader::State {
  mutable std::mutex mu;
  std::condition_variable_any cv;
  // Folder to its read in flight; shared by every caller that asks for it.
  std::map<std::string, std::shared_ptr<Flight>> flights;
};

PortFileReader::PortFileReader(loop::Pool& lane, ReadFunc read, SteadyClock::duration limit)
    : lane_(lane),
      read_(read ? std::move(read) : ReadFunc(ReadActivePort)),
      limit_(limit),
      state_(std::make_shared<State>()) {}

std::vector<base::Result<ActivePort>> PortFileReader::ReadAll(const base::Context& ctx,
                                                              const std::vector<std::string>& folders) {
  const auto now = SteadyClock::now();
  std::vector<std::shared_ptr<Flight>> mine;
  std::vector<std::pair<std::string, std::shared_ptr<Flight>>> start;
  {
    std::lock_guard lock(state_->mu);
    for (const std::string& folder : folders) {
      auto& flight = state_->flights[folder];
      if (!flight) {
        flight = std::make_shared<Flight>(now);
        start.emplace_back(folder, flight);
      }
      mine.push_back(flight);
    }
  }
  for (auto& [folder, flight] : start) {
    bool posted = lane_.TryPost([state = state_, read = read_, folder = folder, flight = flight] {
      base::Result<ActivePort> got = read(folder);
      std::lock_guard lock(state->mu);
      flight->result = std::move(got);
      if (auto it = state->flights.find(folder); it != state->flights.end() && it->second == flight) {
        state->flights.erase(it);
      }
      state->cv.notify_all();
    });
    if (!posted) {
      std::lock_guard lock(state_->mu);
      flight->result = ErrPortFilesBusy;
      if (auto it = state_->flights.find(folder); it != state_->flights.end() && it->second == flight) {
        state_->flights.erase(it);
      }
    }
  }
  std::unique_lock lock(state_->mu);
  // A read that began for an earlier caller and is past its limit is not
  // waited for again.
  SteadyClock::time_point until = now;
  for (const auto& f : mine) {
    if (!f->result) until = std::max(until, f->started + limit_);
  }
  auto allBack = [&] {
    for (const auto& f : mine) {
      if (!f->result) return false;
    }
    return true;
  };
  if (until > now) (void)ctx.WaitUntil(state_->cv, lock, until, allBack);
  std::vector<base::Result<ActivePort>> out;
  out.reserve(mine.size());
  for (const auto& f : mine) out.push_back(f->result ? *f->result : base::Result<ActivePort>(ErrPortFileHung));
  return out;
}

std::size_t PortFileReader::InFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->flights.size();
}

PortFileReader& SharedPortFiles() {
  // Never destroyed: a read stuck at the end of the program still holds it.
  static PortFileReader* reader = new PortFileReader(loop::SlowFileLane(), nullptr, std::chrono::seconds(1));
  return *reader;
}

}  // namespace zelk::browser
