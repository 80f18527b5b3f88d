#include "link/conn.h"

#include <vector>

#include "link/errors.h"
#include "link/link.h"
#include "loop/loop.h"
#include "loop/wait.h"

namespace zelk::link {

namespace {
// How long Close waits for the peer's END.
constexpr std::chrono::seconds kCloseLinger{10};
}  // namespace

std::string Addr::String() const {
  return std::string(Local ? "node" : "page") + "/" + Kind + "/" + std::to_string(ID);
}

StreamConn::~StreamConn() = default;

bool StreamConn::isClosed() {
  base::MutexLock lock(mu_);
  return closed_;
}

IOResult StreamConn::Read(std::span<uint8_t> buffer) {
  if (isClosed()) return {0, base::ErrNetClosed};
  return s_->Read(buffer);
}

IOResult StreamConn::Write(std::span<const uint8_t> data) {
  if (isClosed()) return {0, base::ErrNetClosed};
  return s_->Write(data);
}

void StreamConn::SetDeadline(Deadline t) {
  s_->SetReadDeadline(t);
  s_->SetWriteDeadline(t);
}

base::Error StreamConn::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  base::Error err = s_->CloseWrite();
  if (base::Is(err, ErrNotAccepted)) return s_->Reset("ECONNRESET: closed");
  // Already reset: nothing is left to close.
  if (err && err == s_->Err()) return {};
  if (err) {
    // END could not go out: reset so the stream is released instead of lingering.
    (void)s_->Reset("ECONNRESET: closed");
    return err;
  }
  auto link = s_->Link();
  if (!link) return s_->Reset("ECONNRESET: closed");
  // The peer's last bytes are read and dropped until it ends its side too,
  // so the stream is released; a peer that never does is reset at the
  // linger's end, read on the link's clock like the stream's deadlines.
  std::shared_ptr<Clock> clock = link->options().Clock;
  loop::TimePoint until = loop::Now(clock) + kCloseLinger;
  loop::Spawn([](std::shared_ptr<Stream> s, loop::TimePoint until, std::shared_ptr<Clock> clock) -> loop::Task<void> {
    s->SetReadDeadline(until);
    std::vector<uint8_t> sink(32768);
    for (;;) {
      IOResult r = co_await s->AsyncRead(sink);
      if (!r.err) continue;
      // Nobody is left to hear of a lost RESET; the stream is released either way.
      if (base::IsTimeout(r.err)) (void)s->Reset("ECONNRESET: closed");
      break;
    }
    std::vector<std::stop_token> done{s->Done().Token()};
    auto finished = loop::WaitAny(std::move(done), until, clock);
    if (co_await std::move(finished) == loop::kDeadline) (void)s->Reset("ECONNRESET: closed");
  }(s_, until, std::move(clock)));
  return {};
}

}  // namespace zelk::link
