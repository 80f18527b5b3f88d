// A stream seen as an ordinary network connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "link/stream.h"

namespace zelk::link {

// The address of a stream seen as a connection.
struct Addr {
  std::string Kind;
  uint32_t ID = 0;
  bool Local = false;

  std::string Network() const { return "zelk-link"; }
  // "node/<kind>/<id>" for the local end, "page/<kind>/<id>" for the remote.
  std::string String() const;
};

// Thread-safety: every operation is safe from any thread.
class StreamConn {
 public:
  explicit StreamConn(std::shared_ptr<Stream> stream) : s_(std::move(stream)) {}
  ~StreamConn();

  // base::ErrNetClosed once Close was called; otherwise the stream's.
  IOResult Read(std::span<uint8_t> buffer);
  IOResult Write(std::span<const uint8_t> data);

  // Ends this side (END) and lets the peer finish: incoming data is drained
  // and the stream is reset with "ECONNRESET: closed" if the peer has not
  // ended within the linger time. A stream never accepted is reset at once.
  // Only the first call acts; always returns no error.
  base::Error Close();

  Addr LocalAddr() const { return {s_->Kind(), s_->ID(), true}; }
  Addr RemoteAddr() const { return {s_->Kind(), s_->ID(), false}; }

  void SetDeadline(Deadline t);
  void SetReadDeadline(Deadline t) { s_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) { s_->SetWriteDeadline(t); }

  const std::shared_ptr<Stream>& stream() const { return s_; }

 private:
  bool isClosed();

  std::shared_ptr<Stream> s_;
  base::Mutex mu_;
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
};

}  // namespace zelk::link
