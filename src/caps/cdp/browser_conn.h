// The relay's connection to a browser's DevTools websocket, and the reader
// of its messages.
//
// Dial learns the websocket address from the endpoint's "/json/version"
// (dialling it only when it is on the endpoint's own host) or, for an
// endpoint that only answers on the websocket, asks the browser
// "Browser.getVersion". A BrowserConn lives on the strand of the task that
// dialled it: reads (ReadSome, MessageReader) run only there. Writes come
// from any task: each is one whole text message, queued and written in
// order by one writer on that strand, so concurrent writers never
// interleave. Write waits for its message's write; Send only queues it, so
// that a pump can read its next message while the browser takes this one,
// and WaitSendRoom bounds what Send has queued.
//
// MessageReader keeps one buffer reserved from the link's allocation budget:
// it starts at 4 KiB and doubles up to 64 MiB plus one byte. A message that
// fit in the 4 KiB buffer is copied out of it, and the buffer is read into
// again; a larger one is handed out with the buffer whole, so the caller
// keeps it without a copy, and the next message starts a new 4 KiB buffer.
//
// Thread-safety: BrowserConn's Write, Close and Abort may be called from any
// thread; ReadSome only on the connection's strand, by one task at a time.
// A MessageReader is used by one task at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "browser/options.h"
#include "caps/cdp/guard.h"
#include "devtools/websocket.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::caps::cdp {

inline constexpr std::size_t kMaxBrowserMessage = std::size_t{64} << 20;
inline constexpr std::size_t kBrowserReadLimit = kMaxBrowserMessage + 1;
inline constexpr std::size_t kReaderStart = 4096;
inline constexpr std::size_t kMaxVersionBody = std::size_t{1} << 20;
inline constexpr std::int64_t kGetVersionID = 1073741824;
// What Send may have queued and not yet written: past either bound,
// WaitSendRoom waits for the writer.
inline constexpr std::size_t kMaxSendBacklog = 256;
inline constexpr std::size_t kMaxSendBacklogBytes = std::size_t{1} << 20;

// "ENOBUFS: shared HTTP/CDP allocation limit": the link's allocation budget
// refused a reservation.
extern const base::Error ErrSharedBudget;
// "websocket: message too big".
extern const base::Error& ErrMessageTooBig();

// The close status a read error carries (the peer's close frame), or 0.
[[nodiscard]] int CloseStatusOf(const base::Error& err);

class BrowserConn : public std::enable_shared_from_this<BrowserConn> {
 public:
  BrowserConn(loop::Executor strand, std::shared_ptr<zelk::devtools::internal::WebSocket> ws);

  // The next piece of the current message; on the connection's strand only.
  loop::Task<base::Result<zelk::devtools::internal::Piece>> ReadSome(std::span<char> buf);

  // Writes one text message after those queued before it. A message still
  // queued when `ctx` ends is taken out and fails then (ctx.Err()), however
  // long the write before it takes; one being written when it ends closes
  // the connection at once, since half a frame cannot be taken back. Once a
  // write failed, every later one fails with that error.
  loop::Task<base::Error> Write(base::Context ctx, std::string text);
  // Write without a deadline.
  loop::Task<base::Error> Write(std::string text) { return Write(base::Context::Background(), std::move(text)); }

  // Queues one text message after those queued before it and returns at
  // once. `done` then runs exactly once, on the connection's strand with no
  // lock held, with the outcome of the message's write (as Write's, without
  // a deadline). An error now (the connection failed or is closing) means
  // the message was not queued and `done` never runs.
  [[nodiscard]] base::Error Send(std::string text, std::function<void(const base::Error&)> done);
  // As Send, but from a task on the connection's strand: when nothing is
  // queued or being written, the message is written right here, and `done`
  // has run when this returns; otherwise it is queued as Send queues it.
  // Saves a hand-off to the writer for each message of a pump that finds
  // the socket idle; a message that waits for the socket holds its caller
  // back as a full backlog would.
  [[nodiscard]] loop::Task<base::Error> SendHere(std::string text, std::function<void(const base::Error&)> done);
  // Waits until the messages queued with Send and not yet written leave
  // room for one more of `n` bytes: fewer than kMaxSendBacklog of them, and
  // their bytes and `n` within kMaxSendBacklogBytes, or none at all (so a
  // message of any size gets through alone). The connection's error once it
  // failed; base::ErrCanceled when `stop` is stopped (or the task cancelled)
  // while there is no room.
  loop::Task<base::Error> WaitSendRoom(std::size_t n, std::stop_token stop);

