// Internal: one data channel of a link as the link and its streams see it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/signal.h"
#include "link/transport.h"

namespace zelk::link {

class Link;
class Stream;

struct Channel {
  std::weak_ptr<Link> l;
  std::shared_ptr<DataChannel> dc;
  bool control = false;  // the link's control channel
  bool own = false;      // this side created it

  // Serialises the processing of this channel's frames, held and new.
  std::mutex proc;
  // Guarded by proc: frames held before the peer's HELLO, and whether the
  // first control message (the HELLO) has been seen.
  std::vector<std::vector<uint8_t>> pending;
  bool sawFirst = false;

  // Guarded by mu (taken after the link's lock, never before it).
  std::mutex mu;
  bool used = false;  // an OPEN has claimed it (own channels from the start)
  std::weak_ptr<Stream> stream;
  bool released = false;
  bool countedClose = false;  // screen-mode accounting of its close

  std::once_flag sendOnce;  // the HELLO leaves once on the control channel

  base::Signal opened;  // the data channel opened
  base::Signal closed;  // the data channel closed
};

}  // namespace zelk::link
