// One follow run, from set-up to exit: the hub follower, the two state
// files, the device certificate, the node with the capabilities the flags
// ask for and the "join" and "unlink" handlers, the control socket, and the
// loop that dials the hub, serves the node over each bootstrap session and
// dials again after a growing, jittered pause.
//
//   auto run = FollowRun::New(ctx, joinURL, stopper, output, flags);  // off the loop
//   int code = loop::BlockOn(run->Run(ctx));
//   run->Close();
//
// Thread-safety: New and Close block and run off the loop. Run is one loop
// task; the node's subscribers, the link watchers and the stream handlers
// reach it only through its event queue (16 places, sends never wait).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "cmd/zelk/follow.h"
#include "cmd/zelk/follow_screen.h"
#include "ctl/ctl.h"
#include "flow/event.h"
#include "link/link.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "rtc/certificate.h"
#include "signal/tray/certs.h"
#include "signal/tray/follower.h"
#include "signal/tray/joinstate.h"

namespace zelk::node {
class Node;
}

namespace zelk::cmd {

class Stopper;

// Where a follow run writes: status lines ("zelk: ..."), debug lines
// ("zelk debug: ...", only with ZELK_DEBUG) and JSON lines. Each call
// writes whole lines and is safe from any thread.
struct FollowOutput {
  std::function<void(const std::string&)> status;
  std::function<void(const std::string&)> debug;
  flow::JsonLines* json = nullptr;
};

// The pauses between attempts: a base that starts at 1 s, doubles after
// each attempt up to 30 s, and starts again at 1 s (without doubling after
// that pause) once a link had been up.
struct FollowBackoff {
  std::chrono::nanoseconds base = std::chrono::seconds(1);
  std::int64_t attempt = 0;

  // The base to jitter for the pause after an attempt; `linked` when the
  // attempt's link had completed its hello.
  std::chrono::nanoseconds Next(bool linked);
  // After the pause: the base doubles unless the attempt had been linked.
  void Grow(bool linked);
};

class FollowRun : public std::enable_shared_from_this<FollowRun> {
 public:
  // What a link watcher, a stream handler or the node tells the loop;
  // kUnanswered: the node could not answer the attempt's offer (`err`).
  enum class Kind { kLinked = 1, kDropped = 2, kUnlinked = 3, kUnanswered = 4 };
  struct Event {
    Kind kind = Kind::kDropped;
    std::string reason;
    std::string name;
    std::shared_ptr<signal::tray::Conn> conn;
    base::Error err;
  };
  static constexpr size_t kEventRoom = 16;
  static constexpr auto kHelloDeadline = std::chrono::seconds(45);
  static constexpr auto kEarlyDropGrace = std::chrono::seconds(3);

  // Builds the run (see the header comment); an error names what failed.
  // `ctx` bounds the set-up and the browsers' watch.
  static base::Result<std::shared_ptr<FollowRun>> New(const base::Context& ctx, const std::string& joinURL,
                                                      Stopper& stopper, FollowOutput out, const FollowFlags& flags);
  ~FollowRun();

  // Keeps this machine linked until `ctx` ends (0), a fatal tray error
  // (1) or an unlink (0).
  loop::Task<int> Run(base::Context ctx);

  // Undoes the set-up: the control socket, the guard, the folder server,
  // the compute server, in this order. Idempotent.
  void Close();

  node::Node& Node() { return *node_; }

 private:
  FollowRun() = default;
  struct Outcome {
    int code = 0;
    int disposition = 0;  // 0 retry, backoff grows; 1 retry, the link had been up; 2 stop
  };
  struct Item;

  base::Error certificate();
  void nodeStatus(const std::string& line);
  void log(const std::string& line);
  std::string redactErr(const base::Error& err) const;
  void offer(Event ev);
  std::shared_ptr<signal::tray::Conn> currentConn();
  void onLinkWithin(std::shared_ptr<link::Link> link, loop::TimePoint deadline);
  static loop::Task<void> watchLink(std::shared_ptr<FollowRun> self, std::shared_ptr<link::Link> link,
                                    std::shared_ptr<signal::tray::Conn> conn, std::string bootstrapID,
                                    loop::TimePoint deadline);
  static loop::Task<void> handleJoin(std::shared_ptr<FollowRun> self, base::Context ctx,
                                     std::shared_ptr<link::Stream> stream);
  static loop::Task<void> handleUnlink(std::shared_ptr<FollowRun> self, base::Context ctx,
                                       std::shared_ptr<link::Stream> stream);
  static loop::Task<void> serve(std::shared_ptr<FollowRun> self, base::Context ctx,
                                std::shared_ptr<signal::tray::Conn> conn);

  loop::Task<Outcome> once(base::Context ctx);
  loop::Task<Item> next(base::Context ctx);
  // The serving task's result, waiting for nothing else.
  loop::Task<base::Error> served();
  // The serving task's result if it comes by `deadline` and before ctx ends.
  loop::Task<std::optional<base::Error>> waitServed(base::Context ctx, loop::TimePoint deadline);
  loop::Task<Outcome> failed(base::Context ctx, base::Error err, bool linked);
  loop::Task<int> unlink(std::string name);
  void emit(flow::Event e);

  // Set up once.
  FollowOutput out_;
  std::string joinURL_;
  std::string hub_;
  std::string device_;
  std::shared_ptr<signal::tray::JoinState> state_;
  std::shared_ptr<signal::tray::Certs> certs_;
  std::shared_ptr<signal::tray::Follower> f_;
  std::unique_ptr<node::Node> node_;
  std::shared_ptr<ctl::Holder> ctl_;
  flow::ResourceSource res_;
  std::optional<rtc::Certificate> certificate_;
  std::shared_ptr<loop::Clock> clock_ = loop::SteadyClock();
  // What Close undoes, each once, in the order listed.
  std::function<void()> unsubscribe_;
  std::function<void()> closeCtl_;
  std::function<void()> cancelGuard_;
  std::function<void()> stopFolders_;
  // The native screen's provider and journal upkeep; closed first.
  std::shared_ptr<NativeScreen> native_;
  std::function<void()> stopNative_;
  std::function<void()> stopCompute_;

  // The loop's own.
  std::string reason_, code_;

  base::Mutex mu_;
  std::shared_ptr<signal::tray::Conn> conn_ ZELK_GUARDED_BY(mu_);
  std::deque<Event> events_ ZELK_GUARDED_BY(mu_);
  std::optional<base::Error> served_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::cmd