  // The closing handshake with status 1000 and no reason, after the writes
  // queued before it. Later writes fail.
  void Close();
  // Closes the socket at once; reads and writes in progress fail.
  void Abort();

  const loop::Executor& Strand() const { return strand_; }

 private:
  // Where the writer leaves a message's outcome for its waiting caller.
  struct Outcome {
    base::Mutex mu;
    std::optional<base::Error> result ZELK_GUARDED_BY(mu);
    std::shared_ptr<loop::Waker> waker ZELK_GUARDED_BY(mu);
  };
  struct Item {
    std::string text;
    base::Context ctx;
    bool close = false;
    std::shared_ptr<Outcome> outcome;              // Write's; null for a close or a Send
    std::function<void(const base::Error&)> sent;  // Send's
  };
  static loop::Task<void> writer(std::shared_ptr<BrowserConn> self);
  // Records the end of one Send's write.
  void sentLocked(std::size_t size) ZELK_REQUIRES(mu_);
  // Whether Send's backlog has room for `n` more bytes.
  [[nodiscard]] bool roomLocked(std::size_t n) const ZELK_REQUIRES(mu_);
  // WaitSendRoom's test, run under mu_.
  std::function<std::optional<base::Error>()> sendRoom(std::size_t n, std::stop_token stop);

  const loop::Executor strand_;
  const std::shared_ptr<zelk::devtools::internal::WebSocket> ws_;
  base::Mutex mu_;
  std::deque<Item> queue_ ZELK_GUARDED_BY(mu_);
  bool writing_ ZELK_GUARDED_BY(mu_) = false;
  base::Error failed_ ZELK_GUARDED_BY(mu_);  // sticky once a write failed or the socket closed
  // Send's messages queued or being written, and their bytes.
  std::size_t backlog_ ZELK_GUARDED_BY(mu_) = 0;
  std::size_t backlogBytes_ ZELK_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<loop::Waker>> roomWaiters_ ZELK_GUARDED_BY(mu_);
};

class MessageReader {
 public:
  // Takes bytes from the link's budget without waiting; nullopt refuses.
  using ReserveFn = Guard::ReserveFn;

  struct Message {
    bool text = false;
    std::string data;
  };

  explicit MessageReader(ReserveFn reserve) : reserve_(std::move(reserve)) {}
  ~MessageReader() { Release(); }
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next whole message. ErrSharedBudget when a growth is refused (what
  // was read is dropped); ErrMessageTooBig past kMaxBrowserMessage. Runs on
  // the connection's strand.
  loop::Task<base::Result<Message>> ReadMessage(BrowserConn& conn);
  // Grows the buffer to `size` reserved bytes, keeping what was read; false
  // when the budget refuses.
  [[nodiscard]] bool Grow(std::size_t size);
  // Drops the buffer and gives its reservation back.
  void Release();

  // For tests: the reserved capacity (0 when none).
  [[nodiscard]] std::size_t Capacity() const { return reservation_ ? cap_ : 0; }

 private:
  ReserveFn reserve_;
  std::optional<Reservation> reservation_;
  std::string data_;  // sized to the capacity; len_ bytes read
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  bool used_ = false;
};

struct Dialed {
  std::shared_ptr<BrowserConn> conn;
  std::string product;
  std::string protocolVersion;
};

// Product, protocol version and websocket address from "/json/version"
// under `base`; every error names the redacted version address.
struct VersionInfo {
  std::string product;
  std::string protocolVersion;
  std::string webSocketURL;
};
loop::Task<base::Result<VersionInfo>> FetchVersion(base::Context ctx, std::string base);

// Connects to the endpoint's browser on the calling task's strand, which the
// connection keeps. `reader` is needed only for a websocket-only endpoint.
loop::Task<base::Result<Dialed>> Dial(base::Context ctx, MessageReader* reader, browser::Endpoint endpoint);

// "Browser.getVersion" on a websocket-only connection: product and protocol
// version. Messages before its answer are skipped.
loop::Task<base::Result<std::pair<std::string, std::string>>> GetVersion(base::Context ctx, BrowserConn& conn,
                                                                         MessageReader& reader);

}  // namespace zelk::caps::cdp
