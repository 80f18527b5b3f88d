/*
 * Adapts a shared devtools::Client to the DevTools interface. Each operation forwards to the
 * client, or to a devtools::Session built for that call from the client and the given session id,
 * and copies the client's result types into TargetInfo, DevToolsEvent or a plain error.
 * Subscriptions wrap the client's subscription so that every Wait is one Events call under a
 * context that the stop tokens or the deadline cancel. DevToolsOf is the file's only entry point.
 */
#include "signal/devtools_client.h"

#include <utility>

namespace zelk::signal {

namespace {

// A devtools::Subscription whose waits end on stop tokens and deadlines: each wait
// is one Events call under a context made from them, which takes no event
// when it ends first.
class ClientSubscription final : public Subscription {
 public:
  explicit ClientSubscription(devtools::Subscription sub) : sub_(std::move(sub)) {}
  // Closing here means that dropping the last shared_ptr to the subscription also stops the
  // client's delivery to it.
  ~ClientSubscription() override { sub_.Close(); }

  loop::Task<Next> Wait(std::stop_token a, std::stop_token b, std::optional<loop::TimePoint> deadline,
                        std::shared_ptr<loop::Clock> clock) override {
    // With a deadline, the context ends when `deadline` passes on `clock`; without one, only
    // `cancel` ends it.
    auto [ctx, cancel] = deadline ? loop::WithDeadline(base::Context::Background(), *deadline, clock)
                                  : base::WithCancel(base::Context::Background());
    // By pointer: a lambda cannot capture a structured binding under every
    // compiler we build with.
    std::stop_callback onA(a, [c = &cancel] { c->Cancel(); });
    // Either stop token cancels the wait's context. Both callbacks are declared after `cancel`, so
    // they are unregistered before it is destroyed.
    std::stop_callback onB(b, [c = &cancel] { c->Cancel(); });
    auto events = sub_.Events(ctx);
    auto ev = co_await std::move(events);
    if (ev.ok()) co_return Next{kEvent, DevToolsEvent{ev->SessionID, ev->Method, ev->Params}};
    // An ended or too-slow client subscription, or an error while the context is still live, reads
    // as kEnded. Only a done context is told apart by its cause.
    if (base::Is(ev.error(), devtools::ErrSubscriptionEnded) || base::Is(ev.error(), devtools::ErrSubscriberTooSlow) ||
        !ctx.Done()) {
      co_return Next{kEnded, {}};
    }
    // Stop tokens are checked before the deadline, so a stop that races a passing deadline reads
    // as kStopped.
    if (a.stop_requested() || b.stop_requested()) co_return Next{kStopped, {}};
    if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) co_return Next{kDeadline, {}};
    // A done context that neither token stopped and that did not hit its deadline is also reported
    // as kStopped.
    co_return Next{kStopped, {}};
  }
  void Close() override { sub_.Close(); }

 private:
  devtools::Subscription sub_;
};

class ClientDevTools final : public DevTools {
 public:
  explicit ClientDevTools(std::shared_ptr<devtools::Client> c) : c_(std::move(c)) {}

  loop::Task<base::Error> Call(base::Context ctx, std::string sessionId, std::string method,
                               std::string params) override {
    auto call = c_->Call(std::move(ctx), std::move(sessionId), std::move(method), std::move(params));
    auto r = co_await std::move(call);
    // The command's reply is dropped; only success or the client's error is passed on.
    co_return r.ok() ? base::Error() : r.error();
  }
  loop::Task<base::Result<std::vector<TargetInfo>>> Targets(base::Context ctx) override {
    auto targets = c_->Targets(std::move(ctx));
    auto r = co_await std::move(targets);
    if (!r.ok()) co_return r.error();
    std::vector<TargetInfo> out;
    out.reserve(r->size());
    // `r` is this task's own result, so its fields are moved rather than copied.
    for (auto& t : *r) {
      out.push_back(
          TargetInfo{std::move(t.TargetID), std::move(t.Type), std::move(t.Title), std::move(t.URL), t.Attached});
    }
    co_return out;
  }
  loop::Task<base::Result<std::string>> Attach(base::Context ctx, std::string targetId) override {
    auto attach = c_->Attach(std::move(ctx), std::move(targetId));
    auto r = co_await std::move(attach);
    if (!r.ok()) co_return r.error();
    // Only the new session's id is kept from the attach reply.
    co_return std::move(r->ID);
  }
  loop::Task<base::Error> Detach(base::Context ctx, std::string sessionId) override {
    // The Session lives only for this call and pairs the shared client with the session id.
    devtools::Session s{c_, std::move(sessionId)};
    auto detach = s.Detach(std::move(ctx));
    co_return co_await std::move(detach);
  }
  loop::Task<base::Error> AddBinding(base::Context ctx, std::string sessionId, std::string name) override {
    devtools::Session s{c_, std::move(sessionId)};
    auto add = s.AddBinding(std::move(ctx), std::move(name));
    co_return co_await std::move(add);
  }
  loop::Task<base::Result<std::string>> Evaluate(base::Context ctx, std::string sessionId, std::string expression,
                                                 std::int64_t contextId, bool awaitPromise,
                                                 bool returnByValue) override {
    devtools::Session s{c_, std::move(sessionId)};
    auto eval = s.Evaluate(std::move(ctx), std::move(expression), contextId, awaitPromise, returnByValue);
    co_return co_await std::move(eval);
  }
  std::shared_ptr<Subscription> Subscribe() override { return std::make_shared<ClientSubscription>(c_->Subscribe()); }
  base::Error Err() const override { return c_->Err(); }
  std::stop_token Done() const override { return c_->Done().Token(); }
  // Only a devtools::Error, found directly or through wrapping, counts as a browser reply.
  bool IsReply(const base::Error& err) const override { return base::As<devtools::Error>(err) != nullptr; }

 private:
  std::shared_ptr<devtools::Client> c_;
};

}  // namespace

std::shared_ptr<DevTools> DevToolsOf(std::shared_ptr<devtools::Client> client) {
  return std::make_shared<ClientDevTools>(std::move(client));
}

}  // namespace zelk::signal
