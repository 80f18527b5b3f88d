/*
 * Runs a terminal program on one strand. Start takes the terminal, queues the setup modes, starts
 * watching resizes and reading keys, runs the initial command and draws. Each message passes
 * through Handle, which calls update, carries out the returned command with Do and draws. Draw
 * sends queued control sequences and the latest frame in one write at a time. End writes a last
 * frame and the mode restore, bounded by kEndWait, after which Finish gives the terminal back and
 * wakes the waiter in RunRuntime. SendRuntime lets other threads post messages, up to kMaxSent in
 * flight.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <list>

#include "base/base64.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "tui/keys.h"
#include "tui/screen.h"
#include "tui/terminal.h"

namespace zelk::tui {

namespace asio = boost::asio;

// Everything below runs on `strand`, except Send's counter.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Every descriptor, signal set and timer is bound to the strand, so their handlers never run
  // concurrently with each other.
  Runtime(Options opts, std::function<Cmd(const Msg&)> update, std::function<std::string()> view)
      : opts_(opts),
        update_(std::move(update)),
        view_(std::move(view)),
        strand_(loop::NewStrand()),
        in_(strand_),
        out_(strand_),
        winch_(strand_),
        escTimer_(strand_),
        endTimer_(strand_) {}

  base::Error Start(Cmd init, std::shared_ptr<loop::Waker> done);
  // Awaits a Task command's work on the strand and hands its message on.
  static loop::Task<void> Deliver(std::shared_ptr<Runtime> self, loop::Task<Msg> work);
  void Post(Msg msg);
  void Handle(const Msg& msg);
  void End();

  // Messages posted by SendRuntime and not yet handled; atomic because it is raised off the strand
  // and lowered on it.
  std::atomic<std::size_t> sent{0};
  const loop::Executor& Strand() const { return strand_; }

 private:
  void Do(Cmd cmd);
  void Read();
  void WatchSize();
  void ReadSize();
  void Draw();
  void Finish();

  Options opts_;
  std::function<Cmd(const Msg&)> update_;
  std::function<std::string()> view_;
  loop::Executor strand_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  asio::signal_set winch_;
  asio::steady_timer escTimer_;
  asio::steady_timer endTimer_;
  // A list, so the iterator each timer's handler captures stays valid while other timers are added
  // or erased.
  std::list<asio::steady_timer> timers_;
  std::size_t tasks_ = 0;  // Task commands not yet ended
  Terminal term_;
  Decoder decoder_;
  Screen screen_;
  std::array<char, 4096> buf_{};
  // Escape sequences waiting to go out ahead of the next frame.
  std::deque<std::string> controls_;
  // Holds the bytes of the write in flight so the buffer outlives async_write.
  std::string writing_;
  bool busy_ = false;   // a write is in flight
  bool dirty_ = false;  // the view changed since the frame in flight
  bool started_ = false;
  bool ending_ = false;
  bool ended_ = false;
  bool broken_ = false;  // the output failed: nothing more is drawn
  int width_ = 0, height_ = 0;
  std::shared_ptr<loop::Waker> done_;
};

base::Error Runtime::Start(Cmd init, std::shared_ptr<loop::Waker> done) {
  done_ = std::move(done);
  // Without a given input, the controlling terminal is opened. A given descriptor is duplicated to
  // 3 or above with close-on-exec, so the caller keeps its own copy.
  int in = opts_.input;
  if (in < 0) {
    in = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return base::FromErrno(errno, "tui: open the terminal");
  } else {
    in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    if (in < 0) return base::FromErrno(errno, "tui: take the terminal");
  }
  int out = opts_.output;
  if (out < 0) {
    // Without a given output, standard output must be a terminal; its terminal is opened again by
    // name instead of writing to descriptor 1.
    if (!::isatty(1)) {
      ::close(in);
      return base::Error::New("tui: standard output is not a terminal");
    }
    char name[256];
    if (::ttyname_r(1, name, sizeof name) != 0 || (out = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC)) < 0) {
      // errno is saved before close can overwrite it.
      int e = errno;
      ::close(in);
      return base::FromErrno(e, "tui: open standard output's terminal");
    }
  } else {
    out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
      int e = errno;
      ::close(in);
      return base::FromErrno(e, "tui: take the output");
    }
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  // From here the descriptors own both fds, so later failures close them through the descriptors.
  in_.assign(in);
  out_.assign(out);
  if (auto err = term_.Take(in, out)) {
    boost::system::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
    return err;
  }
  // started_ lets Draw write, and dirty_ makes the first Draw send a frame.
  started_ = true;
  dirty_ = true;
  // Queued first, so the setup modes go out ahead of the first frame.
  controls_.emplace_back(kSetupModes);
  // Watched before the size is read, so a change in between is not lost.
  WatchSize();
  // Sends the first WindowSizeMsg before the initial command, so update knows the size when init
  // runs.
  ReadSize();
  Read();
  Do(std::move(init));
  Draw();
  return {};
}

// Asks the output, then the input, for the size. An unchanged size does nothing, and the first
// size read, while width is 0, is not treated as a resize.
void Runtime::ReadSize() {
  winsize ws{};
  if (::ioctl(out_.native_handle(), TIOCGWINSZ, &ws) != 0 && ::ioctl(in_.native_handle(), TIOCGWINSZ, &ws) != 0) return;
  if (ws.ws_col == width_ && ws.ws_row == height_) return;
  bool resized = width_ != 0;
  width_ = ws.ws_col;
  height_ = ws.ws_row;
  // A resize makes the screen repaint in full rather than diff against the old frame.
  if (resized) screen_.Repaint();
  Handle(WindowSizeMsg{width_, height_});
}

void Runtime::WatchSize() {
  boost::system::error_code ec;
  winch_.add(SIGWINCH, ec);
  if (ec) return;  // no resize events; the size read at the start stays
  // Re-armed after each signal; an error such as cancellation by End, or an ended runtime, stops
  // the watch.
  winch_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
    if (ec || self->ended_) return;
    self->ReadSize();
    self->WatchSize();
  });
}

void Runtime::Read() {
  in_.async_read_some(asio::buffer(buf_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                        if (self->ended_) return;
                        // Interrupted or not-ready reads are simply retried.
                        if (ec == asio::error::interrupted || ec == asio::error::would_block) {
                          self->Read();
                          return;
                        }
                        if (ec || n == 0) {
                          // The terminal went away (hang-up) or failed: the UI ends.
                          if (ec != asio::error::operation_aborted) self->End();
                          return;
                        }
                        for (const Msg& m : self->decoder_.Feed(std::string_view(self->buf_.data(), n))) {
                          self->Handle(m);
                          // Stops feeding messages once one has started the end; the rest of the
                          // buffer is dropped.
                          if (self->ending_) return;
                        }
                        if (self->decoder_.Pending()) {
                          // A lone escape: "esc" unless the rest of a sequence follows soon.
                          self->escTimer_.expires_after(std::chrono::milliseconds(50));
                          self->escTimer_.async_wait([self](const boost::system::error_code& ec) {
                            if (ec || self->ended_ || self->ending_) return;
                            for (const Msg& m : self->decoder_.Flush()) {
                              self->Handle(m);
                              if (self->ending_) return;
                            }
                          });
                        } else {
                          // Nothing is pending, so an earlier escape timer has nothing left to
                          // flush.
                          self->escTimer_.cancel();
                        }
                        self->Read();
                      });
}

void Runtime::Post(Msg msg) {
  asio::post(strand_, [self = shared_from_this(), msg = std::move(msg)] {
    // Released on the strand before handling, so the slot frees even when Handle ignores the
    // message after the end.
    self->sent.fetch_sub(1);
    self->Handle(msg);
  });
}

void Runtime::Handle(const Msg& msg) {
  // Messages after the end has begun are dropped without reaching update.
  if (ended_ || ending_) return;
  Cmd cmd = update_(msg);
  // Every handled message counts as a change, so a frame is drawn after each one.
  dirty_ = true;
  Do(std::move(cmd));
  Draw();
}

void Runtime::Do(Cmd cmd) {
  switch (cmd.kind) {
    case Cmd::Kind::None:
      return;
    case Cmd::Kind::Quit:
      End();
      return;
    case Cmd::Kind::QueryBackground:
      // Queued control sequences are capped at kMaxControls; requests over the cap are dropped
      // silently.
      if (controls_.size() < kMaxControls) controls_.emplace_back("\x1b]11;?\x07");
      dirty_ = true;
      return;
    case Cmd::Kind::Clipboard:
      // Copies to the clipboard with an OSC 52 sequence of the base64 text; texts over
      // kMaxClipboard are dropped.
      if (cmd.text.size() <= kMaxClipboard && controls_.size() < kMaxControls) {
        controls_.push_back("\x1b]52;c;" + base::Base64Encode(cmd.text) + "\x07");
      }
      dirty_ = true;
      return;
    case Cmd::Kind::Batch:
      for (Cmd& c : cmd.batch) Do(std::move(c));
      return;
    case Cmd::Kind::Task:
      // A missing task or more than kMaxTasks running means the command is ignored.
      if (!cmd.task || tasks_ >= kMaxTasks) return;
      ++tasks_;
      // Failures of the spawned task are ignored; Deliver's guard still counts it down.
      loop::Spawn(strand_, Deliver(shared_from_this(), cmd.task()), [](base::Error) {});
      return;
    case Cmd::Kind::Timer: {
      // At most kMaxTimers wait at once; each handler erases its own entry before firing, and
      // cancelled entries stay until Finish clears the list.
      if (timers_.size() >= kMaxTimers || !cmd.fire) return;
      auto& t = timers_.emplace_back(strand_);
      auto it = std::prev(timers_.end());
      t.expires_after(cmd.after);
      t.async_wait([self = shared_from_this(), it, fire = std::move(cmd.fire)](const boost::system::error_code& ec) {
        if (ec || self->ended_) return;
        self->timers_.erase(it);
        // fire gets the wall time from the configured clock and returns the message to handle.
        self->Handle(fire(loop::Wall(self->opts_.clock)));
      });
      return;
    }
  }
}

// Runs on the strand, so Handle and the tasks_ count need no locking.
loop::Task<void> Runtime::Deliver(std::shared_ptr<Runtime> self, loop::Task<Msg> work) {
  // Counted down however the work ends; the frame ends on the strand.
  struct Ended {
    Runtime* rt;
    // The destructor lowers tasks_ however the coroutine leaves: finished, failed or destroyed.
    ~Ended() { --rt->tasks_; }
  } ended{self.get()};
  Msg msg = co_await std::move(work);
  self->Handle(msg);
}

void Runtime::Draw() {
  // Only one write at a time: while busy_, the write's completion handler draws again later.
  if (!started_ || busy_) return;
  // With broken output nothing is written; an end in progress finishes at once.
  if (broken_) {
    if (ending_ || ended_) {
      ending_ = false;
      ended_ = true;
      Finish();
    }
    return;
  }
  std::string bytes;
  while (!controls_.empty()) {
    bytes += controls_.front();
    controls_.pop_front();
  }
  // A frame is built only when the view changed or the end needs its last frame.
  if (dirty_ || ending_) {
    dirty_ = false;
    bytes += screen_.Frame(view_(), width_, height_);
  }
  // The screen's end and the mode restore go out in the same write as the last frame.
  if (ending_) {
    bytes += screen_.End();
    bytes += kRestoreModes;
    ending_ = false;  // the end's bytes are out: Finish follows the write
    ended_ = true;
  }
  // With nothing to write, an ended runtime finishes now, since no write handler will do it.
  if (bytes.empty()) {
    if (ended_) Finish();
    return;
  }
  busy_ = true;
  writing_ = std::move(bytes);
  asio::async_write(out_, asio::buffer(writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->busy_ = false;
                      // A failed write marks the output broken, so later draws write nothing.
                      if (ec) self->broken_ = true;
                      if (self->ended_) {
                        self->Finish();
                        return;
                      }
                      // Changes made during the write are drawn as soon as it completes.
                      if (self->dirty_ || self->ending_ || !self->controls_.empty()) self->Draw();
                    });
}

void Runtime::End() {
  // Runs only once, and never before Start succeeded.
  if (ending_ || ended_ || !started_) return;
  ending_ = true;
  escTimer_.cancel();
  for (auto& t : timers_) t.cancel();
  boost::system::error_code ignored;
  winch_.cancel(ignored);
  // Timers, resize watching and reads are cancelled, but the output stays open for the last frame.
  in_.cancel(ignored);
  if (broken_) {
    ending_ = false;
    ended_ = true;
    Finish();
    return;
  }
  // The last frame gets kEndWait to reach a terminal that is not reading.
  endTimer_.expires_after(kEndWait);
  // Cancelling the output aborts a write stuck on a terminal that is not reading; its handler then
  // runs and calls Finish.
  endTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    self->out_.cancel(ignored);
  });
  Draw();
}

void Runtime::Finish() {
  // done_ is moved out below, so a second call returns here.
  if (!done_) return;
  endTimer_.cancel();
  // The terminal is given back before the descriptors close, so its restore can still reach them.
  term_.Give();
  boost::system::error_code ignored;
  winch_.clear(ignored);
  in_.close(ignored);
  out_.close(ignored);
  timers_.clear();
  auto done = std::move(done_);
  done->Wake();
}

namespace internal {

std::shared_ptr<Runtime> NewRuntime(Options opts, std::function<Cmd(const Msg&)> update,
                                    std::function<std::string()> view) {
  return std::make_shared<Runtime>(opts, std::move(update), std::move(view));
}

// Start runs on the strand while this coroutine waits; a start error is returned before any end is
// registered.
loop::Task<base::Error> RunRuntime(std::shared_ptr<Runtime> rt, base::Context ctx, Cmd init) {
  auto done = std::make_shared<loop::Waker>();
  auto started = std::make_shared<loop::Waker>();
  auto startErr = std::make_shared<base::Error>();
  asio::post(rt->Strand(), [rt, init = std::move(init), done, started, startErr]() mutable {
    *startErr = rt->Start(std::move(init), done);
    started->Wake();
  });
  auto start = started->Wait();
  co_await std::move(start);
  if (*startErr) co_return *startErr;
  // When the context is done, End is posted to the strand; reg keeps the registration alive until
  // this coroutine returns.
  base::DoneRegistration reg = ctx.OnDone([rt] { asio::post(rt->Strand(), [rt] { rt->End(); }); });
  // The program lasts as long as the user works in it: the wait ends with
  // the quit, the context or the terminal, and the end itself is bounded
  // by kEndWait.
  auto end = done->Wait();
  co_await std::move(end);
  co_return base::Error();
}

bool SendRuntime(const std::shared_ptr<Runtime>& rt, Msg msg) {
  // Reserves a slot first. Past kMaxSent the reservation is undone and the message is refused;
  // otherwise Post's handler releases the slot.
  if (rt->sent.fetch_add(1) >= kMaxSent) {
    rt->sent.fetch_sub(1);
    return false;
  }
  rt->Post(std::move(msg));
  return true;
}

}  // namespace internal

}  // namespace zelk::tui
