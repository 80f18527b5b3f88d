#include "rtc/sctp_runtime.h"

#include <pthread.h>
#include <usrsctp.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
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

std::shared_ptr<SctpEndpoint> Find(std::uintptr_t id) {
  Table& t = table();
  base::ReaderLock lock(t.mu);
  auto it = t.endpoints.find(id);
  if (it == t.endpoints.end()) return nullptr;
  return it->second.lock();
}

int Output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  // DTLS already protects every packet, so incoming checksums are not
  // verified; outgoing ones are still filled in for peers that check.
  if (length >= sizeof(sctp_common_header)) {
    auto* header = static_cast<sctp_common_header*>(buffer);
    header->crc32c = 0;
    header->crc32c = usrsctp_crc32c(buffer, length);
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
    usrsctp_sysctl_set_sctp_rto_min_default(100);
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

SctpRuntime::SctpRuntime() : state_(std::make_unique<State>()) {
  state_->timers = std::jthread([](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "rtc-sctp-timers");
    onTimerThread = true;
    std::vector<std::weak_ptr<SctpEndpoint>> endpoints;
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    }
  });
}

SctpRuntime::~SctpRuntime() {
  state_->timers.request_stop();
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
