/*
 * Builds and opens the agent's prompt, watch and abort streams over a Link, reads
 * newline-delimited JSON event lines back from them, and filters replayed events for a watcher
 * that reconnects. Prompt and Watch open a Pipe with a JSON payload, copy fields from the accept
 * payload into a new Stream, and close the writing side. Next then pulls lines through readLine,
 * which keeps a fixed read buffer and a partial line across reads, so a read ended by its context
 * loses nothing. Tracker sits after Next: per event id key, it records how many delta bytes were
 * printed and received, cuts the repeated prefix out of replayed deltas and rewrites their line to
 * match.
 */
#include "agent/stream.h"

#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/errors.h"
#include "agent/id_key.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "link/limits.h"
#include "loop/wait.h"

namespace zelk::agent {

// The checks run in a fixed order, so a prompt that is both too long and invalid reports
// ErrPromptTooLong. The UTF-8 walk steps over ASCII bytes one at a time and hands every other lead
// byte to ValidRuneLength. For "caf\xe9" the last byte starts a sequence with nothing after it, so
// the result is ErrPromptNotText.
base::Error CheckPrompt(std::string_view text) {
  if (text.empty()) return ErrEmptyPrompt;
  if (text.size() > kMaxPrompt) return ErrPromptTooLong;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    // ValidRuneLength sees everything from i to the end, so a sequence cut off by the end of the
    // text also gives 0.
    size_t n = json::ValidRuneLength(text.substr(i));
    if (n == 0) return ErrPromptNotText;
    i += n;
  }
  return {};
}

// The payload is built inline first. Only when that attempt is too big is it rebuilt with a
// "length" field instead, and the caller then sends the text as stream data.
PromptOpening PromptPayload(std::string_view text, std::string_view whenBusy, bool thinking) {
  if (whenBusy.empty()) whenBusy = kFollowUp;
  // Captures text and whenBusy by reference, so both builds see the defaulted whenBusy.
  auto build = [&](bool inlined) {
    json::ObjectWriter w;
    w.Field("kind", kKind).Field("op", "prompt");
    if (inlined) {
      w.Field("text", text);
    } else {
      w.Field("length", static_cast<uint64_t>(text.size()));
    }
    w.Field("whenBusy", whenBusy);
    w.FieldOmitEmpty("thinking", thinking);
    return w.Text();
  };
  // Both limits are needed. A text of at most kMaxInlinePrompt bytes can still grow past
  // kMaxInlinePayload once escaped, as a text of kMaxInlinePrompt '<' bytes does in the tests, so
  // the finished payload is measured too, against an exclusive bound.
  if (text.size() <= kMaxInlinePrompt) {
    std::string payload = build(true);
    if (payload.size() < kMaxInlinePayload) return {std::move(payload), true};
  }
  return {build(false), false};
}

// FieldOmitEmpty leaves out an empty since and false flags, so WatchPayload("", false, false)
// holds only kind and op.
std::string WatchPayload(std::string_view since, bool thinking, bool busy) {
  json::ObjectWriter w;
  w.Field("kind", kKind).Field("op", "watch");
  w.FieldOmitEmpty("since", since);
  w.FieldOmitEmpty("thinking", thinking);
  w.FieldOmitEmpty("busy", busy);
  return w.Text();
}

bool SinceFits(std::string_view id) {
  // An id that fits even with every byte escaped (six bytes for one) is
  // judged without writing the payload out: events carry ids, and most are
  // short.
  if (id.size() <= link::kMaxPayload / 8) return true;
  return WatchPayload(id, true, true).size() <= link::kMaxPayload;
}

