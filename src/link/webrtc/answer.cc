#include "link/webrtc/answer.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "link/webrtc/network_call.h"
#include "link/webrtc/rtc_transport.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "rtc/api.h"
#include "rtc/peer_connection.h"

namespace zelk::link {

namespace {

// Sends signaling messages strictly in the order they were pushed, on one
// loop task, so the transport sees the answer first and the candidates in
// gathering order. A failed send is logged and the next message goes on.
class Outbox {
 public:
  Outbox(base::Context ctx, std::stop_token linkDone, SendFunc send, std::function<void(const std::string&)> log)
      : ctx_(std::move(ctx)), linkDone_(std::move(linkDone)), send_(std::move(send)), log_(std::move(log)) {}

  // Safe from any thread, also the WebRTC stack's.
  void Push(sigmsg::Message m) {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(m));
    loop::WakeAll(waiters_);
  }

  // The task: messages already queued still leave after the link or the
  // context has ended; the task ends at the first empty queue after that.
  static loop::Task<void> Run(std::shared_ptr<Outbox> self) {
    for (;;) {
      std::optional<sigmsg::Message> m;
      auto w = std::make_shared<loop::Waker>();
      {
        base::MutexLock lock(self->mu_);
        if (!self->queue_.empty()) {
          m = std::move(self->queue_.front());
          self->queue_.pop_front();
        } else if (self->ended()) {
          co_return;
        } else {
          self->waiters_.push_back(w);
        }
      }
      if (m) {
        auto send = self->send_(self->ctx_, *m);
        if (auto err = co_await std::move(send)) {
          self->log_(fmt::format("link: signal {}: {}", m->t, err));
        }
        continue;
      }
      std::stop_callback onLinkDone(self->linkDone_, [w] { w->Wake(); });
      std::stop_callback onCtxDone(self->ctx_.StopToken(), [w] { w->Wake(); });
      if (co_await w->Wait() == loop::kCanceled) co_return;
    }
  }

 private:
  bool ended() const { return linkDone_.stop_requested() || ctx_.Done(); }

