// The SSH server's host key: one unencrypted ed25519 private key in the
// OpenSSH private-key format with the comment "zelk host key", in
// "ssh_host_ed25519_key" of the program's configuration folder. The folder is created owner-only and the file is
// owner-only from its creation; a permission that cannot be set is an
// error, not a key left readable by others.
//
// Thread-safety: the functions are safe from any thread; two processes
// creating the key at once end with the one linked first.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace zelk::sshd {

// A loaded host key: the private key as its OpenSSH text (what the server
// imports per connection) and the public half as an authorized-keys line.
struct HostKey {
  std::string privatePEM;
  std::string authorized;  // "ssh-ed25519 AAAA..."
};

// The key file's path; fails only when there is no configuration folder.
[[nodiscard]] base::Result<std::string> HostKeyPath();

// LoadHostKey(HostKeyPath()).
[[nodiscard]] base::Result<HostKey> DefaultHostKey();

// Reads the key at `path`, creating it first when the file does not exist.
// Errors: a read error other than a missing file unchanged; "sshd: host key
// <path>: <cause>" for a key that does not parse, the cause saying what is
// wrong with it ("it is encrypted with a passphrase", "no private key in
// the file", ...); "sshd: host key <path> is <type>, not ed25519" for
// another key type.
[[nodiscard]] base::Result<HostKey> LoadHostKey(const std::string& path);

}  // namespace zelk::sshd