namespace {

// Reads from `pipe`, giving up when ctx ends (the pipe stays as it was).
loop::Task<link::IOResult> readSome(Pipe& pipe, base::Context ctx, std::span<uint8_t> buf) {
  // A context that has already ended fails at once, without starting a read.
  if (ctx.Done()) co_return link::IOResult{0, ctx.Err()};
  std::stop_token stop = ctx.StopToken();
  // When the context can never be stopped, the read is awaited alone and no stop waiter is
  // started.
  if (!stop.stop_possible()) {
    auto read = pipe.Read(buf);
    co_return co_await std::move(read);
  }
  using boost::asio::experimental::awaitable_operators::operator||;
  auto read = pipe.Read(buf);
  std::vector<std::stop_token> tokens{stop};
  auto ended = loop::WaitAny(std::move(tokens));
  // Races the read against the context's stop token. The operator|| of Boost.Asio's awaitable
  // operators cancels whichever finishes second and yields a variant whose index names the one
  // that finished first.
  auto r = co_await (std::move(read) || std::move(ended));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  // The stop won, so no bytes are reported. ErrCanceled is used when ctx.Err() is still null.
  co_return link::IOResult{0, ctx.Err() ? ctx.Err() : base::ErrCanceled};
}

// As readSome, for a whole write.
loop::Task<link::IOResult> writeAll(Pipe& pipe, base::Context ctx, std::span<const uint8_t> data) {
  if (ctx.Done()) co_return link::IOResult{0, ctx.Err()};
  using boost::asio::experimental::awaitable_operators::operator||;
  auto write = pipe.Write(data);
  std::vector<std::stop_token> tokens{ctx.StopToken()};
  auto ended = loop::WaitAny(std::move(tokens));
  auto r = co_await (std::move(write) || std::move(ended));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return link::IOResult{0, ctx.Err() ? ctx.Err() : base::ErrCanceled};
}

// Strips every trailing "\n" and "\r", so a line ending in "\r\n" loses both.
void trimEOL(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

// buf_ is sized once to kReadBuffer; pos_ and len_ mark its unread bytes.
Stream::Stream(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)), buf_(kReadBuffer) {}

// Resetting the pipe ends a Next that waits on it from another task; the result of Reset is
// ignored.
void Stream::Close() { (void)pipe_->Reset("ECANCELED"); }

// Moves bytes from buf_[pos_, len_) into partial_, up to and including the next newline, and
// refills the buffer only when it is used up. partial_ survives a read that ends with the context,
// so a later call resumes the same line.
loop::Task<base::Result<std::string>> Stream::readLine(base::Context ctx) {
  for (;;) {
    if (pos_ < len_) {
      const auto* begin = buf_.data() + pos_;
      const auto* nl = static_cast<const uint8_t*>(std::memchr(begin, '\n', len_ - pos_));
      // take counts the newline, so kMaxLine bounds a line together with its line end: a line of
      // exactly kMaxLine bytes passes, and one byte more does not.
      size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : len_ - pos_;
      if (partial_.size() + take > kMaxLine) {
        // On an overlong line, everything collected or buffered is thrown away and its memory
        // released before the reset, so the stream is never read on from the middle of that line.
        partial_.clear();
        partial_.shrink_to_fit();
        pos_ = len_ = 0;
        (void)pipe_->Reset("EMSGSIZE");
        co_return ErrLineTooLong;
      }
      partial_.append(reinterpret_cast<const char*>(begin), take);
      pos_ += take;
      if (nl) {
        // Assigning a fresh string after the move gives partial_ a known empty state for the next
        // line.
        std::string line = std::move(partial_);
        partial_ = std::string();
        trimEOL(line);
        co_return line;
      }
    }
    // Every buffered byte was consumed above, so the buffer starts again at 0 before the refill.
    pos_ = len_ = 0;
    auto read = readSome(*pipe_, ctx, buf_);
    link::IOResult r = co_await std::move(read);
    if (r.n > 0) {
      len_ = r.n;
      continue;
    }
    // At the end of the stream, a last line without a newline is still returned; the following
    // call then gets ErrEOF.
    if (base::Is(r.err, base::ErrEOF) && !partial_.empty()) {
      std::string line = std::move(partial_);
      partial_ = std::string();
      trimEOL(line);
      co_return line;
    }
    // A read of zero bytes with no error is taken as the end of the stream.
    if (!r.err) r.err = base::ErrEOF;
    co_return r.err;
  }
}

// Lines that ParseEvent rejects are skipped in a loop, so one call may read many lines. Only a
// read error ends the call, and it passes through MapError first.
loop::Task<base::Result<Event>> Stream::Next(base::Context ctx) {
  for (;;) {
    auto read = readLine(ctx);
    base::Result<std::string> line = co_await std::move(read);
    if (!line.ok()) co_return MapError(line.error());
    std::optional<Event> ev = ParseEvent(*line);
    if (!ev) continue;
    if (ev->T == "delivered") Delivered = ev->Delivered;
    co_return std::move(*ev);
  }
}

namespace {

// The accept payload as an object; null when it does not decode.
std::optional<json::Value> acceptObject(const std::string& payload) {
  // An empty accept payload counts as no object. Duplicate keys are allowed, so a payload that
  // repeats a key still decodes.
  if (payload.empty()) return std::nullopt;
  auto v = json::ParseValue(payload, {.allowDuplicateKeys = true});
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

loop::Task<base::Result<std::shared_ptr<Stream>>> Prompt(base::Context ctx, std::shared_ptr<Link> link,
                                                         std::string text, std::string whenBusy, bool thinking) {
  // The prompt is checked before the link is asked, so a bad prompt opens nothing.
  if (auto err = CheckPrompt(text)) co_return err;
  if (!link->Allowed()) co_return ErrRefused;
  PromptOpening opening = PromptPayload(text, whenBusy, thinking);
  auto open = link->Open(ctx, std::move(opening.payload));
  base::Result<std::shared_ptr<Pipe>> pipe = co_await std::move(open);
  if (!pipe.ok()) co_return MapError(pipe.error());
  // The Stream shares the pipe from here on. Delivered is taken only when the accept payload's
  // "delivered" decodes as a string; otherwise it stays empty.
  auto s = std::make_shared<Stream>(*pipe);
  if (auto accept = acceptObject((*pipe)->Opened())) {
    std::string delivered;
    json::Fields f;
    f.String(*accept, "delivered", delivered);
    if (f.ok()) s->Delivered = std::move(delivered);
  }
  // Text that did not go inline follows as data on the open pipe. A failed or short write resets
  // the pipe, and ErrUnexpectedEOF is reported when the write gave no error.
  if (!opening.inline_) {
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto write = writeAll(**pipe, ctx, data);
    link::IOResult w = co_await std::move(write);
    if (w.err || w.n != text.size()) {
      (void)(*pipe)->Reset("ECANCELED");
      co_return MapError(w.err ? w.err : base::ErrUnexpectedEOF);
    }
  }
  // Closing the writing side marks the end of the prompt data; a failure here fails the whole
  // call.
  if (auto err = (*pipe)->CloseWrite()) co_return MapError(err);
  co_return s;
}

loop::Task<base::Result<std::shared_ptr<Stream>>> Watch(base::Context ctx, std::shared_ptr<Link> link,
                                                        std::string since, bool thinking, bool busy) {
  if (!link->Allowed()) co_return ErrRefused;
  auto open = link->Open(ctx, WatchPayload(since, thinking, busy));
  base::Result<std::shared_ptr<Pipe>> pipe = co_await std::move(open);
  if (!pipe.ok()) co_return MapError(pipe.error());
  auto s = std::make_shared<Stream>(*pipe);
  if (auto accept = acceptObject((*pipe)->Opened())) {
    std::string head;
    bool gap = false;
    json::Fields f;
    f.String(*accept, "head", head);
    f.Bool(*accept, "gap", gap);
    // busy is read apart from the Fields check, so a valid "busy" is kept even when "head" or
    // "gap" has the wrong type, while head and gap are taken together or not at all. For example,
    // {"head":5,"busy":true} leaves Head empty, Gap false and Busy true.
    const json::Value* b = accept->Find("busy");
    if (b && b->IsBool()) s->Busy = b->GetBool();
    if (f.ok()) {
      s->Head = std::move(head);
      s->Gap = gap;
    }
  }
  (void)(*pipe)->CloseWrite();
  co_return s;
}

loop::Task<base::Result<bool>> Abort(base::Context ctx, std::shared_ptr<Link> link) {
  if (!link->Allowed()) co_return ErrRefused;
  json::ObjectWriter w;
  w.Field("kind", kKind).Field("op", "abort");
  auto open = link->Open(ctx, w.Text());
  base::Result<std::shared_ptr<Pipe>> pipe = co_await std::move(open);
  if (!pipe.ok()) co_return MapError(pipe.error());
  // aborted stays false when the accept payload is missing, is not an object, or its "aborted" is
  // not a bool.
  bool aborted = false;
  if (auto accept = acceptObject((*pipe)->Opened())) {
    json::Fields f;
    f.Bool(*accept, "aborted", aborted);
    if (!f.ok()) aborted = false;
  }
  // The answer is in: a stream wendle has already ended changes nothing.
  (void)(*pipe)->CloseWrite();
  // What wendle still sends is of no use: drop it until the stream ends.
  std::vector<uint8_t> sink(kReadBuffer);
  // Reads until a read returns no bytes, whether because the stream ended, failed or the context
  // ended. Only the context's end resets the pipe, and none of these cases change the result.
  for (;;) {
    auto read = readSome(**pipe, ctx, sink);
    link::IOResult r = co_await std::move(read);
    if (r.n > 0) continue;
    if (ctx.Done()) (void)(*pipe)->Reset("ECANCELED");
    break;
  }
  co_return aborted;
}

// ---- Tracker ----

namespace {

// `line`, a JSON object, with the value of each of its "delta" members
// replaced by `delta` and every other byte as it was (the page's key order
// and spelling); nullopt when it does not decode as an object.
std::optional<std::string> withDelta(const std::string& line, std::string_view delta) {
  // The parse keeps each value's source offsets, which the copy below needs in order to splice the
  // new delta into the original bytes.
  auto doc = json::Parse(line, {.allowDuplicateKeys = true});
  if (!doc.ok() || !doc->root().IsObject()) return std::nullopt;
  // Html::kKeep leaves characters such as '<' unescaped; in the tests a delta "abc<d" cut after
  // "ab" comes out as "c<d".
  const std::string quoted = json::Quote(delta, json::Html::kKeep);
  std::string out;
  out.reserve(line.size());
  size_t at = 0;
  // Every "delta", so that a reader that takes the first of twice-named
  // members reads the same as one that takes the last.
  for (const json::Member& m : doc->root().Members()) {
    if (m.key != "delta") continue;
    // Copies the bytes from the end of the last replaced value up to this delta's value, then the
    // new quoted value; at then moves past the old value.
    out.append(line, at, m.value.SourceBegin() - at);
    out += quoted;
    at = m.value.SourceEnd();
  }
  out.append(line, at);
  // The spliced line passes through TerminalSafeJSON, like any parsed Line.
  return TerminalSafeJSON(out);
}

}  // namespace

// Returns the entry for key, creating it if needed; at kMaxTrackedIDs entries, the oldest inserted
// key is dropped first. Looking up a known key does not refresh its place, so eviction goes by
// first sight, not last use.
Tracker::Seen& Tracker::entry(const std::string& key) {
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  if (ids_.size() >= kMaxTrackedIDs) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  return ids_[key];
}

// An id that fails SinceFits leaves last_ as it was and sets leftOut_.
void Tracker::Resume(std::string id) {
  if (!SinceFits(id)) {
    leftOut_ = true;
    return;
  }
  last_ = std::move(id);
}

std::optional<Event> Tracker::Filter(const Event& ev) {
  // Events without an id pass untouched and change no state, Since included.
  if (ev.ID.empty()) return ev;
  // last_ moves on for every fitting id, even when the event is then held back as already shown.
  if (SinceFits(ev.ID)) {
    last_ = ev.ID;
  } else {
    leftOut_ = true;
  }
  Seen& seen = entry(IDKey(ev.ID));
  if (ev.T != "text" && ev.T != "thinking") {
    if (seen.shown) return std::nullopt;
    seen.shown = true;
    return ev;
  }
  // a and n are this delta's start and end offsets within the id's text on the current stream, and
  // p is how many bytes were printed. For example, with "Hello" printed (p = 5) and a delta
  // "Hello, w" after Reconnected (a = 0, n = 8), bytes 5..8, ", w", are shown and printed becomes
  // 8.
  size_t a = seen.recv;
  size_t n = a + ev.Delta.size();
  seen.recv = n;
  size_t p = seen.printed;
  // The whole delta lies within what was already printed.
  if (p >= n) return std::nullopt;
  seen.printed = n;
  // None of this delta was printed before.
  if (a >= p) return ev;
  // Part of the delta was shown already: drop it, and the rest of a
  // character it cuts into.
  std::string_view rest = std::string_view(ev.Delta).substr(p - a);
  // Skips UTF-8 continuation bytes (10xxxxxx), so the shown text starts on a character. With "abc"
  // printed and a replay "ab€d", the cut falls inside the three-byte "€": two bytes are skipped
  // and only "d" shows. printed still advances to n, covering the dropped bytes.
  size_t skip = 0;
  while (skip < rest.size() && (static_cast<unsigned char>(rest[skip]) & 0xC0) == 0x80) skip++;
  Event out = ev;
  out.Delta = std::string(rest.substr(skip));
  // When the line does not decode, Line is kept as it came.
  if (auto line = withDelta(ev.Line, out.Delta)) out.Line = std::move(*line);
  return out;
}

void Tracker::Reconnected() {
  // Only recv is reset. printed and shown carry over, so the new stream's replay is measured
  // against what was already shown.
  for (auto& kv : ids_) kv.second.recv = 0;
}

}  // namespace zelk::agent
