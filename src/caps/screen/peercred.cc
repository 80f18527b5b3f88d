/*
 * Verifies and watches lane peers using the credentials Linux records for a connected local
 * socket. check reads the peer's uid, gid and pid with SO_PEERCRED, builds a CredentialToken from
 * them and compares it with the expected token. Verify and VerifyWithProof both rest on that
 * comparison. Monitor confirms the socket's pid, opens a pidfd for it and spawns a coroutine that
 * calls onGone when that process ends.
 */
#include "caps/screen/peercred.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop/loop.h"

namespace zelk::caps::screen {

namespace {

bool peerCredentials(int fd, ucred& out) {
  socklen_t len = sizeof out;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &out, &len) == 0 && len == sizeof out;
}

std::pair<ProofChecks, base::Error> check(int fd, const Peer& peer) {
  ucred c{};
  if (!peerCredentials(fd, c)) return {ProofChecks{}, ErrAccess};
  ProofChecks p;
  // The full comparison covers every token word, the group id included; the pid and uid checks
  // only add detail to the proof.
  p.TokenMatched = CredentialToken(c.uid, c.gid, c.pid) == peer;
  p.PIDAgreed = static_cast<uint32_t>(c.pid) == peer.Token[2];
  p.UIDAgreed = static_cast<uint32_t>(c.uid) == peer.Token[0];
  // The peer must also run as this user.
  const bool ok = *p.TokenMatched && c.uid == ::getuid();
  return {p, ok ? base::Error() : ErrAccess};
}

}  // namespace

Peer CredentialToken(uid_t uid, gid_t gid, pid_t pid) {
  Peer p;
  p.Token[0] = static_cast<uint32_t>(uid);
  p.Token[1] = static_cast<uint32_t>(gid);
  p.Token[2] = static_cast<uint32_t>(pid);
  return p;
}

Hooks PeerCredentialHooks(int bootstrapFD) {
  Hooks h;
  auto taken = std::make_shared<std::atomic<bool>>(false);
  h.BootstrapFile = [bootstrapFD, taken]() -> base::Result<int> {
    // exchange returns the old flag, so only the first call across all copies of the hook gets the
    // descriptor; every later call is refused.
    if (taken->exchange(true)) return ErrAccess;
    return bootstrapFD;
  };
  h.Verify = [](int fd, const Peer& peer) { return check(fd, peer).second; };
  h.VerifyWithProof = [](int fd, const Peer& peer) { return check(fd, peer); };
  h.ReadGate = [](int) { return base::Error(); };
  h.Monitor = [](int fd, const Peer& peer, std::function<void()> onGone, std::stop_token stop) -> base::Error {
    ucred c{};
    // Re-reading the credentials ties the watched process to the socket: the pid must still equal
    // the token's third word.
    if (!peerCredentials(fd, c) || static_cast<uint32_t>(c.pid) != peer.Token[2]) return ErrAccess;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    if (pidfd < 0) return ErrAccess;
    auto d = std::make_shared<boost::asio::posix::stream_descriptor>(loop::NewStrand(), pidfd);
    // A pidfd turns readable when its process ends.
    loop::Spawn([](std::shared_ptr<boost::asio::posix::stream_descriptor> d, std::function<void()> onGone,
                   std::stop_token stop) -> loop::Task<void> {
      // The cancel is posted to the descriptor's strand, so it runs on the executor that owns the
      // wait rather than on the thread that asked to stop.
      std::stop_callback cancel(stop, [d] {
        boost::asio::post(d->get_executor(), [d] {
          boost::system::error_code ignored;
          d->cancel(ignored);
        });
      });
      auto [ec] = co_await d->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      // A cancelled wait ends with an error, and a stop arriving as the process exits is checked
      // again, so onGone runs only for a real exit.
      if (!ec && !stop.stop_requested()) onGone();
      boost::system::error_code ignored;
      d->close(ignored);
    }(d, std::move(onGone), stop));
    return base::Error();
  };
  return h;
}

}  // namespace zelk::caps::screen
