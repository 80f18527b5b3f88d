/*
 * Turns the pieces of a response body back into the plain body, as they arrive. BodyQueue holds
 * the pieces pushed in from the network. Each Layer pulls from the reader below it into one 64 KiB
 * input buffer of its own and decodes straight into the caller's span with zlib or Brotli.
 * DecodeChain stacks one Layer per coding so that the outermost returns plain bytes. Every
 * allocation the libraries make, and each input buffer, goes through Counted and is charged to the
 * shared HeldBytes; the first error a Layer meets is kept and returned on every later read.
 */
#include "caps/http/decode.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelk::caps::http {
namespace {

// The size of each layer's input buffer; it is charged to the budget once, on the first fill, and
// given back when the layer is destroyed.
constexpr std::size_t kInput = 64 << 10;

// The decoders' allocations, counted in a HeldBytes. Each block carries its
// size in a header before it, as the libraries free by address alone.
class Counted {
 public:
  explicit Counted(std::shared_ptr<link::HeldBytes> held) : held_(std::move(held)) {}

  void* Alloc(std::size_t n) {
    // Stops `n + kHeader` from wrapping round to a small size.
    if (n > SIZE_MAX - kHeader) return nullptr;
    const std::size_t total = n + kHeader;
    if (held_ && !held_->Take(static_cast<int64_t>(total))) {
      // Only a budget refusal sets the flag, so Layer::stick reports ErrDecoderBudget instead of
      // the library's own message.
      refused_ = true;
      return nullptr;
    }
    auto* p = static_cast<unsigned char*>(std::malloc(total));
    if (p == nullptr) {
      // Returns the charge when malloc fails, so the budget does not keep bytes that were never
      // handed out. This failure is not a refusal and reports as the decoder's own error.
      if (held_) held_->Give(static_cast<int64_t>(total));
      return nullptr;
    }
    // The header records the charged size, for example 116 for a request of 100 where kHeader is
    // 16, so that Free can give back exactly that many.
    std::memcpy(p, &total, sizeof total);
    return p + kHeader;
  }
  void Free(void* block) {
    if (block == nullptr) return;
    unsigned char* p = static_cast<unsigned char*>(block) - kHeader;
    std::size_t total;
    std::memcpy(&total, p, sizeof total);
    std::free(p);
    if (held_) held_->Give(static_cast<int64_t>(total));
  }
  // Takes bytes that the layer holds itself (its input buffer).
  bool Take(std::size_t n) {
    if (!held_ || held_->Take(static_cast<int64_t>(n))) return true;
    refused_ = true;
    return false;
  }
  void Give(std::size_t n) {
    if (held_) held_->Give(static_cast<int64_t>(n));
  }
  // Whether an allocation was refused for want of budget: the decoder's
  // "out of memory" is then the budget's.
  bool Refused() const { return refused_; }

  static void* BrotliAlloc(void* self, std::size_t n) { return static_cast<Counted*>(self)->Alloc(n); }
  static void BrotliFree(void* self, void* block) { static_cast<Counted*>(self)->Free(block); }
  static voidpf ZAlloc(voidpf self, uInt items, uInt size) {
    // Rejects an `items * size` product that would overflow before it is multiplied.
    if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
    return static_cast<Counted*>(self)->Alloc(static_cast<std::size_t>(items) * size);
  }
  static void ZFree(voidpf self, voidpf block) { static_cast<Counted*>(self)->Free(block); }

 private:
  // A header of the strictest alignment keeps `p + kHeader` aligned for any type, and leaves room
  // for the stored size_t.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  std::shared_ptr<link::HeldBytes> held_;
  bool refused_ = false;
};

class Layer : public BodyReader {
 public:
  Layer(std::string coding, BodyReader* src, std::shared_ptr<link::HeldBytes> held)
      : coding_(std::move(coding)), src_(src), mem_(std::move(held)) {}
  ~Layer() override {
    if (zOpen_) inflateEnd(&z_);
    if (br_ != nullptr) BrotliDecoderDestroyInstance(br_);
    if (inputHeld_) mem_.Give(kInput);
  }

