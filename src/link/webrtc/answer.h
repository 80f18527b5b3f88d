// Turning a signaled offer into a live link: the WebRTC settings every peer
// connection of the program uses, the answer in its fixed order, and the
// ordered outbox that sends the answer and every local candidate back.
//
// Thread-safety: Answer, AddCandidate and Close are loop tasks; none waits
// for the WebRTC stack's network thread. NewAPI and SetLoopbackOnly may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/redact.h"
#include "base/result.h"
#include "link/link.h"
#include "loop/task.h"
#include "rtc/certificate.h"
#include "sigmsg/message.h"

namespace zelk::rtc {
class API;
}

namespace zelk::link {

// The signaling transport's send operation, a loop task.
using SendFunc = std::function<loop::Task<base::Error>(base::Context, sigmsg::Message)>;

// The WebRTC engine with the program's settings: ICE disconnected after 5 s
// and failed after 15 s, keep-alive every 2 s, remote ".local" candidates
// resolved and own host candidates shown as they are, a 4 MiB SCTP receive
// buffer, loopback candidates when `includeLoopback`, the stack's log
// lines passed to `log`, and the secrets `redact` knows hidden in the
// outside text its errors quote (rtc::Settings::redact).
std::unique_ptr<rtc::API> NewAPI(std::function<void(const std::string&)> log, bool includeLoopback,
                                 base::Redaction redact = {});

// From now on NewAPI keeps every packet on this machine: candidates on
// 127.0.0.1 only and no multicast DNS query. Only programs and tests that
// must not reach the network call it; the product never does.
void SetLoopbackOnly(bool on);

// Answers `offer` with a new node-role link whose answer and local
// candidates leave through `send`, strictly in order, the answer first and
// the end-of-candidates message last. The outbox is a loop task that ends at
// the first empty queue after the link or `ctx` has ended; `send` must stay
// usable until then. Description errors read
// "link: offer: ..." or "link: answer: ..." and leave no running link.
// The peer connection presents `certificates` (new ones when empty).
//
// A loop task that never waits for the WebRTC network thread: the stack's
// steps run there (see network_call.h) and each is waited for until `ctx`
// ends or kNetworkCallTimeout passes; a link given up on that way is closed.
// `api` must outlive the task.
loop::Task<base::Result<std::shared_ptr<Link>>> Answer(base::Context ctx, rtc::API& api, SendFunc send,
                                                       sigmsg::Message offer, Options options,
                                                       std::vector<rtc::Certificate> certificates = {});

// Adds the page's candidate to the link's peer connection, on the network
// thread, waiting as Answer does. A missing candidate or one with empty text
// is ignored.
loop::Task<base::Error> AddCandidate(base::Context ctx, std::shared_ptr<Link> l,
                                     std::optional<sigmsg::Candidate> candidate);

// Closes `l` (Link::Close, which only starts the peer connection's close)
// and waits, as Answer does, until the connection has closed on the network
// thread: its channels are closed and its state is "closed". A link over
// another transport is closed and nothing more.
loop::Task<base::Error> Close(base::Context ctx, std::shared_ptr<Link> l);

}  // namespace zelk::link
