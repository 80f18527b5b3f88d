/*
 * Builds two real peer connections over a loopback-only API, wraps each in a link, swaps offer and
 * answer in process with candidates trickled by callback, then waits for both HELLOs.
 * RTCTransport, kept in the pair, closes both connections, releases them, and drops the API last.
 */
#include "link/testing/rtc_link_pair.h"

#include <thread>

#include "link/webrtc/rtc_transport.h"
#include "rtc/api.h"
#include "rtc/peer_connection.h"

namespace zelk::link::testing {

namespace {

struct RTCTransport {
  std::shared_ptr<rtc::API> api;
  std::shared_ptr<rtc::PeerConnection> nodePC, pagePC;
  ~RTCTransport() {
    if (nodePC) nodePC->Close();
    if (pagePC) pagePC->Close();
    nodePC.reset();
    pagePC.reset();
    api.reset();  // runs what is left of the callbacks, then joins
  }
};

// Hands each local candidate of `from` to `to`, as signaling would: after
// the description it belongs to.
void trickle(const std::shared_ptr<rtc::PeerConnection>& from, const std::shared_ptr<rtc::PeerConnection>& to) {
  std::weak_ptr<rtc::PeerConnection> weak = to;
  from->OnIceCandidate([weak](std::optional<rtc::IceCandidateInit> c) {
    auto to = weak.lock();
    if (!to) return;
    // Candidates can arrive before the other side has a remote description; the callback blocks up
    // to 500 × 10 ms, 5 seconds, then adds the candidate either way, an absent one as a default
    // IceCandidateInit.
    for (int i = 0; i < 500 && !to->remoteDescription(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)to->AddIceCandidate(c ? *c : rtc::IceCandidateInit{});
  });
}

}  // namespace

base::Result<LinkPair> NewRTCLinkPair(Options node, Options page, std::chrono::milliseconds timeout) {
  auto t = std::make_shared<RTCTransport>();
  rtc::Settings settings;
  // Loopback only, so the two connections reach each other within this process.
  settings.loopbackOnly = true;
  t->api = rtc::NewAPI(settings);
  rtc::Configuration nodeConfig, pageConfig;
  auto npc = rtc::PeerConnection::New(*t->api, nodeConfig);
  if (!npc.ok()) return base::Wrap(npc.error(), "link pair: node peer connection");
  t->nodePC = *npc;
  auto ppc = rtc::PeerConnection::New(*t->api, pageConfig);
  if (!ppc.ok()) return base::Wrap(ppc.error(), "link pair: page peer connection");
  t->pagePC = *ppc;

  LinkPair pair;
  pair.transport = t;
  auto p = Link::New(WrapPeerConnection(t->pagePC), "page", std::move(page));
  // An early return drops the pair, whose destructor closes any link made, then the transport.
  if (!p.ok()) return p.error();
  pair.page = *p;
  auto n = Link::New(WrapPeerConnection(t->nodePC), "node", std::move(node));
  if (!n.ok()) return n.error();
  pair.node = *n;

  trickle(t->pagePC, t->nodePC);
  trickle(t->nodePC, t->pagePC);
  auto offer = t->pagePC->CreateOffer();
  if (!offer.ok()) return base::Wrap(offer.error(), "link pair: offer");
  // The node takes the offer as remote before the page sets it as local, and the page gets the
  // answer last.
  if (auto err = t->nodePC->SetRemoteDescription(*offer)) return base::Wrap(err, "link pair: offer");
  auto answer = t->nodePC->CreateAnswer();
  if (!answer.ok()) return base::Wrap(answer.error(), "link pair: answer");
  if (auto err = t->nodePC->SetLocalDescription(*answer)) return base::Wrap(err, "link pair: answer");
  if (auto err = t->pagePC->SetLocalDescription(*offer)) return base::Wrap(err, "link pair: offer");
  if (auto err = t->pagePC->SetRemoteDescription(*answer)) return base::Wrap(err, "link pair: answer");
  return WaitReady(std::move(pair), timeout);
}

}  // namespace zelk::link::testing
