#include "caps/tcp/pipe.h"

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/signal.h"
#include "link/reset_error.h"
#include "loop/wait.h"
#include "policy/stream_socket.h"

namespace zelk::caps::tcp {
namespace {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;

// One read's worth of the network-to-page direction.
constexpr size_t kReadBuffer = 64 * 1024;

class socketConnection final : public Connection {
 public:
  explicit socketConnection(policy::StreamSocket s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.socket.non_blocking(true, ec);
  }

  loop::Task<base::Error> WaitReadable() override {
    if (!s_.socket.is_open()) co_return closed("read");
    auto [ec] = co_await s_.socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failed(ec, "read");
    co_return base::Error();
  }

  loop::Task<link::IOResult> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      if (!s_.socket.is_open()) co_return link::IOResult{0, closed("read")};
      boost::system::error_code ec;
      size_t n = s_.socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (!ec) co_return link::IOResult{n, {}};
      if (ec == asio::error::eof) co_return link::IOResult{0, base::ErrEOF};
      if (ec == asio::error::interrupted) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again)
        co_return link::IOResult{0, failed(ec, "read")};
      auto [w] = co_await s_.socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (w) co_return link::IOResult{0, failed(w, "read")};
    }
  }

  loop::Task<base::Error> Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      if (!s_.socket.is_open()) co_return closed("write");
      boost::system::error_code ec;
      size_t n = s_.socket.write_some(asio::buffer(data.data(), data.size()), ec);
      if (!ec) {
        data = data.subspan(n);
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return failed(ec, "write");
      auto [w] = co_await s_.socket.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (w) co_return failed(w, "write");
    }
    co_return base::Error();
  }

  bool CanCloseWrite() const override { return s_.network.starts_with("tcp"); }

  base::Error CloseWrite() override {
    if (!s_.socket.is_open()) return closed("close");
    boost::system::error_code ec;
    s_.socket.shutdown(Socket::shutdown_send, ec);
    return ec ? failed(ec, "close") : base::Error();
  }

  base::Error Close() override {
    if (!s_.socket.is_open()) return closed("close");
    // Pending waits end with operation_aborted.
    boost::system::error_code ec;
    s_.socket.close(ec);
    return {};
  }

 private:
  std::string subject(const char* op) const {
    return std::string(op) + " " + s_.network + " " + s_.local.String() + "->" + s_.remote.String();
  }
  base::Error closed(const char* op) const { return base::Wrap(base::ErrNetClosed, subject(op)); }
  base::Error failed(const boost::system::error_code& ec, const char* op) const {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return closed(op);
    if (ec.category() == boost::system::system_category()) return base::FromErrno(ec.value(), subject(op));
    return base::Errorf("{}: {}", subject(op), ec.message());
  }

  policy::StreamSocket s_;
};

std::string resetReason(const base::Error& err) { return "ECONNRESET: " + err.Text(); }

// What both directions share; touched only on the Pipe's strand.
struct pipeState {
  pipeState(std::shared_ptr<link::Stream> s, std::unique_ptr<Connection> c)
      : stream(std::move(s)), conn(std::move(c)) {}

  void close() {
    if (closed) return;
    closed = true;
    (void)conn->Close();
  }

  const std::shared_ptr<link::Stream> stream;
  const std::unique_ptr<Connection> conn;
  bool closed = false;
};

// Page to network, until the page's END, a reset or a failed write.
loop::Task<void> pageToNetwork(std::shared_ptr<pipeState> st) {
  link::Stream& stream = *st->stream;
  base::Error err;
  for (;;) {
    auto chunk = co_await stream.AsyncTake();
    if (!chunk.ok()) {
      err = chunk.error();
      break;
    }
    auto bytes = chunk->Bytes();
    if (bytes.empty()) break;  // the page's END
    err = co_await st->conn->Write(bytes);
    stream.Consumed(bytes.size());
    if (err) break;
  }
  if (!err) {
    // Pass the half-close on; a connection that cannot half-close stays
    // open for the answer.
    if (st->conn->CanCloseWrite()) (void)st->conn->CloseWrite();
    co_return;
  }
  // The reset goes first: once the connection is closed the other
  // direction's read fails too, and the page should hear this cause.
  if (base::As<link::ResetError>(err) == nullptr) (void)stream.Reset(resetReason(err));
  st->close();
}

}  // namespace

loop::Task<base::Error> Connection::WaitReadable() { co_return base::Error(); }

base::Error Connection::CloseWrite() { return base::Error::New("close write: not supported"); }

std::unique_ptr<Connection> WrapSocket(policy::StreamSocket socket) {
  return std::make_unique<socketConnection>(std::move(socket));
}

loop::Task<void> Pipe(std::shared_ptr<link::Stream> stream, policy::StreamSocket socket, PipeOptions opts) {
  auto conn = WrapSocket(std::move(socket));
  co_await Pipe(std::move(stream), std::move(conn), opts);
}

loop::Task<void> Pipe(std::shared_ptr<link::Stream> stream, std::unique_ptr<Connection> conn, PipeOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<pipeState>(stream, std::move(conn));

  // A reset, from either side, ends both directions at once. The callback
  // runs on the thread that finishes the stream, so the close is handed to
  // this strand, which owns the connection; it finds nothing to do once
  // Pipe has returned.
  std::weak_ptr<pipeState> weak = st;
  std::stop_callback onFinish(stream->Done().Token(), [weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock(); s && s->stream->Err()) s->close();
    });
  });

  // Closed once the page-to-network task has ended and let go of the state.
  // A task that failed (it only could for want of memory) still ends the
  // stream, so that the page is not left waiting.
  auto upDone = std::make_shared<base::Signal>();
  asio::co_spawn(ex, pageToNetwork(st), [upDone, stream](std::exception_ptr e) {
    if (e) (void)stream->Reset("ECONNRESET: tcp pipe failed");
    upDone->Close();
  });

  for (;;) {
    link::IOResult got;
    if (auto err = co_await st->conn->WaitReadable()) {
      got.err = err;
    } else {
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBuffer]);
      got = co_await st->conn->Read(std::span<uint8_t>(buffer.get(), kReadBuffer));
      if (got.n > 0 && (co_await stream->AsyncWrite(std::span<const uint8_t>(buffer.get(), got.n))).err) {
        st->close();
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

  std::vector<std::stop_token> ended{upDone->Token(), stream->Done().Token()};
  if (co_await loop::WaitAny(std::move(ended)) == 1 && !upDone->Closed()) {
    std::vector<std::stop_token> up{upDone->Token()};
    if (stream->Err()) {
      st->close();
    } else if (co_await loop::WaitAny(std::move(up), loop::Now(opts.clock) + opts.linger, opts.clock) != 0) {
      // Both ENDs have passed but the page's last bytes have not all been
      // taken within the linger: the server stopped reading.
      st->close();
    }
  }
  st->close();
  std::vector<std::stop_token> up{upDone->Token()};
  co_await loop::WaitAny(std::move(up));
}

}  // namespace zelk::caps::tcp
