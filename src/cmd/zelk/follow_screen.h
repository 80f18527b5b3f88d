// The follow command's native screen: the provider client on the run's
// node, audited by the screen journal and its upkeep, and the proof lines
// of its peer verifications.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "caps/screen/client.h"
#include "caps/screen/journal.h"
#include "caps/screen/proof.h"
#include "ctl/ctl.h"
#include "flow/event.h"
#include "node/node.h"

namespace zelk::cmd {

// A running provider client with its journal upkeep.
// Thread-safety: every operation is safe from any thread.
struct NativeScreen {
  std::shared_ptr<caps::screen::Client> client;
  std::function<void()> stopUpkeep;

  // Closes the provider, then stops the upkeep. Safe to call again.
  void Close();
  // The control socket's screen report.
  ctl::ScreenStatus Status() const;
};

using JournalOpener = std::function<base::Result<std::shared_ptr<caps::screen::Journal>>()>;
using ProviderStarter =
    std::function<base::Result<std::shared_ptr<caps::screen::Client>>(node::Node& n, caps::screen::Audit audit)>;

// Opens the journal ("native screen audit unavailable" on failure), starts
// the provider with the journal as its audit ("native screen peer is
// untrusted or unavailable"), and starts the journal upkeep every `period`;
// when the upkeep fails, any grant is revoked with "audit" and the provider
// is closed. Blocking: not for loop threads.
base::Result<std::shared_ptr<NativeScreen>> StartNativeScreenUsing(node::Node& n, const JournalOpener& open,
                                                                   const ProviderStarter& start,
                                                                   std::chrono::steady_clock::duration period);

// The same on this platform, with the proof observer when there is one.
// No provider can be verified here, so it fails with "native screen peer is
// untrusted or unavailable" before it opens a journal.
base::Result<std::shared_ptr<NativeScreen>> StartNativeScreen(node::Node& n,
                                                              std::shared_ptr<caps::screen::ProofObserver> proof);

// Writes the observer's reports as JSON lines until its queue closes; the
// returned function closes the observer and waits (at most 2 s) for the
// last line.
std::function<void()> StartScreenProofOutput(flow::JsonLines& json, std::shared_ptr<caps::screen::ProofObserver> proof);

}  // namespace zelk::cmd
