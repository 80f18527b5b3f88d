// The HELLO: the first message of each side on the control channel, a JSON
// object that names the side, its capabilities and their extras.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::link {

struct Routes {
  std::optional<std::vector<std::string>> Prefixes;  // written as null when absent
  bool Exit = false;
};

// A summary of the network policy, not the policy itself.
struct Policy {
  std::optional<std::vector<std::string>> Allow;  // null when absent
  std::optional<std::vector<std::string>> Deny;   // null when absent
  std::string Summary;
};

struct Browser {
  std::string ID;
  std::string Name;
  std::string Version;
  bool Wendle = false;
};

struct FSCapabilities {
  int64_t MaxIO = 0;
  bool Symlinks = false;
  bool Chmod = false;
  bool CaseInsensitive = false;
  std::string Normalization;
  bool Ranges = false;
};

struct Mount {
  std::string Name;
  bool Readonly = false;
  FSCapabilities Capabilities;
};

struct Morrik {
  std::string Version;
};

struct Kernel {
  int64_t Port = 0;
};

struct Hello {
  int64_t V = 0;
  std::string Role;
  std::string Name;
  std::string Host;
  std::string Version;
  std::string Mode;
  std::string Node;
  std::vector<std::string> Caps;
  std::optional<link::Routes> Routes;
  std::optional<link::Policy> Policy;
  std::string SSHHostKey;
  std::vector<link::Browser> Browsers;
  std::vector<link::Mount> Mounts;
  std::optional<link::Morrik> Morrik;
  std::optional<link::Kernel> Kernel;
  // The screen capability's record as JSON text; present puts a link whose
  // own HELLO carries it in screen mode.
  std::optional<std::string> Screen;
  // The exact bytes of a received HELLO; never written.
  std::string Raw;

  bool HasCap(std::string_view name) const;
};

// The JSON text of a HELLO: members in their fixed order, optional ones left
// out when empty or absent. Fails only when Screen is not valid JSON.
base::Result<std::string> EncodeHello(const Hello& hello);

// Decodes a received HELLO that must come from `wantRole`. Unknown members
// are ignored. Errors: "bad HELLO: <decode error>", "bad HELLO: version %d",
// "bad HELLO: role %q, want %q".
base::Result<Hello> ParseHello(std::string_view text, std::string_view wantRole);

}  // namespace zelk::link
