// Turning a signaled offer into a live link: the WebRTC settings every peer
// connection of the program uses, the answer in its fixed order, and the
// ordered outbox that sends the answer and every local candidate back.
//
// Thread-safety: Answer and AddCandidate may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "link/link.h"
#include "loop/task.h"
#include "rtc/certificate.h"
#include "signal/message.h"

namespace zelk::rtc {
class API;
}

namespace zelk::link {

// The signaling transport's send operation, a loop task.
using SendFunc = std::function<loop::Task<base::Error>(base::Context, signal::Message)>;

// The WebRTC engine with the program's settings: ICE disconnected after 5 s
// and failed after 15 s, keep-alive every 2 s, remote ".local" candidates
// resolved and own host candidates shown as they are, a 4 MiB SCTP receive
// buffer, loopback candidates when `includeLoopback`, and the stack's log
// lines passed to `log`.
std::unique_ptr<rtc::API> NewAPI(std::function<void(const std::string&)> log, bool includeLoopback);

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
base::Result<std::shared_ptr<Link>> Answer(const base::Context& ctx, rtc::API& api, SendFunc send,
                                           const signal::Message& offer, Options options,
                                           std::vector<rtc::Certificate> certificates = {});

// Adds the page's candidate to the link's peer connection. A missing
// candidate or one with empty text is ignored.
base::Error AddCandidate(Link& l, const std::optional<signal::Candidate>& candidate);

}  // namespace zelk::link
