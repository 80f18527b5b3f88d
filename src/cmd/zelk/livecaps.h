// The live capability settings of one interactive default run: what each
// serving cycle offers, changed by the dashboard's capability editor while
// the run goes on. A change of the shared folders alone reaches the running
// folder server at once; anything else is kept for the next cycle and asks
// the flow to relink.
//
//   auto live = std::make_shared<LiveCaps>(LiveCaps::Start{...});
//   cfg.Relink = live->Queue();
//   // in the register hook, once per cycle:
//   auto snap = live->Snapshot();
//   live->SetFS(nullptr, server); ... live->SetFS(server, nullptr);
//   // from the editor:
//   live->Apply(settings, relink, status);
//
// Thread-safety: every method is safe from any thread; one lock guards the
// fields. Apply calls the folder server's Add and Remove under it (the
// server takes its own lock inside them) and writes the relink queue only
// after releasing it; `status` is called with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "caps/fs/mount.h"
#include "cmd/zelk/compute.h"
#include "flow/run.h"
#include "tui/caps_logic.h"

namespace zelk::caps::fs {
class Server;
}

namespace zelk::cmd {

using StatusFunc = std::function<void(const std::string&)>;

class LiveCaps {
 public:
  struct Start {
    ComputeFlags given;                   // the command line's compute flags
    std::vector<caps::fs::Mount> mounts;  // loaded from --mount
    bool morrik = true;                   // not --no-morrik
    std::int64_t kernel = 0;              // 0: no kernel ingress
  };
  // The settings of one serving cycle.
  struct Snap {
    ComputeFlags compute;
    std::vector<caps::fs::Mount> mounts;
    bool morrik = true;
    std::int64_t kernel = 0;
  };

  explicit LiveCaps(Start s);

  [[nodiscard]] Snap Snapshot() const;
  // Sets the running folder server to `next` only when it is still
  // `expected`.
  void SetFS(const std::shared_ptr<caps::fs::Server>& expected, std::shared_ptr<caps::fs::Server> next);
  // A folder server runs and a linked page takes mount updates.
  [[nodiscard]] bool LiveMounts() const;
  // The editor's starting settings; the broker shows on only when one was
  // found.
  [[nodiscard]] tui::Settings Settings(bool brokerFound) const;
  // Takes the editor's settings: the folders alone, live, when `relink` is
  // off and a folder server runs ("fs: sharing %s" through `status`);
  // otherwise all of them for the next cycle, with a relink request that
  // replaces one still waiting.
  void Apply(const tui::Settings& s, bool relink, const StatusFunc& status);

  // The flow's relink queue (one slot).
  [[nodiscard]] const std::shared_ptr<flow::RelinkQueue>& Queue() const { return relink_; }

 private:
  mutable base::Mutex mu_;
  const ComputeFlags given_;
  ComputeFlags compute_ ZELK_GUARDED_BY(mu_);
  std::vector<caps::fs::Mount> mounts_ ZELK_GUARDED_BY(mu_);
  bool morrik_ ZELK_GUARDED_BY(mu_);
  std::int64_t kernel_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<caps::fs::Server> fs_ ZELK_GUARDED_BY(mu_);
  const std::shared_ptr<flow::RelinkQueue> relink_;
};

// The compute flags for a runner the editor chose: none for no runner; the
// command line's own when the runner is the command line's; else only the
// runner, its program looked up on the search path when found.
[[nodiscard]] ComputeFlags ComputeFor(const std::vector<std::string>& runner, const ComputeFlags& given);

// The editor's shared folders (those not switched off) loaded as mounts, in
// order; refused ones are reported through `status` with "fs: " and left
// out.
[[nodiscard]] std::vector<caps::fs::Mount> LoadFolders(const std::vector<tui::Folder>& folders,
                                                       const StatusFunc& status);

// Brings the server from `old` to `now`: mounts not in `now` (all fields
// compared) are removed first, then mounts not in `old` are added; a failed
// addition is reported as "fs: %s: %v" and the others go on.
void UpdateMounts(caps::fs::Server& server, const std::vector<caps::fs::Mount>& old,
                  const std::vector<caps::fs::Mount>& now, const StatusFunc& status);

// The compute label shown for a runner: "ssh via " and its words, or "".
[[nodiscard]] std::string ComputeLabel(const std::vector<std::string>& runner);

}  // namespace zelk::cmd
