// Undoing the content codings of a response body, as the body arrives.
//
// Bodies come in pieces from the network while the page takes decoded
// bytes at its own pace, so every reader here is a non-blocking pull: Read
// returns some bytes, or no bytes with ErrWouldBlock (nothing more until
// the source has more), ErrEOF (the end) or an error. Each layer holds at
// most one input buffer and writes into the caller's buffer only, so a
// small coded body that inflates to gigabytes costs no more memory than a
// plain one.
//
// Thread-safety: a reader chain is used by one task at a time.
#ifndef ZELK_CAPS_HTTP_DECODE_H_
#define ZELK_CAPS_HTTP_DECODE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "link/budget.h"
#include "link/stream.h"

namespace zelk::caps::http {

// No bytes now; more may come.
inline const base::Error ErrWouldBlock = base::Error::New("http: no body bytes ready");
// A decoder's memory (its window, its input buffer) did not fit in the
// link's budget.
inline const base::Error ErrDecoderBudget = base::Error::New("decoder memory is over the shared allocation limit");

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Bytes (n > 0, no error), or n == 0 with ErrWouldBlock, ErrEOF or the
  // error that ended the body.
  virtual link::IOResult Read(std::span<std::uint8_t> out) = 0;
};

// The body as it comes from the network: pieces pushed in, read out in
// order.
class BodyQueue : public BodyReader {
 public:
  void Push(std::span<const std::uint8_t> bytes);
  // No more pieces; readers get `err` after the queued bytes, ErrEOF when
  // null.
  void Finish(base::Error err = base::Error());
  // Bytes queued and not yet read.
  std::size_t Size() const { return size_; }
  bool Finished() const { return finished_; }
  link::IOResult Read(std::span<std::uint8_t> out) override;

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t offset_ = 0;  // into chunks_.front()
  std::size_t size_ = 0;
  bool finished_ = false;
  base::Error end_;
};

// One layer undoing `coding` ("br", "gzip", "x-gzip" or "deflate"; any other
// passes the bytes unchanged) over `src`. The decoder starts on the first
// byte: an empty body decodes to an empty body. gzip reads concatenated
// members as one stream; deflate takes both the zlib-wrapped and the raw
// form. A body that ends inside the coded data is an error, not a short
// success. Errors read "decode <coding>: <cause>" and stay for every later
// read. With `held`, every byte the layer allocates (the decoder's state
// and window, up to 16 MiB for Brotli, and its input buffer) is taken from
// it first; one that does not fit ends the body with ErrDecoderBudget.
std::unique_ptr<BodyReader> NewDecoder(std::string coding, BodyReader* src,
                                       std::shared_ptr<link::HeldBytes> held = nullptr);

// The layers that undo `codings` (in the order they were applied) over
// `src`, which must outlive them; the outermost reads the plain body. Their
// memory is counted in `held` when given.
class DecodeChain : public BodyReader {
 public:
  DecodeChain(BodyReader* src, const std::vector<std::string>& codings,
              std::shared_ptr<link::HeldBytes> held = nullptr);
  link::IOResult Read(std::span<std::uint8_t> out) override;

 private:
  BodyReader* top_;
  std::vector<std::unique_ptr<BodyReader>> layers_;
};

}  // namespace zelk::caps::http

#endif  // ZELK_CAPS_HTTP_DECODE_H_