  base::Context ctx_;
  std::stop_token linkDone_;
  SendFunc send_;
  std::function<void(const std::string&)> log_;
  base::Mutex mu_;
  std::deque<sigmsg::Message> queue_ ZELK_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

rtc::Configuration ConfigurationFor(const sigmsg::Message& offer, std::vector<rtc::Certificate> certificates) {
  rtc::Configuration config;
  for (const sigmsg::ICEServer& s : offer.iceServers) {
    config.iceServers.push_back(rtc::IceServer{s.urls, s.username, s.credential});
  }
  config.certificates = std::move(certificates);
  return config;
}

}  // namespace

namespace {

std::atomic<bool> loopbackOnly{false};

}  // namespace

void SetLoopbackOnly(bool on) { loopbackOnly.store(on); }

std::unique_ptr<rtc::API> NewAPI(std::function<void(const std::string&)> log, bool includeLoopback,
                                 base::Redaction redact) {
  rtc::Settings settings;
  settings.log = std::move(log);
  settings.redact = std::move(redact);
  settings.includeLoopback = includeLoopback;
  settings.loopbackOnly = loopbackOnly.load();
  return std::make_unique<rtc::API>(std::move(settings));
}

namespace {

PostFunc PostThrough(rtc::API& api) {
  return [&api](std::function<void()> fn) { return api.Post(std::move(fn)); };
}

PostFunc PostThrough(std::shared_ptr<rtc::PeerConnection> pc) {
  return [pc = std::move(pc)](std::function<void()> fn) { return pc->Post(std::move(fn)); };
}

// The description steps of an answer, on the network thread.
base::Error Describe(rtc::PeerConnection& pc, const sigmsg::Message& offer, Outbox& outbox) {
  if (auto err = pc.SetRemoteDescription({rtc::SdpType::kOffer, offer.sdp})) return base::Wrap(err, "link: offer");
  auto answer = pc.CreateAnswer();
  if (!answer.ok()) return base::Wrap(answer.error(), "link: answer");
  // Queued before the local description starts gathering, so the answer
  // leaves ahead of every local candidate.
  outbox.Push(sigmsg::Message{.t = "answer", .nonce = offer.nonce, .sdp = answer->sdp});
  if (auto err = pc.SetLocalDescription(*answer)) return base::Wrap(err, "link: answer");
  return {};
}

}  // namespace

loop::Task<base::Result<std::shared_ptr<Link>>> Answer(base::Context ctx, rtc::API& api, SendFunc send,
                                                       sigmsg::Message offer, Options options,
                                                       std::vector<rtc::Certificate> certificates) {
  auto logf = options.Logf ? options.Logf : [](const std::string&) {};
  const std::shared_ptr<loop::Clock> clock = options.Clock;
  using PC = std::shared_ptr<rtc::PeerConnection>;
  std::function<base::Result<PC>()> make = [&api, config = ConfigurationFor(offer, std::move(certificates))] {
    return rtc::PeerConnection::New(api, config);
  };
  // A connection made after its task gave up is not left running.
  std::function<void(PC&)> abandon = [](PC& pc) { pc->Close(); };
  auto making =
      CallOnNetwork<PC>(PostThrough(api), ctx, "link: new peer connection", std::move(make), std::move(abandon), clock);
  auto pc = co_await std::move(making);
  if (!pc.ok()) co_return pc.error();
  PC rtcPC = *pc;

  auto made = Link::New(WrapPeerConnection(rtcPC), kRoleNode, std::move(options));
  if (!made.ok()) {
    (void)WrapPeerConnection(rtcPC)->Close();
    co_return made.error();
  }
  std::shared_ptr<Link> l = *made;

  auto outbox = std::make_shared<Outbox>(ctx, l->Done().Token(), std::move(send), logf);
  loop::Spawn(Outbox::Run(outbox), [logf](base::Error err) {
    if (err) logf(fmt::format("link: signal outbox: {}", err));
  });

  const std::string nonce = offer.nonce;
  rtcPC->OnIceCandidate([outbox, nonce](std::optional<rtc::IceCandidateInit> c) {
    sigmsg::Message m{.t = "candidate", .nonce = nonce};
    if (c) {
      m.candidate = sigmsg::Candidate{c->candidate, c->sdpMid, c->sdpMLineIndex, c->usernameFragment};
    }
    outbox->Push(std::move(m));
  });

  std::function<base::Error()> describe = [rtcPC, offer = std::move(offer), outbox] {
    return Describe(*rtcPC, offer, *outbox);
  };
  auto describing = CallOnNetwork(PostThrough(rtcPC), ctx, "link: answer", std::move(describe), clock);
  if (auto err = co_await std::move(describing)) {
    (void)l->Close();  // the setup error is the one to report
    co_return err;
  }
  co_return l;
}

loop::Task<base::Error> AddCandidate(base::Context ctx, std::shared_ptr<Link> l,
                                     std::optional<sigmsg::Candidate> candidate) {
  if (!candidate || candidate->candidate.empty()) co_return base::Error();
  auto pc = UnwrapPeerConnection(l->PeerConnection());
  if (!pc) co_return base::Error::New("link: candidate: no WebRTC connection");
  std::function<base::Error()> add = [pc, c = std::move(*candidate)] {
    return pc->AddIceCandidate(rtc::IceCandidateInit{c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment});
  };
  auto adding = CallOnNetwork(PostThrough(pc), std::move(ctx), "link: candidate", std::move(add), l->options().Clock);
  co_return co_await std::move(adding);
}

loop::Task<base::Error> Close(base::Context ctx, std::shared_ptr<Link> l) {
  (void)l->Close();  // the link's own close error says no more than the wait below
  auto pc = UnwrapPeerConnection(l->PeerConnection());
  if (!pc) co_return base::Error();
  // Queued behind the close Link::Close started; Close is idempotent.
  std::function<base::Error()> close = [pc] {
    pc->Close();
    return base::Error();
  };
  auto closing = CallOnNetwork(PostThrough(pc), std::move(ctx), "link: close", std::move(close), l->options().Clock);
  co_return co_await std::move(closing);
}

}  // namespace zelk::link
