// Turns the bytes a terminal sends into messages: key presses, pasted text
// and the answer to the background-colour query.
//
// Bytes arrive in arbitrary pieces; a sequence cut between two reads is
// kept until the rest arrives. A lone escape byte cannot be told from the
// start of a sequence until a moment passes without more bytes: the reader
// then calls Flush, which turns it into "esc".
//
// Growth is bounded: a sequence longer than kMaxSequence is dropped whole,
// and pasted text beyond kMaxPaste is dropped (the paste still ends at its
// end marker).
//
// Thread-safety: none; one reader owns a Decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace zelk::tui {

class Decoder {
 public:
  static constexpr std::size_t kMaxSequence = 256;
  static constexpr std::size_t kMaxPaste = 64 * 1024;

  // The messages the bytes complete, in order.
  std::vector<Msg> Feed(std::string_view bytes);
  // Ends what is pending after a pause: a lone escape becomes "esc", an
  // unfinished sequence is dropped. A paste in progress is kept.
  std::vector<Msg> Flush();
  // Bytes are waiting for more.
  bool Pending() const { return !buf_.empty() && !inPaste_; }

 private:
  void Decode(std::vector<Msg>& out, bool flush);
  // Parses one item at buf_[i]; returns the bytes used, or 0 when the
  // item is unfinished.
  std::size_t One(std::vector<Msg>& out, std::size_t i, bool flush);
  std::size_t Csi(std::vector<Msg>& out, std::size_t i, bool flush);
  std::size_t Osc(std::vector<Msg>& out, std::size_t i, bool flush);

  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace zelk::tui
