#include "caps/tcp/pipe.h"

#include <stop_token>
#include <string>
#include <thread>
#include <memory>
#include <utility>
#include <vector>

#include "link/reset_error.h"
#include "base/signal.h"

namespace zelk::caps::tcp {
namespace {

// One read's worth of the network-to-page direction.
constexpr size_t kReadBuffer = 64 * 1024;

class socketConnection final : public Connection {
 public:
  explicit socketConnection(policy::Conn conn) : conn_(std::move(conn)) {}

  link::IOResult Read(const base::Context& ctx, std::span<uint8_t> buffer) override {
    auto n = conn_.Read(ctx, std::as_writable_bytes(buffer));
    if (!n.ok()) return {0, n.error()};
    return {*n, {}};
  }
  base::Error Write(std::span<const uint8_t> data) override {
    auto n = conn_.Write(std::as_bytes(data));
    return n.ok() ? base::Error() : n.error();
  }
  base::Error WaitReadable(const base::Context& ctx) override { return conn_.WaitReadable(ctx); }
  bool CanCloseWrite() const override { return conn_.network().starts_with("tcp"); }
  base::Error CloseWrite() override { return conn_.CloseWrite(); }
  base::Error Close() override { return conn_.Close(); }

 private:
  policy::Conn conn_;
};

std::string resetReason(const base::Error& err) { return "ECONNRESET: " + err.Text(); }

}  // namespace

base::Error Connection::CloseWrite() { return base::Error::New("close write: not supported"); }

base::Error Connection::WaitReadable(const base::Context&) { return {}; }

std::unique_ptr<Connection> WrapConn(policy::Conn conn) {
  return std::make_unique<socketConnection>(std::move(conn));
}

void Pipe(const std::shared_ptr<link::Stream>& stream, policy::Conn conn) {
  Pipe(stream, WrapConn(std::move(conn)));
}

void Pipe(const std::shared_ptr<link::Stream>& stream, std::unique_ptr<Connection> conn) {
  // Done once the stream finishes. While the network-to-page direction
  // reads, the stream can only finish by a reset (our END is not sent
  // yet), so a read that this ends need not wait for the server.
  auto [finished, finish] = base::WithCancel(base::Context::Background());
  // Runs on the thread that finishes the stream, under its lock: it must
  // not touch the stream.
  std::stop_callback onFinish(stream->Done().Token(), [&finish = finish] { finish.Cancel(); });

  base::Signal upDone;
  std::jthread up([&] {
    auto copied = stream->WriteTo([&](std::span<const uint8_t> chunk) { return conn->Write(chunk); });
    if (!copied.err) {
      // The page sent END: pass the half-close on; a connection that
      // cannot half-close stays open for the answer.
      if (conn->CanCloseWrite()) (void)conn->CloseWrite();
    } else {
      // The reset goes first: once the connection is closed, the other
      // direction's read fails too, and the page should hear the cause.
      if (base::As<link::ResetError>(copied.err) == nullptr) (void)stream->Reset(resetReason(copied.err));
      (void)conn->Close();
    }
    upDone.Close();
  });

  for (;;) {
    // The read buffer exists only while there is something to read, so an
    // idle stream holds none: a thousand idle streams would otherwise pin
    // 64 MiB.
    link::IOResult got;
    if (auto err = conn->WaitReadable(finished)) {
      got.err = err;
    } else {
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBuffer]);
      got = conn->Read(finished, std::span<uint8_t>(buffer.get(), kReadBuffer));
      if (got.n > 0 && stream->Write(std::span<const uint8_t>(buffer.get(), got.n)).err) {
        (void)conn->Close();
        break;
      }
    }
    if (base::Is(got.err, base::ErrEOF)) {
      (void)stream->CloseWrite();
      break;
    }
    if (got.err) {
      // Does nothing when the stream has already finished.
      (void)stream->Reset(resetReason(got.err));
      break;
    }
  }

  base::WaitAny({upDone.Token(), stream->Done().Token()});
  if (!upDone.Closed()) {
    if (stream->Err()) {
      // Reset: the page wants nothing more delivered, and a write blocked
      // on a server that does not read must fail now.
      (void)conn->Close();
    } else {
      // Both ENDs have passed, but the stream may still hold the page's
      // last bytes for the connection: let them through first.
      upDone.Wait();
    }
  }
  (void)conn->Close();
  up.join();
  conn.reset();
}

}  // namespace zelk::caps::tcp
