#include "rtc/sctp_runtime.h"

#include <pthread.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "rtc/crc32c.h"
#include "rtc/sack_pacer.h"

namespace zelk::rtc::internal {
namespace {

// The addresses usrsctp knows, by id. Built on first use, so that
// associations made during static initialisation find it ready.
struct Table {
  base::SharedMutex mu;
  std::unordered_map<std::uintptr_t, std::weak_ptr<SctpEndpoint>> endpoints ZELK_GUARDED_BY(mu);
  std::uintptr_t nextId ZELK_GUARDED_BY(mu) = 1;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: usrsctp may call late
  return *t;
}

thread_local bool onTimerThread = false;

constexpr std::chrono::milliseconds kFineTick{10};
constexpr std::chrono::milliseconds kIdleTick{500};
// How long after the last packet the fine tick stays without asking the
// associations: past the delayed SACK (20 ms) that a packet received may
// have armed.
constexpr std::chrono::milliseconds kLinger{60};

using Clock = std::chrono::steady_clock;

// The pace of the timer thread, shared with those that stir it.
struct Pace {
  base::Mutex mu;
  base::CondVar cv;
  // The timer thread sleeps for the idle tick; a stir wakes it.
  bool idle ZELK_GUARDED_BY(mu) = false;
  // Stirs so far, and when the last one was (Clock ticks).
  std::atomic<std::uint64_t> stirs{0};
  std::atomic<Clock::rep> lastStir{0};
  // The idle flag, readable without the lock; each side writes its own
  // atomic before it reads the other's, so a stir is never missed.
  std::atomic<bool> idleHint{false};
};

Pace& pace() {
  static Pace* p = new Pace();  // never destroyed: usrsctp may call late
  return *p;
}

std::shared_ptr<SctpEndpoint> Find(std::uintptr_t id) {
  Table& t = table();
  base::ReaderLock lock(t.mu);
  auto it = t.endpoints.find(id);
  if (it == t.endpoints.end()) return nullptr;
  return it->second.lock();
}

int Output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  // Data sent arms the retransmission timer. What the timers send
  // themselves needs no waking: what they retransmit keeps its association
  // busy anyway, and heartbeats and their answers arm nothing urgent.
  if (!onTimerThread && CarriesData({static_cast<const std::uint8_t*>(buffer), length})) SctpRuntime::Stir();
  // DTLS already protects every packet, so incoming checksums are not
  // verified; outgoing ones are still filled in for peers that check.
  if (length >= sizeof(sctp_common_header)) {
    auto* header = static_cast<sctp_common_header*>(buffer);
    header->crc32c = 0;
    header->crc32c = SctpChecksum({static_cast<const std::uint8_t*>(buffer), length});
  }
  if (auto endpoint = Find(reinterpret_cast<std::uintptr_t>(addr))) {
    endpoint->SctpOutput(buffer, length);
  }
  return 0;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without usrsctp's own threads: no raw sockets, timers driven below.
    usrsctp_init_nothreads(0, Output, nullptr);
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // One SACK per four packets instead of two: on bulk receives every SACK
    // costs a sendmsg here and a slot in the peer's small UDP receive buffer,
    // which browsers overrun while they are busy sending. Going higher (8)
    // stalls senders whose window is smaller than the ack interval. While
    // data of ours waits to be sent usrsctp acknowledges every packet
    // anyway; the SackPacer restores this rate then.
    usrsctp_sysctl_set_sctp_sack_freq_default(SackPacer::kSackEvery);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    // Above the 200 ms for which peers may delay a SACK (RFC 4960 6.2):
    // with less, the last packet of a burst that the peer acknowledges late
    // times out and is sent again for nothing, collapsing the congestion
    // window, and on a loaded machine every stall of the peer does the
    // same. Losses within a flow are repaired by fast retransmit anyway.
    usrsctp_sysctl_set_sctp_rto_min_default(400);
    // A path that comes back after a pause resumes within 3 s instead of
    // up to 10 s of doubled time-outs. ICE decides when the link is gone
    // (Settings::iceFailedTimeout), so SCTP gives up only far later.
    usrsctp_sysctl_set_sctp_rto_max_default(3000);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(100);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10240);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
  });
}

}  // namespace

struct SctpRuntime::State {
  std::jthread timers;
};

