// The agent stream protocol: prompt, watch and abort streams towards
// wendle's agent and the event lines read back from them.
//
//   auto s = co_await agent::Prompt(ctx, link, text, agent::kFollowUp, false);
//   if (!s.ok()) return s.error();              // ErrRefused, ErrBusy, ...
//   for (;;) {
//     auto ev = co_await (*s)->Next(ctx);
//     if (!ev.ok()) break;                      // base::ErrEOF at the end
//     renderer.Render(*ev);
//   }
//
// Open payloads:
//   prompt  {"kind":"agent","op":"prompt","text"|"length",...,"whenBusy",["thinking":true]}
//   watch   {"kind":"agent","op":"watch",["since"],["thinking":true],["busy":true]}
//   abort   {"kind":"agent","op":"abort"}
// and their accept payloads {"delivered"}, {"head","gap","busy"} and
// {"aborted"}.
//
// Limits: prompts of at most kMaxPrompt bytes, small ones inline in the
// open payload (one exchange), larger ones as stream data under the link's
// flow control; event lines of at most kMaxLine bytes, read through a buffer
// of kReadBuffer bytes. A longer line resets the stream with "EMSGSIZE".
//
// Thread-safety: a Stream is read by one task (Next, and its public fields
// belong to that task); Close may be called from any task and ends a read
// that is waiting. The functions may be called from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event.h"
#include "agent/link.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "loop/task.h"

namespace zelk::agent {

inline constexpr size_t kMaxPrompt = size_t{16} << 20;  // 16,777,216 bytes
inline constexpr size_t kMaxLine = size_t{4} << 20;     // 4,194,304 bytes, line end included
inline constexpr size_t kReadBuffer = 65536;
// A prompt of at most this many bytes goes inline when its open payload
// stays under kMaxInlinePayload bytes.
inline constexpr size_t kMaxInlinePrompt = 61440;
inline constexpr size_t kMaxInlinePayload = 63489;  // exclusive

// What wendle does with a prompt while its agent is busy.
inline constexpr std::string_view kFollowUp = "followUp";  // queue it; the default
inline constexpr std::string_view kSteer = "steer";        // steer the running turn
inline constexpr std::string_view kReject = "reject";      // refuse with "EBUSY"

// The first problem of a prompt, in this order: empty, longer than
// kMaxPrompt, not valid UTF-8; null when it can be sent.
base::Error CheckPrompt(std::string_view text);

// The open payload of a prompt and whether the prompt went inline in it
// (when not, it follows as stream data). An empty whenBusy is kFollowUp.
struct PromptOpening {
  std::string payload;
  bool inline_ = false;
};
PromptOpening PromptPayload(std::string_view text, std::string_view whenBusy, bool thinking);

// The open payload of a watch ("since" left out when empty).
std::string WatchPayload(std::string_view since, bool thinking, bool busy);

// Whether `id` can go back to wendle as a watch's "since": the watch's open
// payload with it (escaped as JSON, every option on) fits in one frame
// (link::kMaxPayload). A longer one would fail the open, or the link.
bool SinceFits(std::string_view id);

// An open prompt or watch stream.
class Stream {
 public:
  explicit Stream(std::shared_ptr<Pipe> pipe);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next event: lines that are empty, not a JSON object of the event
  // form or without "t" are skipped; a "delivered" event updates Delivered.
  // The error that ended the stream otherwise: base::ErrEOF at its end,
  // ErrLineTooLong, a mapped reset (MapError), or ctx's error when ctx ends
  // first (the stream stays as it was).
  loop::Task<base::Result<Event>> Next(base::Context ctx = {});
  // Resets the stream with "ECANCELED"; a waiting Next ends.
  void Close();
  const base::Signal& Done() const { return pipe_->Done(); }

  // Prompt: the delivered id from the accept payload, replaced by each
  // later "delivered" event.
  std::string Delivered;
  // Watch: the id of the newest event wendle holds.
  std::string Head;
  // Watch: the replay from the asked id is incomplete.
  bool Gap = false;
  // Watch: whether the agent is busy; nullopt when wendle did not say.
  std::optional<bool> Busy;

 private:
  friend class InventoryStream;
  // One line without its line end ("\n", "\r"); base::ErrEOF when the
  // stream ended with nothing collected; other failures unmapped.
  loop::Task<base::Result<std::string>> readLine(base::Context ctx);

  std::shared_ptr<Pipe> pipe_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  std::string partial_;  // a line collected so far, across reads
};

// Sends a prompt (after CheckPrompt) and gives its stream with the writing
// side closed; read its events with Next. ErrRefused when the link is not
// Allowed; a refusal or failure of the open mapped by MapError. ctx bounds
// the open and the sending of the prompt (give it a deadline); ending it
// then resets the stream with "ECANCELED".
loop::Task<base::Result<std::shared_ptr<Stream>>> Prompt(base::Context ctx, std::shared_ptr<Link> link,
                                                         std::string text, std::string whenBusy, bool thinking);

// Opens a watch from `since` (the start of what wendle holds when empty),
// with thinking deltas and busy reports when asked.
loop::Task<base::Result<std::shared_ptr<Stream>>> Watch(base::Context ctx, std::shared_ptr<Link> link,
                                                        std::string since, bool thinking, bool busy);

// Asks wendle to abort its agent's run; true when a run was aborted. Reads
// and drops what wendle still sends until the stream ends or ctx does
// (then the stream is reset with "ECANCELED"); give ctx a deadline.
loop::Task<base::Result<bool>> Abort(base::Context ctx, std::shared_ptr<Link> link);

// What a watcher has shown, per event id, so that a watch that reconnects
// with "since" prints no text twice. Holds at most kMaxTrackedIDs ids,
// forgetting the oldest first, each by its bounded key (IDKey), so that
// long ids cost no more than short ones. An id that cannot go back as
// "since" (SinceFits) is not taken as one: the next watch starts from the
// last id that can, and what it replays that was shown is held back.
//
// Thread-safety: used by one task.
class Tracker {
 public:
  static constexpr size_t kMaxTrackedIDs = 4096;

  // The event to show, or nullopt when it was shown already. Events
  // without an id always show; "text" and "thinking" deltas show only the
  // bytes not printed yet (cut at a character start), with Line rewritten
  // to match; any other event shows the first time its id is seen.
  std::optional<Event> Filter(const Event& ev);
  // A new stream starts: forgets the bytes received on the old one.
  void Reconnected();
  // The id of the newest event whose id can go back to wendle: the "since"
  // of the next watch.
  const std::string& Since() const { return last_; }
  // Starts from `id`, unless it cannot go back to wendle (then from where
  // the tracker was).
  void Resume(std::string id);
  // An id was too long to be taken as "since" (once true, stays true).
  bool LeftOut() const { return leftOut_; }

 private:
  struct Seen {
    size_t printed = 0;  // delta bytes shown
    size_t recv = 0;     // delta bytes received on the current stream
    bool shown = false;  // a non-streaming event was shown
  };
  Seen& entry(const std::string& key);

  std::map<std::string, Seen> ids_;  // by IDKey
  std::deque<std::string> order_;    // keys in the order first seen
  std::string last_;
  bool leftOut_ = false;
};

}  // namespace zelk::agent
