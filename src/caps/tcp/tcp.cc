/*
 * Serves each "tcp" stream on its own task. `serve` parses the OPEN payload into an address and
 * dials it through the shared policy dialer under a deadline read on the options' clock. A parse
 * or dial failure resets the stream with an errno-style code, and a dial failure is also logged.
 * Otherwise it accepts with both endpoints and hands the connection to Pipe until the stream is
 * over. `HandlerWithOptions` builds the handler closure; `Register` and `Handler` only choose its
 * arguments.
 */
#include "caps/tcp/tcp.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/context.h"
#include "caps/tcp/errno.h"
#include "caps/tcp/open.h"
#include "caps/tcp/pipe.h"
#include "link/descriptors.h"
#include "node/node.h"
#include "policy/stream_socket.h"

namespace zelk::caps::tcp {
namespace {

// Serves one stream. `ctx` ends when the stream finishes (the page reset
// it, or the link went down), which abandons a connect in progress.
loop::Task<void> serve(std::shared_ptr<const policy::Dialer> dialer, LogFunc log, Options opts, base::Context ctx,
                       std::shared_ptr<link::Stream> stream) {
  auto address = DialAddress(stream->OpenPayload());
  if (!address.ok()) {
    (void)stream->Reset("EPROTO: " + address.error().Text());
    co_return;
  }

  // The deadline is read on opts.clock, so a manual clock in tests decides when the connect limit
  // passes.
  auto deadline = loop::Now(opts.clock) + std::chrono::duration_cast<loop::Clock::duration>(opts.connectTimeout);
  auto limited = loop::WithDeadline(ctx, deadline, opts.clock);
  const base::Context& dialCtx = limited.first;
  auto conn = co_await dialer->AsyncDial(dialCtx, "tcp", *address);
  // A done dialCtx counts as a time-out only with deadline-exceeded, not when the stream ended. A
  // dial that returned by itself still counts once the clock is past the deadline, so a lookup
  // failing on its own after 30 s reports "ETIMEDOUT".
  bool timedOut =
      dialCtx.Done() ? base::Is(dialCtx.Err(), base::ErrDeadlineExceeded) : loop::Now(opts.clock) >= deadline;
  // Cancelled only after timedOut is read: cancelling first would make dialCtx done with a
  // non-deadline error and hide a real time-out.
  limited.second.Cancel();

  if (!conn.ok()) {
    const base::Error& err = conn.error();
    std::string code = timedOut ? "ETIMEDOUT" : std::string(Errno(err));
    log(fmt::format("tcp {}: {}: {}", *address, code, err.Text()));
    // Does nothing when the stream has already finished.
    (void)stream->Reset(code + ": " + err.Text());
    co_return;
  }
  // A non-empty error means the stream could not be accepted, so the connection is closed at once;
  // the error_code overload keeps close from throwing.
  if (stream->Accept(EncodeOpened(conn->local, conn->remote))) {
    boost::system::error_code ec;
    conn->socket.close(ec);
    co_return;
  }
  // Pipe's linger runs on the same clock as the connect limit.
  PipeOptions pipeOpts{.linger = opts.linger, .clock = opts.clock};
  auto pipe = Pipe(stream, std::move(*conn), std::move(pipeOpts));
  co_await std::move(pipe);
}

}  // namespace

void Register(node::Node& node) {
  node.Handle("net", "tcp",
              HandlerWithOptions(node.Dialer(), node.config().Logf, Options{.clock = node.config().Clock}));
}

link::Handler Handler(policy::Dialer dialer, LogFunc log) {
  return HandlerWithOptions(std::move(dialer), std::move(log), {});
}

link::Handler HandlerWithOptions(policy::Dialer dialer, LogFunc log, Options opts) {
  // A missing log becomes a no-op so serve can always call it.
  if (!log) log = [](const std::string&) {};
  // One dialer is shared by the closures of all streams instead of being copied for each.
  auto d = std::make_shared<const policy::Dialer>(std::move(dialer));
  // The connection's socket comes from the link's share of descriptors.
  return link::HoldingDescriptors(
      [d, log = std::move(log), opts](base::Context ctx, std::shared_ptr<link::Stream> stream) {
        return serve(d, log, opts, std::move(ctx), std::move(stream));
      });
}

}  // namespace zelk::caps::tcp