  link::IOResult Read(std::span<std::uint8_t> out) override {
    if (err_) return {0, err_};
    if (out.empty()) return {};
    if (!opened_) {
      // Deflate's two forms are told apart by the first two bytes; a body
      // with none starts no decoder at all.
      while (buffered() < 2) {
        link::IOResult r = fill();
        if (r.n > 0) continue;
        if (base::Is(r.err, ErrWouldBlock)) return r;
        // An empty body ends with the source's own result, unwrapped, and no decoder is ever
        // created.
        if (buffered() == 0) return stick(r.err, /*wrap=*/false);
        break;
      }
      if (base::Error e = open()) return stick(e);
    }
    while (true) {
      if (done_) {
        // Brotli and deflate end after one stream. gzip instead resets and goes on, because
        // another member may follow.
        if (!gzip()) return stick(base::ErrEOF, /*wrap=*/false);
        // Another gzip member may follow.
        if (buffered() == 0) {
          link::IOResult r = fill();
          // A clean end of the source right after a member is the end of the body.
          if (r.n == 0) return base::Is(r.err, ErrWouldBlock) ? r : stick(r.err, /*wrap=*/false);
        }
        if (inflateReset(&z_) != Z_OK) return stick(base::Error::New("reset failed"));
        done_ = false;
      }
      size_t before = pos_;
      size_t n = 0;
      if (base::Error e = step(out, n)) return stick(e);
      if (n > 0) return {n, base::Error()};
      if (done_) continue;
      // The decoder used up input without giving any output (a header, for instance), so the rest
      // of the buffer is tried before reading more.
      if (pos_ != before && buffered() > 0) continue;
      link::IOResult r = fill();
      if (r.n > 0) continue;
      if (base::Is(r.err, ErrWouldBlock)) return r;
      // If the source ends while a decoder is still open, the coded data was cut short. Only a
      // passthrough layer ends cleanly here.
      if (base::Is(r.err, base::ErrEOF))
        return stick(passthrough() ? base::ErrEOF : base::ErrUnexpectedEOF,
                     /*wrap=*/!passthrough());
      return stick(r.err, /*wrap=*/false);
    }
  }

 private:
  bool gzip() const { return coding_ == "gzip" || coding_ == "x-gzip"; }
  bool passthrough() const { return br_ == nullptr && !zOpen_; }
  size_t buffered() const { return in_.size() - pos_; }

  // Moves what the source has now into the input buffer.
  link::IOResult fill() {
    if (!inputHeld_) {
      if (!mem_.Take(kInput)) return {0, ErrDecoderBudget};
      inputHeld_ = true;
    }
    // Moves the unread bytes to the front, so the free space sits at the end for the next read
    // from the source.
    if (pos_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    size_t have = in_.size();
    if (have >= kInput) return {0, base::Error()};
    in_.resize(kInput);
    link::IOResult r = src_->Read({in_.data() + have, kInput - have});
    in_.resize(have + r.n);
    return r;
  }

  link::IOResult stick(base::Error e, bool wrap = true) {
    // The budget check comes first because both libraries report a refused allocation as a generic
    // failure.
    if (mem_.Refused()) {
      // The decoder reports a refused allocation as its own failure.
      err_ = ErrDecoderBudget;
    } else {
      err_ = wrap ? base::Wrapf(e, "decode {}", coding_) : e;
    }
    return {0, err_};
  }

  base::Error open() {
    opened_ = true;
    if (coding_ == "br") {
      br_ = BrotliDecoderCreateInstance(&Counted::BrotliAlloc, &Counted::BrotliFree, &mem_);
      if (br_ == nullptr) return base::Error::New("out of memory");
      return base::Error();
    }
    int bits = 0;
    if (gzip()) {
      // A window of 15 bits plus 16 makes zlib accept only the gzip wrapper.
      bits = 15 + 16;
    } else if (coding_ == "deflate") {
      // A zlib header has compression method 8 in the low nibble, and its first two bytes read as
      // a big-endian number are a multiple of 31. For example, 0x78 0x9C is 30876, which is 31 ×
      // 996, so zlib form (15) is chosen; anything else is decoded as raw deflate (-15).
      bool zlib = buffered() >= 2 && (in_[pos_] & 0x0f) == 8 && ((in_[pos_] << 8) | in_[pos_ + 1]) % 31 == 0;
      bits = zlib ? 15 : -15;
    } else {
      // Any other coding passes bytes through unchanged, with no decoder and no decoder memory.
      return base::Error();
    }
    std::memset(&z_, 0, sizeof z_);
    z_.zalloc = &Counted::ZAlloc;
    z_.zfree = &Counted::ZFree;
    z_.opaque = &mem_;
    if (inflateInit2(&z_, bits) != Z_OK) return base::Error::New("out of memory");
    zOpen_ = true;
    return base::Error();
  }

  // Decodes from the input buffer into `out`; sets n and done_.
  base::Error step(std::span<std::uint8_t> out, size_t& n) {
    size_t availIn = buffered();
    if (br_ != nullptr) {
      const std::uint8_t* next = in_.data() + pos_;
      std::uint8_t* o = out.data();
      size_t availOut = out.size();
      BrotliDecoderResult r = BrotliDecoderDecompressStream(br_, &availIn, &next, &availOut, &o, nullptr);
      pos_ = static_cast<size_t>(next - in_.data());
      n = out.size() - availOut;
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        return base::Error::New(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(br_)));
      }
      done_ = r == BROTLI_DECODER_RESULT_SUCCESS;
      return base::Error();
    }
    if (!zOpen_) {
      // Passthrough copies as much as fits.
      n = std::min(availIn, out.size());
      if (n > 0) std::memcpy(out.data(), in_.data() + pos_, n);
      pos_ += n;
      return base::Error();
    }
    z_.next_in = in_.data() + pos_;
    // availIn is at most kInput, so it fits in uInt.
    z_.avail_in = static_cast<uInt>(availIn);
    z_.next_out = out.data();
    // The cap keeps the count within uInt; a larger span just gets a short read.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    int r = inflate(&z_, Z_NO_FLUSH);
    pos_ = static_cast<size_t>(z_.next_in - in_.data());
    n = static_cast<size_t>(z_.next_out - out.data());
    if (r == Z_STREAM_END) {
      done_ = true;
      return base::Error();
    }
    // Z_BUF_ERROR only means no progress without more input or output. Read then fills the buffer
    // and tries again.
    if (r == Z_OK || r == Z_BUF_ERROR) return base::Error();
    return base::Error::New(z_.msg != nullptr ? z_.msg : "corrupt data");
  }

