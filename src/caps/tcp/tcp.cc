#include "caps/tcp/tcp.h"

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <utility>

#include "base/context.h"
#include "caps/tcp/errno.h"
#include "caps/tcp/open.h"
#include "caps/tcp/pipe.h"
#include "base/signal.h"
#include "loop/wait.h"
#include "node/node.h"

namespace zelk::caps::tcp {
namespace {

using Clock = std::chrono::steady_clock;

void serve(const policy::Dialer& dialer, const LogFunc& log, std::chrono::nanoseconds timeout,
           const std::shared_ptr<link::Stream>& stream) {
  auto address = DialAddress(stream->OpenPayload());
  if (!address.ok()) {
    (void)stream->Reset("EPROTO: " + address.error().Text());
    return;
  }

  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  base::Result<policy::Conn> conn = base::Error::New("not dialled");
  bool timedOut = false;
  {
    // A stream that finishes while connecting (the page reset it, or the
    // link went down) abandons the connect.
    std::jthread watcher([&ctx = ctx, &cancel = cancel, &stream] {
      if (base::WaitAny({ctx.StopToken(), stream->Done().Token()}) == 1) cancel.Cancel();
    });
    conn = dialer.DialContext(ctx, "tcp", *address);
    timedOut = ctx.Done() ? base::Is(ctx.Err(), base::ErrDeadlineExceeded) : Clock::now() >= deadline;
    cancel.Cancel();
  }

  if (!conn.ok()) {
    const base::Error& err = conn.error();
    std::string code = timedOut ? "ETIMEDOUT" : std::string(Errno(err));
    log(fmt::format("tcp {}: {}: {}", *address, code, err.Text()));
    // Does nothing when the stream has already finished.
    (void)stream->Reset(code + ": " + err.Text());
    return;
  }
  if (stream->Accept(EncodeOpened(conn->LocalAddr(), conn->RemoteAddr()))) {
    (void)conn->Close();
    return;
  }
  Pipe(stream, std::move(*conn));
}

}  // namespace

void Register(node::Node& node) { node.Handle("net", "tcp", Handler(node.Dialer(), node.config().Logf)); }

link::Handler Handler(policy::Dialer dialer, LogFunc log) {
  return HandlerWithConnectTimeout(std::move(dialer), std::move(log), kConnectTimeout);
}

link::Handler HandlerWithConnectTimeout(policy::Dialer dialer, LogFunc log, std::chrono::nanoseconds timeout) {
  if (!log) log = [](const std::string&) {};
  auto d = std::make_shared<const policy::Dialer>(std::move(dialer));
  // Until the connection is driven by the loop, each stream is served on a
  // thread of its own; the task waits for it without holding a loop thread.
  return [d, log = std::move(log), timeout](base::Context, std::shared_ptr<link::Stream> stream) -> loop::Task<void> {
    auto w = std::make_shared<loop::Waker>();
    std::thread([d, log, timeout, stream, w] {
      serve(*d, log, timeout, stream);
      w->Wake();
    }).detach();
    co_await w->Wait();
  };
}

}  // namespace zelk::caps::tcp
