// Close-on-exec for the descriptors Asio makes.
//
// Asio opens, connects and accepts sockets without close-on-exec (it calls
// socket and accept, not with SOCK_CLOEXEC or accept4), so every socket it
// makes is marked right after. Between its birth and the mark a child
// started at that moment would inherit it, were it not that every start in
// this program closes all it does not hand over (proc/spawn.h); the mark is
// the second guard, for a start that does not go through it.
//
// Thread-safety: safe from any thread.
#pragma once

#include <functional>
#include <set>

namespace zelk::loop {

// Marks `fd` close-on-exec; nothing for a negative one.
void CloseOnExec(int fd);

// Marks an Asio socket or acceptor close-on-exec when it is open, and
// returns it.
template <class Socket>
Socket& CloseOnExec(Socket& s) {
  if (s.is_open()) CloseOnExec(static_cast<int>(s.native_handle()));
  return s;
}

// The descriptors open now, from /proc/self/fd; empty when they cannot be
// listed.
std::set<int> OpenDescriptors();

// Runs `make`, a call into a library that makes descriptors of its own
// without close-on-exec and does not say which, and marks close-on-exec
// every descriptor that was opened meanwhile. One opened by another thread
// at the same time is marked too, which every descriptor of the program
// should be anyway.
void CloseOnExecAcross(const std::function<void()>& make);

}  // namespace zelk::loop
