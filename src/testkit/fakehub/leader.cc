/*
 * Relays bootstraps between a FakeHub and a Page on a jthread started in the constructor and
 * stopped in the destructor. Each pass records and drains new "attach" reports: it starts the page
 * link and sends it a hello whose nonce is the bootstrap id. It then forwards at most one message
 * from the page's "zelkSignal" binding to the hub, as an offer or a candidate. Finally it drains
 * the hub's "answer" and "candidate" reports into the page through zelkDeliver. Failures are kept
 * as text in problems_ rather than ending the relay.
 */
#include "testkit/fakehub/leader.h"

#include <boost/json.hpp>

namespace zelk::testkit {

namespace bj = boost::json;
using namespace std::chrono_literals;

Leader::Leader(FakeHub& hub, Page& page, std::string name)
    : hub_(hub), page_(page), name_(std::move(name)), relay_([this](std::stop_token stop) { relay(stop); }) {}

Leader::~Leader() {
  // The loop checks the token only between passes, so the join waits for any pass in progress,
  // including its hub and page calls.
  relay_.request_stop();
  if (relay_.joinable()) relay_.join();
}

std::vector<std::string> Leader::Bootstraps() {
  std::lock_guard lock(mu_);
  return bootstraps_;
}

std::vector<std::string> Leader::Problems() {
  std::lock_guard lock(mu_);
  return problems_;
}

void Leader::problem(std::string text) {
  std::lock_guard lock(mu_);
  problems_.push_back(std::move(text));
}

void Leader::relay(std::stop_token stop) {
  auto deliver = [&](const bj::object& m) {
    if (auto r = page_.Call("zelkDeliver", {bj::serialize(m)}); !r.ok())
      problem("deliver to page: " + r.error().Text());
  };
  while (!stop.stop_requested()) {
    // A new bootstrap: a fresh page link offers into it.
    while (auto attach = hub_.Next("attach", 0ms)) {
      std::string id(attach->at("bootstrapId").as_string());
      {
        std::lock_guard lock(mu_);
        bootstraps_.push_back(id);
      }
      if (auto r = page_.Call("start", {name_}); !r.ok()) problem("start the page link: " + r.error().Text());
      deliver({{"t", "hello"}, {"nonce", id}});
    }
    // The page's offer and candidates, to the hub.
    if (auto s = page_.Binding("zelkSignal")->Pop(10ms)) {
      boost::system::error_code ec;
      bj::value v = bj::parse(*s, ec);
      if (ec || !v.is_object()) {
        problem("the page sent " + *s);
        // A malformed page message skips this pass's hub drains; the next pass picks them up.
        continue;
      }
      const auto& m = v.as_object();
      // A missing nonce or "t" becomes empty. A message whose "t" is neither offer nor candidate
      // is ignored without recording a problem.
      std::string nonce = m.contains("nonce") ? std::string(m.at("nonce").as_string()) : "";
      std::string t = m.contains("t") ? std::string(m.at("t").as_string()) : "";
      base::Error err;
      if (t == "offer") {
        err = hub_.Offer(nonce, m.at("sdp").as_string());
      } else if (t == "candidate" && m.contains("candidate") && m.at("candidate").is_object()) {
        err = hub_.Candidate(nonce, m.at("candidate").as_object());
      }
      if (err) problem("to the hub: " + err.Text());
    }
    // The device's answer and candidates, to the page.
    while (auto a = hub_.Next("answer", 0ms)) {
      deliver({{"t", "answer"}, {"nonce", a->at("bootstrapId")}, {"sdp", a->at("sdp")}});
    }
    while (auto c = hub_.Next("candidate", 0ms)) {
      deliver({{"t", "candidate"}, {"nonce", c->at("bootstrapId")}, {"candidate", c->at("candidate")}});
    }
  }
}

}  // namespace zelk::testkit
