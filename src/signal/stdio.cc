#include "signal/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace zelk::signal {

const base::Error ErrSignalClosed = base::Error::New("signal: closed");
const base::Error ErrLineTooLong = base::Error::New("signal: line too long");

Stdio::Stdio(int inFd, int outFd) : in_(inFd), out_(outFd) {}

Stdio::~Stdio() {
  Stop(ErrSignalClosed);
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

base::Result<std::unique_ptr<Stdio>> NewStdio(int inFd, int outFd) {
  std::unique_ptr<Stdio> s(new Stdio(inFd, outFd));
  if (::pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::FromErrno(errno, "signal: wake pipe");
  }
  if (auto err = s->Rehello()) return err;
  s->reader_ = std::jthread([p = s.get()] { p->Read(); });
  return s;
}

std::string Stdio::Nonce() const {
  std::lock_guard lock(mu_);
  return nonce_;
}

base::Error Stdio::Rehello() {
  std::string nonce = NewNonce();
  {
    std::lock_guard lock(mu_);
    nonce_ = nonce;
  }
  return Write(Hello(std::move(nonce)));
}

base::Error Stdio::Write(const Message& m) {
  std::string line = Encode(m);
  line.push_back('\n');
  std::lock_guard lock(wmu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "signal: write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Stdio::Stop(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

void Stdio::HandleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  auto parsed = Parse(line);
  if (!parsed.ok()) return;
  Message m = std::move(*parsed);
  if (m.t == "hello") {
    // The other side started or restarted: a new exchange begins, and
    // messages of the old one are stale from now on.
    if (auto err = Rehello()) Stop(err);
    return;
  }
  std::unique_lock lock(mu_);
  if (m.nonce != nonce_) return;
  cv_.wait(lock, [&] { return done_ || queue_.size() < kQueueCapacity; });
  if (done_) return;
  queue_.push_back(std::move(m));
  lock.unlock();
  cv_.notify_all();
}

void Stdio::Read() {
  std::string buf;
  buf.reserve(kInitialLineBuffer);
  std::size_t scanned = 0;  // bytes of buf already known to hold no newline
  char chunk[16 * 1024];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
    }
    pollfd fds[2] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Stop(base::FromErrno(errno, "signal: read"));
      return;
    }
    if (fds[1].revents) return;  // the transport is being destroyed
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Stop(base::FromErrno(errno, "signal: read"));
      return;
    }
    if (n == 0) {
      if (!buf.empty()) HandleLine(buf);
      Stop(base::ErrEOF);
      return;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      HandleLine(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // A line must fit the largest buffer together with its newline.
    if (buf.size() >= kMaxLineBuffer) {
      Stop(ErrLineTooLong);
      return;
    }
  }
}

base::Result<Message> Stdio::Recv(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  bool ready = ctx.Wait(cv_, lock, [&] { return !queue_.empty() || done_; });
  if (!ready) return ctx.Err();
  if (!queue_.empty()) {
    Message m = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    cv_.notify_all();  // room for the reader
    return m;
  }
  return err_;
}

base::Error Stdio::Send(const base::Context&, const Message& m) {
  if (m.nonce != Nonce()) return {};
  if (m.t != "bye" && m.t != "answer" && m.t != "candidate") {
    return base::Errorf("signal: the node does not send {}", base::Quote(m.t));
  }
  return Write(m);
}

base::Error Stdio::Close() {
  Stop(ErrSignalClosed);
  return {};
}

}  // namespace zelk::signal
