// The human rendering of agent events: the assistant's text (and, when
// asked, the user's prompts) on standard output, everything else (thinking,
// tools and results, notices, errors, status lines) on standard error,
// styled only where allowed, with lines kept whole when both outputs are the
// same terminal. Every text from wendle is cleaned of terminal control
// sequences before it is written.
//
//   agent::Renderer r({.Out = [out](std::string s) { out->Write(std::move(s)); },
//                      .Err = ..., .OutStyle = {.TTY = true, .Color = true}, ...});
//   r.Render(event);
//   r.Finish();
//
// Thread-safety: every operation of Renderer is safe from any thread; one
// lock keeps events, notices and status lines from cutting into each
// other's lines. The writers are called under that lock, in order, so they
// must only queue (flow::Output::Write does) and never call back into the
// renderer. Clean, OneLine and OneLineFull are pure.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/event.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::agent {

// Removes terminal control sequences (CSI, OSC, two-byte escapes) and then
// every control character of Latin-1 other than newline and tab, U+2028
// and U+2029, and the bidi controls: embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069) and marks (U+200E, U+200F, U+061C).
// Bytes that are not UTF-8 become U+FFFD, so that no stray byte reaches a
// terminal that reads it as a control.
std::string Clean(std::string_view text);
// Clean, on one line: words joined by one space, no leading or trailing
// space; cut to its first 200 characters followed by "…" when longer.
std::string OneLine(std::string_view text);
// OneLine without the cut.
std::string OneLineFull(std::string_view text);

// How one output is drawn.
struct Style {
  bool TTY = false;    // the output is a terminal
  bool Color = false;  // colour codes are allowed
};

struct RenderOptions {
  // Take the text as it is (no line end added); must not block.
  std::function<void(std::string)> Out;
  std::function<void(std::string)> Err;
  Style OutStyle;
  Style ErrStyle;
  bool Thinking = false;  // show "thinking" events
  bool Users = false;     // show "user" events
  bool Runs = false;      // react to "run" events
};

class Renderer {
 public:
  explicit Renderer(RenderOptions options);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Draws one event.
  void Render(const Event& ev);
  // A notice line on standard error ("notice: ..." or a yellow "• ...").
  void Notice(std::string_view text);
  template <class... Args>
  void Noticef(fmt::format_string<Args...> format, Args&&... args) {
    Notice(fmt::format(format, std::forward<Args>(args)...));
  }
  // A status line "zelk: <text>" on standard error, dim. The text is ours,
  // written as it is.
  void Status(std::string_view text);
  template <class... Args>
  void Statusf(fmt::format_string<Args...> format, Args&&... args) {
    Status(fmt::format(format, std::forward<Args>(args)...));
  }
  // Ends an open thinking block and any unfinished line on both outputs;
  // for when a command stops rendering.
  void Finish();

 private:
  struct Side {
    std::function<void(std::string)> w;
    Style style;
    bool mid = false;    // the last text written did not end with a newline
    bool wrote = false;  // anything was written
    void write(std::string text);
    std::string paint(std::string_view codes, std::string_view text) const;
  };

  // Both outputs are terminals, taken to be one screen. Into one file or
  // pipe (2>&1) nothing is added: each output gets only what it asked for.
  bool sameScreen() const ZELK_REQUIRES(mu_) { return out_.style.TTY && err_.style.TTY; }
  void toOut(std::string text) ZELK_REQUIRES(mu_);
  void errLine(std::string line) ZELK_REQUIRES(mu_);
  void endThinking() ZELK_REQUIRES(mu_);
  void noticeLocked(std::string_view text) ZELK_REQUIRES(mu_);
  void renderLocked(const Event& ev) ZELK_REQUIRES(mu_);

  base::Mutex mu_;
  const RenderOptions opts_;
  Side out_ ZELK_GUARDED_BY(mu_);
  Side err_ ZELK_GUARDED_BY(mu_);
  // Tool call id (its IDKey) -> the tool's one-line name, until its
  // result. Bounded in count and size: wendle may announce calls it never
  // answers, with ids of megabytes.
  std::map<std::string, std::string> tools_ ZELK_GUARDED_BY(mu_);
  std::string lastText_ ZELK_GUARDED_BY(mu_);  // IDKey of the assistant message being written
  std::string thinking_ ZELK_GUARDED_BY(mu_);  // IDKey of the open thinking block
};

}  // namespace zelk::agent
