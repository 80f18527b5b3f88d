// Provider hooks built on what Linux tells of a local socket's peer: its
// credentials (SO_PEERCRED) and a pidfd to watch it. This platform has no
// identity token for a provider, so these stand in for the platform's
// check wherever the client runs against a stand-in provider: the token's
// words are the peer's user id, group id and process id, the other five 0.
//
// Thread-safety: the hooks are safe from any thread.
#pragma once

#include <sys/types.h>

#include "caps/screen/client.h"

namespace zelk::caps::screen {

// The token that names the process with these credentials.
Peer CredentialToken(uid_t uid, gid_t gid, pid_t pid);

// Hooks that read the bootstrap record from `bootstrapFD` (taken over), and
// verify and watch lane peers by their credentials.
Hooks PeerCredentialHooks(int bootstrapFD);

}  // namespace zelk::caps::screen