std::shared_ptr<SctpRuntime> SctpRuntime::Acquire() {
  static base::Mutex mu;
  static std::weak_ptr<SctpRuntime> current ZELK_GUARDED_BY(mu);
  base::MutexLock lock(mu);
  if (auto rt = current.lock()) return rt;
  InitOnce();
  std::shared_ptr<SctpRuntime> rt(new SctpRuntime());
  current = rt;
  return rt;
}

void SctpRuntime::Stir() {
  Pace& p = pace();
  p.lastStir.store(Clock::now().time_since_epoch().count());
  p.stirs.fetch_add(1);
  if (!p.idleHint.load()) return;
  base::MutexLock lock(p.mu);
  p.idle = false;
  p.cv.NotifyAll();
}

SctpRuntime::SctpRuntime() : state_(std::make_unique<State>()) {
  state_->timers = std::jthread([](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "rtc-sctp-timers");
    onTimerThread = true;
    std::vector<std::weak_ptr<SctpEndpoint>> endpoints;
    Pace& p = pace();
    auto last = Clock::now();
    bool idle = false;
    auto idleTick = kIdleTick;
    std::uint64_t seen = 0;  // the stirs counted when idle was decided
    while (!stop.stop_requested()) {
      {
        auto wake = Clock::now() + (idle ? idleTick : kFineTick);
        base::MutexLock lock(p.mu);
        if (idle) {
          p.idle = true;
          p.idleHint.store(true);
          // A stir since the decision is seen in `stirs`; a later one sees
          // the hint.
          while (p.idle && p.stirs.load() == seen && !stop.stop_requested() && Clock::now() < wake) {
            p.cv.WaitUntil(p.mu, wake);
          }
          p.idle = false;
          p.idleHint.store(false);
        } else {
          while (!stop.stop_requested() && Clock::now() < wake) p.cv.WaitUntil(p.mu, wake);
        }
      }
      auto now = Clock::now();
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (elapsed.count() > 0) {
        usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
        last += elapsed;
      }
      endpoints.clear();
      {
        Table& t = table();
        base::ReaderLock lock(t.mu);
        for (const auto& [id, endpoint] : t.endpoints) endpoints.push_back(endpoint);
      }
      for (const auto& weak : endpoints) {
        if (auto endpoint = weak.lock()) endpoint->SctpTick();
      }
      // Idle once nothing stirred for a while and every association says
      // it is quiet.
      seen = p.stirs.load();
      Clock::time_point lastStir{Clock::duration(p.lastStir.load())};
      idle = Clock::now() - lastStir >= kLinger;
      idleTick = kIdleTick;
      for (std::size_t i = 0; idle && i < endpoints.size(); ++i) {
        auto endpoint = endpoints[i].lock();
        if (!endpoint) continue;
        idle = endpoint->SctpQuiet();
        // A heartbeat is at most a quarter of its interval late, so short
        // liveness settings keep their meaning.
        idleTick = std::min(idleTick, std::max(kFineTick, endpoint->SctpHeartbeatInterval() / 4));
      }
    }
  });
}

SctpRuntime::~SctpRuntime() {
  state_->timers.request_stop();
  {
    Pace& p = pace();
    base::MutexLock lock(p.mu);
    p.cv.NotifyAll();
  }
  if (state_->timers.joinable() && state_->timers.get_id() != std::this_thread::get_id()) {
    state_->timers.join();
  } else if (state_->timers.joinable()) {
    state_->timers.detach();
  }
}

std::uintptr_t SctpRuntime::Register(std::weak_ptr<SctpEndpoint> endpoint) {
  Table& t = table();
  base::WriterLock lock(t.mu);
  std::uintptr_t id = t.nextId++;
  t.endpoints.emplace(id, std::move(endpoint));
  return id;
}

void SctpRuntime::Unregister(std::uintptr_t id) {
  Table& t = table();
  base::WriterLock lock(t.mu);
  t.endpoints.erase(id);
}

bool SctpRuntime::OnTimerThread() { return onTimerThread; }

void SctpRuntime::Upcall(struct ::socket*, void* arg, int) {
  if (auto endpoint = Find(reinterpret_cast<std::uintptr_t>(arg))) endpoint->SctpUpcall();
}

}  // namespace zelk::rtc::internal
