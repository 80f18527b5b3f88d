#include "caps/ssh/ssh.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "caps/tcp/pipe.h"
#include "link/conn.h"
#include "link/descriptors.h"
#include "node/node.h"

namespace zelk::caps::ssh {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The loop's end of the socket pair, as a connection the stream is piped
// to.
class PairEnd : public tcp::Connection {
 public:
  explicit PairEnd(Socket s) : s_(std::move(s)) {}
  loop::Task<base::Error> WaitReadable() override {
    auto [ec] = co_await s_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::FromErrno(ec.value(), "wait ssh socket");
    co_return base::Error{};
  }
  loop::Task<link::IOResult> Read(std::span<uint8_t> buffer) override {
    auto [ec, n] =
        co_await s_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return link::IOResult{n, base::ErrEOF};
    if (ec) co_return link::IOResult{n, base::FromErrno(ec.value(), "read ssh socket")};
    co_return link::IOResult{n, {}};
  }
  loop::Task<base::Error> Write(std::span<const uint8_t> data) override {
    auto [ec, n] =
        co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::FromErrno(ec.value(), "write ssh socket");
    co_return base::Error{};
  }
  bool CanCloseWrite() const override { return true; }
  base::Error CloseWrite() override {
    boost::system::error_code ec;
    s_.shutdown(Socket::shutdown_send, ec);
    return {};
  }
  base::Error Close() override {
    boost::system::error_code ec;
    s_.close(ec);
    return {};
  }

 private:
  Socket s_;
};

loop::Task<void> serve(std::shared_ptr<sshd::Server> srv, LogFunc log, std::shared_ptr<link::Stream> stream) {
  if (srv->closed()) {
    // Taken and closed at once, as a connection to a server that is going
    // away would be.
    if (stream->Accept()) co_return;
    log(fmt::format("ssh stream {}: sshd: server closed", stream->ID()));
    (void)stream->Conn()->Close();
    co_return;
  }
  if (!srv->TryAdmit()) {
    log(fmt::format("ssh stream {}: sshd: too many SSH sessions", stream->ID()));
    (void)stream->Reset("EBUSY: sshd: too many SSH sessions");
    co_return;
  }
  // The slot is given back by whoever ends up owning the connection.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    int e = errno;
    srv->Leave();
    (void)stream->Reset(fmt::format("EMFILE: sshd: socket pair: {}", std::strerror(e)));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  Socket mine(ex);
  boost::system::error_code ec;
  mine.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    srv->Leave();
    (void)stream->Reset("ECONNRESET: sshd: socket pair");
    co_return;
  }
  if (stream->Accept()) {
    ::close(fds[1]);
    srv->Leave();
    co_return;
  }
  // The worker owns the other end and the slot from here; the admission
  // above keeps the pool's queue within its limit.
  int theirs = fds[1];
  uint32_t id = stream->ID();
  // What the connection's channels may hold comes from the link's shared
  // budget.
  sshd::ReserveFunc reserve = [stream](int64_t n) -> std::shared_ptr<void> {
    auto r = stream->ReserveAllocation(n, false);
    if (!r) return nullptr;
    return std::shared_ptr<void>(r.get(), [r](void*) { r->Release(); });
  };
  // Its forwards and processes take descriptors from the link's share.
  auto descriptors = link::DescriptorsOf(*stream);
  if (!srv->pool().TryPost(
          [srv, theirs, log, id, ex, reserve = std::move(reserve), descriptors = std::move(descriptors)]() mutable {
            if (auto err = srv->ServeFd(theirs, std::move(reserve), std::move(descriptors))) {
              log(fmt::format("ssh stream {}: {}", id, err.Text()));
            }
            srv->Leave();
            // The last reference may be this one, and a server cannot be
            // destroyed on a worker of its own pool: hand it to the loop.
            asio::post(ex, [s = std::move(srv)] {});
          })) {
    ::close(theirs);
    srv->Leave();
    (void)stream->Reset("EBUSY: sshd: too many SSH sessions");
    co_return;
  }
  co_await tcp::Pipe(stream, std::make_unique<PairEnd>(std::move(mine)));
}

}  // namespace

link::Handler Handler(std::shared_ptr<sshd::Server> server, LogFunc log) {
  if (!log) log = [](const std::string&) {};
  // The session's socket pair comes from the link's share of descriptors.
  return link::HoldingDescriptors(
      [server, log](base::Context, std::shared_ptr<link::Stream> stream) {
        return serve(server, log, std::move(stream));
      },
      2);
}

void Register(node::Node& node, std::shared_ptr<sshd::Server> server) {
  node.SetSSHHostKey(server->config().hostKey.authorized);
  node.Handle("ssh", "ssh", Handler(server, node.config().Logf));
}

}  // namespace zelk::caps::ssh
