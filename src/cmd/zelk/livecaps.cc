/*
 * Keeps the capability settings that a serving cycle reads and the dashboard editor changes, all
 * behind one mutex. Snapshot copies them for a cycle, and SetFS registers or clears that cycle's
 * folder server by compare-and-set. Apply either diffs the folder list straight into the running
 * server or stores every setting and posts a relink request to a one-slot queue. The free helpers
 * turn editor folders into mounts, diff two mount lists, and derive compute flags and their label
 * from a runner.
 */
#include "cmd/zelk/livecaps.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/mutex.h"
#include "caps/fs/server.h"
#include "cmd/zelk/serving.h"

namespace zelk::cmd {

namespace {

// Compares each capability field, so a mount whose capabilities differ in any field counts as a
// different mount.
bool SameCaps(const link::FSCapabilities& a, const link::FSCapabilities& b) {
  return a.MaxIO == b.MaxIO && a.Symlinks == b.Symlinks && a.Chmod == b.Chmod &&
         a.CaseInsensitive == b.CaseInsensitive && a.Normalization == b.Normalization && a.Ranges == b.Ranges;
}

bool SameMount(const caps::fs::Mount& a, const caps::fs::Mount& b) {
  return a.Name == b.Name && a.Root == b.Root && a.ReadOnly == b.ReadOnly && SameCaps(a.Capabilities, b.Capabilities);
}

// A linear scan: a mount is held only when some entry matches it in every field SameMount
// compares.
bool Holds(const std::vector<caps::fs::Mount>& list, const caps::fs::Mount& m) {
  return std::any_of(list.begin(), list.end(), [&](const caps::fs::Mount& o) { return SameMount(o, m); });
}

}  // namespace

// given_ is declared before compute_, so the copy into given_ happens before `s.given` is moved
// from. The relink queue holds a single request.
LiveCaps::LiveCaps(Start s)
    : given_(s.given),
      compute_(std::move(s.given)),
      mounts_(std::move(s.mounts)),
      morrik_(s.morrik),
      kernel_(s.kernel),
      relink_(std::make_shared<flow::RelinkQueue>(1)) {}

LiveCaps::Snap LiveCaps::Snapshot() const {
  base::MutexLock lock(mu_);
  return Snap{.compute = compute_, .mounts = mounts_, .morrik = morrik_, .kernel = kernel_};
}

void LiveCaps::SetFS(const std::shared_ptr<caps::fs::Server>& expected, std::shared_ptr<caps::fs::Server> next) {
  base::MutexLock lock(mu_);
  // A cycle that ends clears only its own server, so a late clear cannot drop the server of a
  // newer cycle.
  if (fs_ == expected) fs_ = std::move(next);
}

bool LiveCaps::LiveMounts() const {
  base::MutexLock lock(mu_);
  return fs_ && fs_->Live();
}

tui::Settings LiveCaps::Settings(bool brokerFound) const {
  base::MutexLock lock(mu_);
  tui::Settings s;
  // The stored flag shows as on only when a broker was also found.
  s.Morrik = morrik_ && brokerFound;
  s.Shell = compute_.runner;
  s.Kernel = static_cast<int>(kernel_);
  for (const auto& m : mounts_)
    s.Folders.push_back(tui::Folder{.Path = m.Root, .Name = m.Name, .ReadOnly = m.ReadOnly});
  return s;
}

void LiveCaps::Apply(const tui::Settings& s, bool relink, const StatusFunc& status) {
  // A null `status` becomes a no-op, so the later calls need no check.
  StatusFunc say = status ? status : [](const std::string&) {};
  // Loading opens the folders: done before the lock, which the register
  // hook and LiveMounts take too.
  std::vector<caps::fs::Mount> loaded = LoadFolders(s.Folders, say);
  {
    base::UniqueLock lock(mu_);
    // This is the live path. Only the folders change; morrik, kernel and compute keep their values
    // and no relink is queued.
    if (!relink && fs_) {
      std::vector<std::string> failed;
      // Failures are collected rather than reported here, so `status` runs only after the lock is
      // released.
      UpdateMounts(*fs_, mounts_, loaded, [&failed](const std::string& line) { failed.push_back(line); });
      // mounts_ takes the whole loaded list even when some additions to the server failed.
      mounts_ = loaded;
      lock.unlock();
      for (const auto& line : failed) say(line);
      say(fmt::format("fs: sharing {}", MountNames(loaded)));
      return;
    }
    morrik_ = s.Morrik;
    kernel_ = s.Kernel;
    mounts_ = std::move(loaded);
    // ComputeFor may search the path for the runner's program while the lock is held.
    compute_ = ComputeFor(s.Shell, given_);
  }
  // A newer request replaces one the flow has not taken yet.
  relink_->Replace(flow::Relink{.Kernel = s.Kernel, .Compute = ComputeLabel(s.Shell)});
}

// The words are joined with single spaces and no quoting; for example, {"bash", "-c"} gives "ssh
// via bash -c".
std::string ComputeLabel(const std::vector<std::string>& runner) {
  if (runner.empty()) return "";
  std::string out = "ssh via";
  for (const auto& w : runner) out += " " + w;
  return out;
}

ComputeFlags ComputeFor(const std::vector<std::string>& runner, const ComputeFlags& given) {
  if (runner.empty()) return ComputeFlags{};
  // Only the exact command-line runner keeps the given shell and SFTP choice; any other runner
  // starts from default flags.
  if (runner == given.runner) return given;
  ComputeFlags out;
  out.runner = runner;
  // When the lookup fails, the program name stays as typed.
  if (auto found = LookPath(runner[0]); found.ok()) out.runner[0] = *found;
  return out;
}

std::vector<caps::fs::Mount> LoadFolders(const std::vector<tui::Folder>& folders, const StatusFunc& status) {
  std::vector<std::string> specs;
  for (const auto& f : folders) {
    if (f.Off) continue;
    // Each folder is rebuilt into the --mount spec form; for example, path /x, name a and
    // read-only give "/x:a:ro".
    specs.push_back(f.Path + ":" + f.Name + (f.ReadOnly ? ":ro" : ""));
  }
  auto loaded = caps::fs::LoadAll(specs, [&status](const std::string& line) {
    // The loader's lines get the "fs: " prefix; with a null `status` they are dropped.
    if (status) status("fs: " + line);
  });
  return std::move(loaded.Mounts);
}

void UpdateMounts(caps::fs::Server& server, const std::vector<caps::fs::Mount>& old,
                  const std::vector<caps::fs::Mount>& now, const StatusFunc& status) {
  // Removals come first, so a mount with the same name but a changed field is removed before its
  // new version is added.
  for (const auto& m : old) {
    if (!Holds(now, m)) server.Remove(m.Name);
  }
  for (const auto& m : now) {
    if (Holds(old, m)) continue;
    // A failed addition is reported and the loop goes on with the remaining mounts.
    if (auto err = server.Add(m); err && status) status(fmt::format("fs: {}: {}", m.Name, err));
  }
}

}  // namespace zelk::cmd
