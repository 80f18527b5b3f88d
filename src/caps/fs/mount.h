// Shared folders ("mounts"): the record of one, the "--mount" spec grammar
// and loading a list of specs into mounts and refusals.
//
// Thread-safety: Mount and Rejected are plain values; ParseSpec is pure;
// LoadAll blocks on the file system (call it before serving, or on the
// worker pool).
#ifndef ZELK_CAPS_FS_MOUNT_H_
#define ZELK_CAPS_FS_MOUNT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "caps/fs/root.h"
#include "link/hello.h"

namespace zelk::caps::fs {

// The most bytes one read asks for and one write stream carries; the
// mounts announce it as "maxIo".
inline constexpr int64_t kMaxIO = 16 * 1024 * 1024;

struct Mount {
  // The name the page uses; unique within a server.
  std::string Name;
  // The folder's final path; never sent to the page.
  std::string Root;
  bool ReadOnly = false;
  link::FSCapabilities Capabilities;
  // The root opened when the mount was loaded; every request resolves
  // beneath it. Null only in a record not loaded yet (the folder server
  // opens it then).
  std::shared_ptr<const fs::Root> Held;
};

// A refused spec: the path part and one of "not-a-folder", "fenced",
// "invalid-name", "name-taken".
struct Rejected {
  std::string Path;
  std::string Reason;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

struct Spec {
  std::string Path;
  std::string Name;  // empty: none given
  bool ReadOnly = false;
  friend bool operator==(const Spec&, const Spec&) = default;
};

// "<path>[:<name>][:ro]": a trailing ":ro" makes it read-only; the text
// after the last ":" is the name when that ":" is not the first or last
// byte and the text holds no "/" or "\".
Spec ParseSpec(std::string_view spec);

// Whether `name` may name a mount: not empty, no "/", "\" or NUL, not "."
// or "..".
bool ValidName(std::string_view name);

using LogFunc = std::function<void(const std::string& line)>;

struct Loaded {
  std::vector<Mount> Mounts;
  std::vector<Rejected> Refused;
};

// Loads the specs in order; each bad one is logged and refused, never
// failing the run. `logf` may be empty.
Loaded LoadAll(const std::vector<std::string>& specs, const LogFunc& logf);

// Whether the file system under `root` (an absolute, resolved path)
// ignores letter case: the root with the case of its last lettered element
// swapped (every letter, Unicode's simple case mapping) names the same
// file. No letters at all: true.
bool ProbeCase(const std::string& root);

// The hello entry of a mount.
link::Mount HelloEntry(const Mount& m);

}  // namespace zelk::caps::fs

#endif  // ZELK_CAPS_FS_MOUNT_H_
