// The run's capability settings as the terminal UI holds and edits them.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

namespace zelk::tui {

// A shared folder as the capability editor lists it.
struct Folder {
  std::string Path;  // absolute
  std::string Name;  // the name wendle sees
  bool ReadOnly = false;
  bool Off = false;  // listed but not shared

  friend bool operator==(const Folder&, const Folder&) = default;
};

// The run's capability settings.
struct Settings {
  bool Morrik = false;             // the credential broker is offered
  std::vector<std::string> Shell;  // the shell runner's words; empty: off
  int Kernel = 0;                  // the kernel ingress port; 0: off
  std::vector<Folder> Folders;     // in the user's order

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace zelk::tui
