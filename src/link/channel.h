// Internal: one data channel of a link as the link and its streams see it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"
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
  base::Mutex proc;
  // Frames held before the peer's HELLO, and whether the first control
  // message (the HELLO) has been seen.
  std::vector<std::vector<uint8_t>> pending ZELK_GUARDED_BY(proc);
  bool sawFirst ZELK_GUARDED_BY(proc) = false;

  // Taken after the link's lock, never before it.
  base::Mutex mu;
  bool used ZELK_GUARDED_BY(mu) = false;  // an OPEN has claimed it (own channels from the start)
  std::weak_ptr<Stream> stream ZELK_GUARDED_BY(mu);
  bool released ZELK_GUARDED_BY(mu) = false;
  bool countedClose ZELK_GUARDED_BY(mu) = false;  // screen-mode accounting of its close

  std::once_flag sendOnce;  // the HELLO leaves once on the control channel

  base::Signal opened;  // the data channel opened
  base::Signal closed;  // the data channel closed
};

}  // namespace zelk::link