  const std::string coding_;
  BodyReader* const src_;
  std::vector<std::uint8_t> in_;
  size_t pos_ = 0;
  bool opened_ = false;
  bool done_ = false;
  base::Error err_;
  Counted mem_;
  bool inputHeld_ = false;
  z_stream z_{};
  bool zOpen_ = false;
  BrotliDecoderState* br_ = nullptr;
};

}  // namespace

void BodyQueue::Push(std::span<const std::uint8_t> bytes) {
  // Empty pieces are not queued, so every chunk holds at least one byte. Pieces pushed after
  // Finish are dropped.
  if (bytes.empty() || finished_) return;
  chunks_.emplace_back(bytes.begin(), bytes.end());
  size_ += bytes.size();
}

void BodyQueue::Finish(base::Error err) {
  if (finished_) return;
  finished_ = true;
  end_ = err ? err : base::ErrEOF;
}

link::IOResult BodyQueue::Read(std::span<std::uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !chunks_.empty()) {
    auto& front = chunks_.front();
    size_t take = std::min(out.size() - n, front.size() - offset_);
    std::memcpy(out.data() + n, front.data() + offset_, take);
    n += take;
    offset_ += take;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  size_ -= n;
  // ErrWouldBlock comes back until Finish has been called. After that, once the queue is drained,
  // every read returns end_.
  if (n > 0 || out.empty()) return {n, base::Error()};
  return {0, finished_ ? end_ : ErrWouldBlock};
}

std::unique_ptr<BodyReader> NewDecoder(std::string coding, BodyReader* src, std::shared_ptr<link::HeldBytes> held) {
  return std::make_unique<Layer>(std::move(coding), src, std::move(held));
}

DecodeChain::DecodeChain(BodyReader* src, const std::vector<std::string>& codings,
                         std::shared_ptr<link::HeldBytes> held)
    : top_(src) {
  // Codings are walked from last applied to first, so the last one applied is undone nearest the
  // source. For {"gzip","br"}, the br layer reads `src`, the gzip layer reads the br layer, and
  // top_ ends up as the gzip layer. With no codings, top_ stays `src`.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    layers_.push_back(NewDecoder(*it, top_, held));
    top_ = layers_.back().get();
  }
}

link::IOResult DecodeChain::Read(std::span<std::uint8_t> out) { return top_->Read(out); }

}  // namespace zelk::caps::http
