// A page's side of `cdp` streams for the relay's tests: an in-memory link
// pair whose node serves "cdp" with ServeRelay, and framed reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/signal.h"
#include "caps/cdp/relay.h"
#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "loop/clock.h"
#include "testkit/log_lines.h"

namespace zelk::caps::cdp::testing {

using namespace std::chrono_literals;

inline std::string Frame(std::string_view msg) {
  std::string f(4, '\0');
  auto n = static_cast<uint32_t>(msg.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + std::string(msg);
}

inline base::Error WriteAll(link::Stream& s, std::string_view bytes) {
  auto r = s.Write(bytes);
  return r.err;
}

// Reads exactly n bytes; the error that stopped it early.
inline base::Result<std::string> ReadExactly(link::Stream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    got += r.n;
    if (r.err && got < n) return r.err;
  }
  return out;
}

// The next frame the relay wrote to the page.
inline base::Result<std::string> ReadFrame(link::Stream& s) {
  auto head = ReadExactly(s, 4);
  if (!head.ok()) return head.error();
  auto* h = reinterpret_cast<const uint8_t*>(head->data());
  std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
  return ReadExactly(s, n);
}

// The reset reason in an error, or a text that says what it was instead.
inline std::string ResetReason(const base::Error& err) {
  const auto* r = base::As<link::ResetError>(err);
  return r != nullptr ? r->Reason() : "<not a reset: " + err.Text() + ">";
}

// A node whose "cdp" streams are served by a relay to `endpoint`.
class RelayPair {
 public:
  struct Config {
    browser::Endpoint endpoint;
    std::vector<std::string> protectedOrigins;
    std::shared_ptr<link::AllocationBudget> budget;  // null: the default
    bool live = true;                                // what track answers
    // The node's clock, which its relays read the time on; null: the steady
    // clock.
    std::shared_ptr<loop::Clock> clock;
  };

  explicit RelayPair(Config c) {
    link::Options node, page;
    node.Hello.Caps = {"cdp"};
    node.AllocationBudget = c.budget;
    node.Clock = c.clock;
    auto served = served_;
    auto relays = relays_;
    auto origins = protect::New(c.protectedOrigins);
    EXPECT_TRUE(origins.ok());
    RelaySetup setup;
    setup.id = "b1";
    setup.endpoint = c.endpoint;
    setup.origins = origins.ok() ? *origins : protect::MustNew({});
    setup.logf = logs.Func();
    bool live = c.live;
    setup.track = [relays, live](const std::shared_ptr<Relay>& r) {
      relays->Add(r);
      return live;
    };
    setup.untrack = [](const std::shared_ptr<Relay>&) {};
    node.Handlers["cdp"] = [setup, served](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      co_await ServeRelay(setup, ctx, std::move(s));
      served->Close();
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    EXPECT_TRUE(p.ok()) << p.error();
    if (p.ok()) pair = std::move(*p);
  }

  base::Result<std::shared_ptr<link::Stream>> Open(std::string_view payload = R"({"kind":"cdp","browser":"b1"})") {
    auto s = pair.page->Open(base::Context::Background(), payload);
    if (s.ok()) (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    return s;
  }
  // Whether the handler returned.
  bool Served(std::chrono::milliseconds d = 20s) {
    return base::WaitAny({served_->Token()}, std::chrono::steady_clock::now() + d) == 0;
  }
  std::shared_ptr<Relay> LastRelay() { return relays_->Last(); }

  testkit::LogLines logs;
  link::testing::LinkPair pair;

 private:
  struct Relays {
    std::mutex mu;
    std::shared_ptr<Relay> last;
    void Add(std::shared_ptr<Relay> r) {
      std::lock_guard l(mu);
      last = std::move(r);
    }
    std::shared_ptr<Relay> Last() {
      std::lock_guard l(mu);
      return last;
    }
  };
  std::shared_ptr<base::Signal> served_ = std::make_shared<base::Signal>();
  std::shared_ptr<Relays> relays_ = std::make_shared<Relays>();
};

}  // namespace zelk::caps::cdp::testing
