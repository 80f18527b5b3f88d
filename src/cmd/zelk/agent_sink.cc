/*
 * Queues texts for standard output, standard error or a caller's stream and writes them in order
 * on one writer thread per output, which shares a State with the Sink under one mutex and
 * condition variable. Write only appends a text and adds its size to the queued count. The writer
 * takes one text at a time, writes it outside the lock, then lowers the count, bumps progress and
 * wakes waiters; WaitRoom and Finish wait on those changes. LineRelay reads a pipe on its own
 * thread and hands each newline-ended line to a Sink.
 */
#include "cmd/zelk/agent_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

#include "base/error.h"

namespace zelk::cmd {

// The Sink and its writer thread each hold a shared_ptr to this state, so a detached writer keeps
// it alive after the Sink is gone; fields both sides touch are read and changed under mu.
struct Sink::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> queue;
  // Bytes not yet fully written: it rises in Write and falls only after the writer finishes a
  // text, so a text in flight still counts against kRoom.
  std::size_t queued = 0;
  bool failed = false;
  bool stopping = false;
  // Counts texts the writer has finished; Finish compares it across one stall to tell a slow
  // reader from one that takes nothing.
  std::uint64_t progress = 0;
  int fd = -1;       // the process's descriptor this writes to, or -1
  int writeFd = -1;  // a duplicate of it, closed by the writer at its end
  std::ostream* os = nullptr;
  std::thread writer;
};

std::shared_ptr<Sink> Sink::Of(std::ostream& os) {
  auto st = std::make_shared<State>();
  if (&os == &std::cout) st->fd = 1;
  if (&os == &std::cerr) st->fd = 2;
  if (st->fd >= 0) {
    os.flush();
    // A copy at 3 or above with close-on-exec lets the writer close its own descriptor at its end
    // without closing 1 or 2; the flush puts what the stream already buffered ahead of every
    // queued text. If the copy fails, Write refuses from the start and the writer idles until
    // Finish.
    st->writeFd = ::fcntl(st->fd, F_DUPFD_CLOEXEC, 3);
    if (st->writeFd < 0) st->failed = true;
  } else {
    st->os = &os;
  }
  st->writer = std::thread([st] { run(st); });
  return std::shared_ptr<Sink>(new Sink(st));
}

int Sink::fd() const { return st_->fd; }

// With a zero stall, whatever the writer has not yet taken is dropped as soon as one check finds
// no new progress.
Sink::~Sink() { Finish(std::chrono::milliseconds(0)); }

bool Sink::Write(std::string text) {
  // An empty text is reported as queued but never reaches the queue, so it wakes nobody and is
  // never counted as progress.
  if (text.empty()) return true;
  std::lock_guard lock(st_->mu);
  if (st_->failed || st_->stopping) return false;
  st_->queued += text.size();
  st_->queue.push_back(std::move(text));
  st_->cv.notify_all();
  return true;
}

bool Sink::WaitRoom(const base::Context& ctx) {
  std::unique_lock lock(st_->mu);
  // Failed and stopping count as room so nobody waits on an output that will not be written; with
  // 1.5 MiB queued, a caller waits until the writer brings queued down to 1 MiB or less.
  return ctx.Wait(st_->cv, lock, [this] { return st_->failed || st_->stopping || st_->queued <= kRoom; });
}

void Sink::Finish(std::chrono::milliseconds stall) {
  bool drained;
  {
    std::unique_lock lock(st_->mu);
    // Each round waits up to `stall` for the queue to empty or one more text to be written; a
    // round that saw progress starts a fresh stall, so a reader taking one text a second under a 3
    // s stall is waited for until the queue is empty.
    for (;;) {
      if (st_->queue.empty() || st_->failed || st_->stopping) break;
      uint64_t seen = st_->progress;
      st_->cv.wait_for(lock, stall, [&] { return st_->queue.empty() || st_->failed || st_->progress != seen; });
      if (!st_->queue.empty() && !st_->failed && st_->progress == seen) break;
    }
    drained = st_->queue.empty();
    // What a reader that takes nothing leaves is dropped.
    st_->queue.clear();
    st_->queued = 0;
    st_->stopping = true;
    st_->cv.notify_all();
  }
  // A second Finish, such as the destructor's after an explicit one, finds the writer already
  // joined or detached.
  if (!st_->writer.joinable()) return;
  // A writer stuck in a write nobody takes is left to the process's end;
  // it holds the state it uses.
  if (drained) {
    st_->writer.join();
  } else {
    st_->writer.detach();
  }
}

void Sink::run(std::shared_ptr<State> st) {
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
      // The queue is empty here only once stopping is set, so the writer ends only after Finish or
      // a failure.
      if (st->queue.empty() || st->failed) break;
      text = std::move(st->queue.front());
      st->queue.pop_front();
    }
    bool ok = true;
    if (st->os) {
      st->os->write(text.data(), static_cast<std::streamsize>(text.size()));
      st->os->flush();
      ok = static_cast<bool>(*st->os);
    } else {
      std::string_view rest = text;
      // A descriptor may take part of a text, so the rest is written again until every byte is
      // out.
      while (!rest.empty()) {
        ssize_t n = ::write(st->writeFd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // Another user of the descriptor made it non-blocking: wait for room.
          pollfd pfd{st->writeFd, POLLOUT, 0};
          (void)::poll(&pfd, 1, -1);
          continue;
        }
        if (n < 0) {
          ok = false;
          break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    std::lock_guard lock(st->mu);
    // Finish may have set queued to zero while this text was being written, so the subtraction
    // stops at zero.
    st->queued = st->queued >= text.size() ? st->queued - text.size() : 0;
    ++st->progress;
    // After a failed write, later Writes are refused and WaitRoom finds room at once.
    if (!ok) {
      st->failed = true;
      st->queue.clear();
      st->queued = 0;
    }
    st->cv.notify_all();
  }
  std::lock_guard lock(st->mu);
  if (st->writeFd >= 0) ::close(st->writeFd);
  st->writeFd = -1;
}

base::Result<std::unique_ptr<LineRelay>> LineRelay::Start(std::shared_ptr<Sink> sink) {
  std::unique_ptr<LineRelay> r(new LineRelay());
  r->sink_ = std::move(sink);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::FromErrno(errno, "signal: pipe");
  r->readFd_ = fds[0];
  r->writeFd_ = fds[1];
  r->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On this early return r is destroyed, and its destructor closes whichever of the pipe ends is
  // open.
  if (r->stopFd_ < 0) return base::FromErrno(errno, "signal: eventfd");
  r->relay_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

LineRelay::~LineRelay() {
  Close();
  for (int fd : {readFd_, stopFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LineRelay::Close() {
  if (writeFd_ >= 0) {
    ::close(writeFd_);
    writeFd_ = -1;
  }
  if (relay_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    relay_.join();
  }
}

void LineRelay::run() {
  std::string partial;
  std::vector<char> buf(64 * 1024);
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Once stopping, only what is already in the pipe is passed on.
    int n = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (!stopping && (fds[1].revents & POLLIN)) stopping = true;
    if (n == 0 && stopping) return;
    // POLLHUP is read too, so the relay sees end of file and returns once every write end is
    // closed.
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    ssize_t r = ::read(readFd_, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    partial.append(buf.data(), static_cast<size_t>(r));
    size_t start = 0;
    // Only newline-ended lines go on; after reading "a\nb", "a\n" goes to the sink and "b" stays
    // in partial to join the next read.
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      sink_->Write(partial.substr(start, nl + 1 - start));
    }
    partial.erase(0, start);
  }
}

}  // namespace zelk::cmd
