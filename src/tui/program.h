// The update-and-view loop of a terminal UI.
//
//   tui::Program<ui::Model> p(ui::New(cfg));
//   // another task: p.Send(tui::Msg(EntriesMsg{...}));
//   base::Result<ui::Model> end = co_await p.Run(ctx);
//
// A model M is a value with
//   tui::Cmd Init() const;
//   std::pair<M, tui::Cmd> Update(const tui::Msg&) const;
//   std::string View() const;
// Run draws the view inline in the terminal's normal screen and hands the
// model every message: key presses and pastes read from the terminal,
// window sizes (at the start and on SIGWINCH), the background colour the
// terminal answers, timer messages, and what other tasks Send. After each
// message it draws the new view, rewriting only the lines that changed.
// A Quit command ends the run after the last view is drawn; so does the end
// of `ctx` (an interrupt or a kill is a normal end) and the terminal
// closing. The terminal is given back as it was on every way out (see
// terminal.h).
//
// Nothing here blocks the event loop: the terminal is read and written
// through non-blocking descriptors on the loop, and drawing never queues
// more than the frame being written plus the newest view (a slow terminal
// skips frames, never grows a queue). Terminal queries and clipboard writes
// wait in a queue of kMaxControls; messages sent by other tasks and not yet
// handled are at most kMaxSent (more are dropped); timers at most
// kMaxTimers at once, and Task commands (work that may wait, run on the loop
// while the program goes on answering keys) at most kMaxTasks. The end waits
// at most kEndWait for the last frame to reach the terminal; a Task's
// message that comes after the end is dropped.
//
// Thread-safety: Send from any thread; Run once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "tui/msg.h"

namespace zelk::tui {

struct Options {
  // The terminal to read keys from; -1 opens the process's controlling
  // terminal (/dev/tty). Not closed by the program when given.
  int input = -1;
  // Where to draw; -1 draws on standard output, which must be a terminal
  // (a description of its own is opened, so the non-blocking mode the
  // program uses never reaches standard output's other writers). Not
  // closed by the program when given; it is made non-blocking.
  int output = -1;
  // The time of day a timer's message is stamped with; null: the system's.
  std::shared_ptr<loop::Clock> clock;
};

class Runtime;

namespace internal {
// The untyped core: `update` hands a message to the held model and gives
// its command; `view` gives the held model's view.
std::shared_ptr<Runtime> NewRuntime(Options opts, std::function<Cmd(const Msg&)> update,
                                    std::function<std::string()> view);
loop::Task<base::Error> RunRuntime(std::shared_ptr<Runtime> rt, base::Context ctx, Cmd init);
bool SendRuntime(const std::shared_ptr<Runtime>& rt, Msg msg);
}  // namespace internal

inline constexpr std::size_t kMaxControls = 16;
inline constexpr std::size_t kMaxSent = 4096;
inline constexpr std::size_t kMaxTimers = 64;
inline constexpr std::size_t kMaxTasks = 64;
inline constexpr std::chrono::seconds kEndWait{2};
// The largest text a clipboard write takes; a larger one is not written.
inline constexpr std::size_t kMaxClipboard = 64 * 1024;

template <class M>
class Program {
 public:
  explicit Program(M model, Options opts = {}) : model_(std::make_shared<M>(std::move(model))) {
    std::shared_ptr<M> m = model_;
    rt_ = internal::NewRuntime(
        opts,
        [m](const Msg& msg) {
          auto [next, cmd] = m->Update(msg);
          *m = std::move(next);
          return cmd;
        },
        [m] { return m->View(); });
  }

  // Runs until the model quits, `ctx` ends or the terminal goes away; gives
  // the last model, or the error of taking the terminal.
  loop::Task<base::Result<M>> Run(base::Context ctx) {
    Cmd init = model_->Init();
    auto run = internal::RunRuntime(rt_, std::move(ctx), std::move(init));
    base::Error err = co_await std::move(run);
    if (err) co_return err;
    co_return *model_;
  }

  // Hands `msg` to the model on the program's loop; dropped once the
  // program has ended (or before it runs, when more than kMaxSent wait).
  // False when it was dropped, so a sender that must not lose it can offer
  // it again later.
  bool Send(Msg msg) { return internal::SendRuntime(rt_, std::move(msg)); }

 private:
  std::shared_ptr<M> model_;
  std::shared_ptr<Runtime> rt_;
};

}  // namespace zelk::tui
