/*
 * Starts the follow command's native screen. StartNativeScreenUsing opens the audit journal, then
 * starts the provider with an audit callback that records into that journal, then spawns the
 * journal's upkeep on the loop under a context of its own that can be cancelled. The upkeep holds
 * the client only weakly; when upkeep fails, it revokes any grant with "audit" and closes the
 * client. StartScreenProofOutput streams proof reports to JSON lines from a loop task until the
 * observer's queue closes.
 */
#include "cmd/zelk/follow_screen.h"

#include "base/context.h"
#include "base/signal.h"
#include "loop/clock.h"
#include "loop/loop.h"

namespace zelk::cmd {

namespace screen = caps::screen;

void NativeScreen::Close() {
  if (client) client->Close();
  if (auto stop = std::move(stopUpkeep)) stop();
}

ctl::ScreenStatus NativeScreen::Status() const {
  ctl::ScreenStatus s;
  s.available = true;
  // Without a client only availability is reported; the authenticated and granted fields keep
  // their defaults.
  if (!client) return s;
  s.providerAuthenticated = client->Authenticated();
  const screen::State st = client->Broker()->Snapshot();
  // Granted means the broker's snapshot holds at least one capability.
  s.granted = !st.Caps().empty();
  s.reason = st.Reason;
  return s;
}

base::Result<std::shared_ptr<NativeScreen>> StartNativeScreenUsing(node::Node& n, const JournalOpener& open,
                                                                   const ProviderStarter& start,
                                                                   std::chrono::steady_clock::duration period) {
  // A missing opener or starter counts as an access error, so each step fails with its own
  // message, and the provider is not started when the journal did not open.
  auto journal = open ? open() : base::Result<std::shared_ptr<screen::Journal>>(screen::ErrAccess);
  if (!journal.ok()) return base::Error::New("native screen audit unavailable");
  std::shared_ptr<screen::Journal> j = *journal;
  screen::Audit audit = [j](std::string_view e, std::string_view r, std::string_view s, std::string_view sess) {
    return j->Record(e, r, s, sess);
  };
  auto client = start ? start(n, audit) : base::Result<std::shared_ptr<screen::Client>>(screen::ErrAccess);
  if (!client.ok()) return base::Error::New("native screen peer is untrusted or unavailable");
  auto native = std::make_shared<NativeScreen>();
  native->client = *client;
  std::pair<base::Context, base::Canceler> upkeep = base::WithCancel(base::Context::Background());
  // Weak, so the upkeep task holding this callback does not keep a closed client alive.
  std::weak_ptr<screen::Client> weak = *client;
  loop::Spawn(j->Maintain(upkeep.first, period, [weak] {
    if (auto c = weak.lock()) {
      c->Broker()->Revoke("audit");
      c->Close();
    }
  }));
  // Held in a shared_ptr so that the copyable stopUpkeep function can carry the canceler.
  auto cancel = std::make_shared<base::Canceler>(std::move(upkeep.second));
  native->stopUpkeep = [cancel] { cancel->Cancel(); };
  return native;
}

base::Result<std::shared_ptr<NativeScreen>> StartNativeScreen(node::Node& n,
                                                              std::shared_ptr<screen::ProofObserver> proof) {
  // This platform has no form of the provider's identity check: the start
  // is made all the same, so that a proof observer sees it refused, and it
  // fails before any journal would be opened (which would make folders for
  // a provider that cannot exist here).
  auto refused = loop::BlockOn(screen::StartWithProof(base::Context::Background(), n, nullptr, std::move(proof)));
  // A start that succeeded anyway is closed at once; the result is the refusal either way.
  if (refused.ok()) (*refused)->Close();
  return base::Error::New("native screen peer is untrusted or unavailable");
}

std::function<void()> StartScreenProofOutput(flow::JsonLines& json, std::shared_ptr<screen::ProofObserver> proof) {
  auto done = std::make_shared<base::Signal>();
  flow::JsonLines* out = &json;
  loop::Spawn([](flow::JsonLines* out, std::shared_ptr<screen::ProofObserver> proof,
                 std::shared_ptr<base::Signal> done) -> loop::Task<void> {
    for (;;) {
      auto r = co_await proof->Next();
      // The loop stops when the observer's queue ends or when the JSON output takes no more lines.
      if (!r) break;
      if (!out->EmitLine(screen::EncodeProofReport(*r))) break;
    }
    done->Close();
  }(out, proof, done));
  return [proof, done] {
    // Closing the observer ends its queue, which lets the task finish and close `done`; the wait
    // gives up after 2 s either way.
    proof->Close();
    (void)loop::BlockUntil(done->Token(), loop::Now(nullptr) + std::chrono::seconds(2), nullptr);
  };
}

}  // namespace zelk::cmd
