// Internal: how a link admits what its peer makes it do. Outside screen mode
// everything is let through; in screen mode (the own HELLO carries a screen
// record) the bounds of limits.h keep a page from making this side open
// channels, streams and timers faster or in greater numbers than the screen
// capability can afford, and the first bound hit tells that capability once.
//
// Thread-safety: an Admission belongs to one Link and shares its lock. Its
// state is guarded by the link's lock; the methods named ...Locked run with
// that lock held, every other one takes it itself and must be called without
// it. The limit callback and the link's failure always run outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "link/frame.h"

namespace zelk::link {

class Link;
class Stream;
struct Channel;

class Admission {
 public:
  virtual ~Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Sets the callback that runs once, outside the link's lock, when the
  // first bound is hit after it was set.
  virtual void OnLimit(std::function<void()> callback) = 0;
  // False once a bound has been hit.
  virtual bool Allowed() const = 0;
  // Records a bound hit (or the connection faltering): the first one turns
  // Allowed false and runs the limit callback.
  virtual void Shed() = 0;

  // Whether the peer's HELLO of `size` bytes is taken.
  [[nodiscard]] virtual bool AdmitHello(size_t size) const = 0;
  // Whether a frame of `size` bytes may be held before the peer's HELLO on a
  // channel already holding `held` frames (the link-wide caps come on top).
  [[nodiscard]] virtual bool AdmitHeldLocked(size_t size, size_t held) const = 0;
  // Every incoming data channel, before its label is looked at.
  [[nodiscard]] virtual bool AdmitChannelRate() = 0;
  // A peer stream channel: counts it and starts its idle timer.
  [[nodiscard]] virtual bool AdmitChannel(const std::shared_ptr<Channel>& ch) = 0;
  // A closed channel; a counted peer stream channel frees its place.
  virtual void UncountChannel(const std::shared_ptr<Channel>& ch) = 0;
  // Every decoded frame from the peer.
  virtual void OnFrame(FrameType type) = 0;

  // Whether no more peer ids are remembered, `remembered` being how many
  // are now; then CapIDsLocked marks a new id refused.
  [[nodiscard]] virtual bool IDsCappedLocked(size_t remembered) const = 0;
  virtual void CapIDsLocked() = 0;
  // A peer OPEN whose id was admitted; reserves a place until the stream is
  // created (OpenSettledLocked).
  [[nodiscard]] virtual bool AdmitOpen() = 0;
  virtual void OpenSettledLocked() = 0;
  // Answers a refused OPEN with RESET "EBUSY" and closes its stream channel.
  virtual void Refuse(const std::shared_ptr<Channel>& ch, uint32_t id) = 0;
  // Refuses an OPEN whose new id cannot be remembered.
  virtual void RefuseUnremembered(const std::shared_ptr<Channel>& ch, uint32_t id) = 0;
  // A stream of the peer's whose handler runs now.
  virtual void Served(const std::shared_ptr<Stream>& s) = 0;

  // An own stream about to be opened; FinishOwn settles the reservation,
  // `registered` telling whether the stream came to be.
  [[nodiscard]] virtual bool ReserveOwn() = 0;
  virtual void FinishOwn(bool registered) = 0;
  // A released stream.
  virtual void ReleasedLocked(const Stream& s) = 0;

  // Whether n more bytes of screen output fit in the send buffers of every
  // channel that carries screen output (Stream::ScreenBufferRoom).
  [[nodiscard]] bool BufferRoom(const std::shared_ptr<Channel>& ch, size_t n);

 protected:
  explicit Admission(Link& l) : l_(l) {}
  Link& l_;

 private:
  // Guarded by the link's lock.
  std::set<std::shared_ptr<Channel>> frameChannels_;
};

// The admission of link `l`, chosen by its own HELLO; `l` outlives it.
std::unique_ptr<Admission> NewAdmission(Link& l);

}  // namespace zelk::link
