// DevTools signaling: the node's signaling goes through the wendle tab of a
// browser driven over DevTools. The transport finds a tab that shows wendle,
// attaches a session to it, installs the binding "zelkLinkSend" through
// which the page sends its messages, greets each wendle document with a
// hello, and delivers the node's messages by calling the page's
// "zelkLinkReceive". It follows the tab through reloads, navigations and
// crashes (a crashed tab is reloaded at most 3 times in 5 minutes) and
// starts over, with a growing delay after failed attempts, until closed or
// until the DevTools connection ends.
//
// Everything runs on the event loop: one run task per transport, plus a
// preparing task per setup, a reload task per recovery and a hello task per
// served page context.
//
// Thread-safety: Send may be called from several tasks while one task calls
// Recv; Close from any thread. The options' functions (Tab, Logf, Status)
// may be called from several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "loop/clock.h"
#include "signal/conn.h"
#include "signal/devtools.h"
#include "signal/origins.h"

namespace zelk::signal {

// The end errors of a served tab.
extern const base::Error errTabGone;     // "signal: wendle tab is gone"
extern const base::Error errTabCrashed;  // "signal: wendle tab crashed"

using LineFunc = std::function<void(const std::string& line)>;

struct CDPOptions {
  // The browser connection; owned by the caller, who closes it after the
  // transport. Required.
  std::shared_ptr<DevTools> Client;
  // Origins a wendle page may have; wendle's own when empty.
  std::optional<signal::Origins> Origins;
  // The caller's filter of acceptable wendle page URLs; every URL when empty.
  std::function<bool(std::string_view url)> Tab;
  // Debug lines, each beginning "signal: ".
  LineFunc Logf;
  // User-facing status lines.
  LineFunc Status;
  // Limit of each single DevTools step; 10 s when not above 0.
  std::chrono::nanoseconds SetupTimeout{0};
  // First delay after a failed attempt; 1 s when not above 0.
  std::chrono::nanoseconds RetryMin{0};
  // Longest delay between failed attempts; below RetryMin: the larger of
  // 30 s and RetryMin.
  std::chrono::nanoseconds RetryMax{0};
  // How long a reloaded crashed tab may take to come back; 30 s when not
  // above 0.
  std::chrono::nanoseconds ReloadTimeout{0};
  // The time source of every limit and wait of the transport (steps,
  // back-off, hello repeats, the quiet time, the crash check, a reloaded
  // tab's return, the count of recent reloads); null means the steady clock.
  std::shared_ptr<loop::Clock> Clock;
};

// The options with every default filled in.
CDPOptions WithDefaults(CDPOptions opts);

// The delay after `delay`: doubled, but not beyond `max`.
std::chrono::nanoseconds NextRetry(std::chrono::nanoseconds delay, std::chrono::nanoseconds max);

// How long to wait for a wendle tab before the longer hint: the environment
// variable ZELK_WENDLE_QUIET as a duration ("30s", "2m", "1500ms"); 15 s when
// it is unset, unreadable or not above 0.
std::chrono::nanoseconds QuietFor();

// Classifies an event against the served tab: errTabGone when the tab's
// session was detached or the tab destroyed, errTabCrashed when it crashed,
// null otherwise. `sessionId` may still be empty.
base::Error TargetEvent(const DevToolsEvent& e, std::string_view targetId, std::string_view sessionId);

class CDP final : public Conn {
 public:
  // Applies the defaults and starts the run task; returns at once. Without
  // a Client the transport has ended at once.
  static std::unique_ptr<CDP> New(CDPOptions opts);
  // Ends the transport without waiting for the run task.
  ~CDP() override;

  // The next message from the page, the context's error, or the end error
  // once the transport has ended (messages still queued are not returned).
  loop::Task<base::Result<Message>> Recv(base::Context ctx) override;
  // Calls the page's receiver with the message when it belongs to the
  // exchange with the page context now served; drops it without an error
  // otherwise.
  loop::Task<base::Error> Send(base::Context ctx, Message m) override;
  // Ends the transport with ErrSignalClosed and, off the loop, waits until
  // the run task has returned (on a loop thread it does not wait: the run
  // task ends on its own). Returns no error.
  base::Error Close() override;

  // The error the transport ended with; null while it runs.
  base::Error Err() const;
  // Stopped once the transport has ended.
  std::stop_token Done() const;

  struct State;

 private:
  explicit CDP(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace zelk::signal
