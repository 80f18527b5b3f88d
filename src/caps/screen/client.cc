/*
 * Runs the client end of a provider link over two Unix stream sockets: a bootstrap record read
 * from a hook-supplied descriptor names a "safety" path and a "frames" path, and StartWith dials
 * each, exchanges a challenge-and-nonce hello, and checks the peer through the Verify hooks. Once
 * both lanes are up, four coroutines share one strand and the Impl state: the writer sends queued
 * safety records and heartbeats, the reader decodes heartbeat, grant, revoke and revoked records
 * and drives the broker, the images task passes frame records to the broker, and the watchdog ends
 * the link when the heartbeat lease lapses. The broker is wired back through weak callbacks that
 * turn its revocations and stops into "revoke" records and wait for the matching "revoked"
 * acknowledgement. The client counts as authorized only after the provider has echoed one of its
 * heartbeats. Close trips the shared stop signal that every wait also watches.
 */
#include "caps/screen/client.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "json/writer.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "node/node.h"

namespace zelk::caps::screen {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

namespace {

// Awaited asio operations complete as a tuple led by an error_code instead of throwing, so each
// caller checks the code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kVerifyLimit = std::chrono::milliseconds(500);
constexpr auto kHeartbeat = std::chrono::milliseconds(500);
// Both the last accepted heartbeat and the last advancing echo must be younger than this;
// healthyLocked and the watchdog both test it.
constexpr auto kLease = std::chrono::milliseconds(1500);
constexpr auto kRevokeLimit = std::chrono::milliseconds(1500);
constexpr auto kWatchdog = std::chrono::milliseconds(50);
constexpr auto kFrameAge = std::chrono::milliseconds(500);
// When the write queue already holds this many records, queueRecord and revokeBound close the
// client instead of waiting.
constexpr size_t kWriteQueue = 16;
// Rate passed to readerBudget.Take for every safety record; when Take refuses, the reader stops
// and the client closes.
constexpr double kReaderRate = 16;

// Lexically clean: no "." or ".." segments, no doubled or trailing "/".
bool cleanAbsolute(const std::string& p) {
  // Paths must start with '/' and be at most 103 characters. The root "/" passes: its only segment
  // is empty, but that check is skipped when the size is 1.
  if (p.empty() || p[0] != '/' || p.size() > 103) return false;
  if (p.size() > 1 && p.back() == '/') return false;
  size_t i = 1;
  // The `<=` bound makes the loop also check the segment after the last '/'. Trace "/a/b": i=1
  // gives j=2 and segment "a", then i=3 gives j=npos→4 and segment "b", then i=5 ends the loop.
  // "/a//b" fails on the empty segment.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view seg(p.data() + i, j - i);
    if (p.size() > 1 && (seg.empty() || seg == "." || seg == "..")) return false;
    i = j + 1;
  }
  return true;
}

// "/run/x/s" gives "/run/x"; "/s" has its only '/' at 0 and gives "/". Valid calls this only after
// cleanAbsolute has passed, so a '/' is always present.
std::string folderOf(const std::string& p) {
  size_t k = p.rfind('/');
  return k == 0 ? "/" : p.substr(0, k);
}

}  // namespace

// Accepts only version 1 with Launch and Challenge passing ValidID at 32, two different clean
// paths, and a ParentAuditToken that ParsePeer accepts.
bool Bootstrap::Valid() const {
  if (V != 1) return false;
  if (!ValidID(Launch, 32) || !ValidID(Challenge, 32)) return false;
  if (SafetyPath == FramesPath) return false;
  for (const std::string* p : {&SafetyPath, &FramesPath}) {
    // For SafetyPath, comparing folders is always true; the check binds FramesPath to the same
    // folder as SafetyPath.
    if (!cleanAbsolute(*p) || folderOf(*p) != folderOf(SafetyPath)) return false;
  }
  return ParsePeer(ParentAuditToken).ok();
}

// Parses strictly within kMaxJSON against the allowed key list; any reader failure becomes
// ErrProto. Valid is not applied here, so callers run it.
base::Result<Bootstrap> DecodeBootstrap(std::string_view text) {
  auto v = Strict(text, kMaxJSON);
  if (!v.ok()) return v.error();
  ObjectReader r(*v, {"v", "launch", "safetyPath", "framesPath", "challenge", "parentAuditToken"});
  Bootstrap b;
  r.Int("v", b.V);
  r.String("launch", b.Launch);
  r.String("safetyPath", b.SafetyPath);
  r.String("framesPath", b.FramesPath);
  r.String("challenge", b.Challenge);
  r.String("parentAuditToken", b.ParentAuditToken);
  if (!r.ok()) return ErrProto;
  return b;
}

std::string EncodeBootstrap(const Bootstrap& b) {
  json::ObjectWriter w;
  w.Field("v", b.V)
      .Field("launch", b.Launch)
      .Field("safetyPath", b.SafetyPath)
      .Field("framesPath", b.FramesPath)
      .Field("challenge", b.Challenge)
      .Field("parentAuditToken", b.ParentAuditToken);
  return w.Text();
}

// Every hook refuses with ErrAccess, so Start and StartWithProof fail while reading the bootstrap,
// before any socket is dialed.
Hooks PlatformHooks() {
  // No form of the provider's identity check exists on this platform.
  Hooks h;
  h.BootstrapFile = []() -> base::Result<int> { return ErrAccess; };
  h.Verify = [](int, const Peer&) { return ErrAccess; };
  h.VerifyWithProof = [](int, const Peer&) { return std::make_pair(ProofChecks{}, ErrAccess); };
  h.Monitor = [](int, const Peer&, std::function<void()>, std::stop_token) { return ErrAccess; };
  h.ReadGate = [](int) { return ErrAccess; };
  return h;
}

namespace {

// One safety record.
struct Safety {
  // Never encoded; send and registerLink use it to check with the broker that a "link" record
  // still matches a current registration.
  std::optional<LinkRegistration> Registration;  // not written
  std::string Type;
  int64_t V = 1;
  std::string Launch;
  std::string Connection;
  std::string Seq;
  std::string Echo;
  std::optional<std::string> Link;
  std::optional<std::string> Session;
  std::string RecipientFingerprint;  // with a "link" record
  // When set, encodeSafety adds a fixed browserEvidence object.
  bool Evidence = false;
  std::string Request;
  std::optional<screen::Binding> Binding;
  std::string Scope;
  std::optional<screen::Limits> Limits;
  std::string Reason;
};

// Writes an explicit null when the value is absent, so revoke and revoked records always carry
// both "link" and "session" keys. The decoder's exactKeys demands both keys for those types.
void nullable(json::ObjectWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    w.Field(key, *v);
  } else {
    w.FieldNull(key);
  }
}

// Two shapes: revoke and revoked records always write request, link and session (null when
// absent), plus reason for revoke only. Every other type omits empty fields, treating an empty
// link or session the same as an absent one.
std::string encodeSafety(const Safety& s) {
  json::ObjectWriter w;
  w.Field("type", s.Type).Field("v", s.V).Field("launch", s.Launch).Field("connection", s.Connection);
  if (s.Type == "revoked" || s.Type == "revoke") {
    w.Field("request", s.Request);
    nullable(w, "link", s.Link);
    nullable(w, "session", s.Session);
    if (s.Type == "revoke") w.Field("reason", s.Reason);
    return w.Text();
  }
  w.FieldOmitEmpty("seq", s.Seq).FieldOmitEmpty("echo", s.Echo);
  if (s.Link && !s.Link->empty()) w.Field("link", *s.Link);
  if (s.Session && !s.Session->empty()) w.Field("session", *s.Session);
  if (!s.RecipientFingerprint.empty()) {
    json::ObjectWriter r;
    r.Field("fingerprint", s.RecipientFingerprint).Field("setup", "hub");
    w.Field("recipient", r);
  }
  if (s.Evidence) {
    json::ObjectWriter e;
    e.Field("location", "unknown").Field("provenance", "unresolved").FieldRaw("hosts", "[]");
    w.Field("browserEvidence", e);
  }
  w.FieldOmitEmpty("request", s.Request);
  if (s.Binding) w.FieldRaw("binding", EncodeBinding(*s.Binding));
  w.FieldOmitEmpty("scope", s.Scope);
  if (s.Limits) w.FieldRaw("limits", EncodeLimits(*s.Limits));
  w.FieldOmitEmpty("reason", s.Reason);
  return w.Text();
}

// EOF and cancellation keep their own errors; any other code maps through errno, and a zero value
// falls back to EIO.
base::Error fromCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec == asio::error::operation_aborted) return base::ErrCanceled;
  return base::FromErrno(ec.value() ? ec.value() : EIO);
}

}  // namespace

// Shared state for the client's tasks. The tasks hold shared_ptrs to it, while the broker's
// callbacks hold only weak_ptrs.
struct Client::Impl : public std::enable_shared_from_this<Client::Impl> {
  Hooks hooks;
  std::shared_ptr<ProofObserver> proof;
  // Weak, because Client owns impl_; once the Client is gone, close() does nothing.
  std::weak_ptr<Client> owner;
  Bootstrap bootstrap;
  Peer peer;
  std::string connection;
  std::unique_ptr<Local::socket> safety;
  std::unique_ptr<Local::socket> frames;
  std::shared_ptr<screen::Broker> broker;
  base::Signal stopSig;
  base::Signal* const stop = &stopSig;
  // Set when Close has finished; stopSig is closed first, so that what the
  // broker's close sets off finds the client already stopping.
  std::atomic<bool> closed{false};
  // Closed by heartbeat() the first time the provider echoes a nonzero sequence number. StartWith
  // waits on it, and healthy() stays false until then.
  std::shared_ptr<base::Signal> ready = std::make_shared<base::Signal>();

  // Peer verifications run one at a time.
  base::Mutex gateMu;
  // True while one verification's worker runs; the worker itself clears it and wakes gateWaiters.
  bool gateTaken ZELK_GUARDED_BY(gateMu) = false;
  std::vector<std::shared_ptr<loop::Waker>> gateWaiters ZELK_GUARDED_BY(gateMu);

  // The write queue.
  base::Mutex qMu;
  std::deque<Safety> queue ZELK_GUARDED_BY(qMu);
  std::vector<std::shared_ptr<loop::Waker>> qWaiters ZELK_GUARDED_BY(qMu);

  mutable base::Mutex mu;
  // Set only during StartWith, as a cap on verification deadlines, then reset once the link is
  // ready.
  std::optional<Clock::time_point> authUntil ZELK_GUARDED_BY(mu);
  // sent is the last heartbeat sequence number written, received the last one accepted from the
  // provider, and echoed the highest of ours the provider has echoed back.
  Counter sent ZELK_GUARDED_BY(mu), received ZELK_GUARDED_BY(mu), echoed ZELK_GUARDED_BY(mu);
  Clock::time_point health ZELK_GUARDED_BY(mu){}, echoAt ZELK_GUARDED_BY(mu){};
  // Open while a broker stop waits on revocations; authorized() is false until it closes.
  std::shared_ptr<base::Signal> stopAck ZELK_GUARDED_BY(mu);
  Clock::time_point revokeUntil ZELK_GUARDED_BY(mu){};
  std::string revokeID ZELK_GUARDED_BY(mu);
  std::shared_ptr<base::Signal> revokeAck ZELK_GUARDED_BY(mu);
  // At most one outstanding revoke: its request ID, the record sent and the signal that a matching
  // "revoked" closes, valid until revokeUntil.
  std::optional<Safety> revokeMessage ZELK_GUARDED_BY(mu);
  // Touched only by the reader task, so it needs no lock.
  TokenBudget readerBudget;  // the reader task's own

  bool stopped() const { return stop->Closed(); }
  Clock::time_point now() const { return loop::Now(hooks.Clock); }
  void close() {
    if (auto c = owner.lock()) c->Close();
  }

  Safety base(std::string type) const {
    Safety s;
    s.Type = std::move(type);
    s.Launch = bootstrap.Launch;
    s.Connection = connection;
    return s;
  }

  // Strict `<` here and `>=` in the watchdog agree at the boundary. With health 1000 ms old and
  // echoAt 1600 ms old, the link is unhealthy and the watchdog revokes.
  bool healthyLocked(Clock::time_point now) const ZELK_REQUIRES(mu) {
    return now - health < kLease && now - echoAt < kLease;
  }
  bool healthy() const {
    if (stopped() || !ready->Closed()) return false;
    base::MutexLock lock(mu);
    return healthyLocked(now());
  }
  // Healthy and also not waiting on an unacknowledged stop or revoke; the broker reads this
  // through the Authorized wiring.
  bool authorized() const {
    if (!healthy()) return false;
    base::MutexLock lock(mu);
    if (stopAck && !stopAck->Closed()) return false;
    if (revokeAck && !revokeAck->Closed()) return false;
    return true;
  }

  // ---- reading and writing ----

  // Bytes taken off the frames lane so far. Counted as each read returns,
  // on the lanes' strand, so that the reader, on the same strand, sees it
  // match what the lane still holds (framesArrived).
  std::atomic<uint64_t> framesTaken{0};

  // Fills `buf` from the lane. The bytes are read here rather than by a
  // composed read, so that none are taken off the lane uncounted.
  loop::Task<base::Error> readFull(Local::socket& sock, std::span<uint8_t> buf, std::optional<Clock::time_point> by) {
    // ReadGate is consulted once per call, before any byte is taken; a missing hook or any gate
    // error refuses the read.
    if (!hooks.ReadGate) co_return ErrAccess;
    if (auto err = hooks.ReadGate(sock.native_handle())) co_return ErrAccess;
    // Only reads from the frames socket advance framesTaken.
    const bool counted = &sock == frames.get();
    size_t got = 0;
    while (got < buf.size()) {
      // Nonblocking recv. When no data is there, the loop waits for readability, the stop signal
      // or `by`, then retries. A nullopt `by` waits without limit but still ends on stop.
      const ssize_t n = ::recv(sock.native_handle(), buf.data() + got, buf.size() - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        if (counted) framesTaken.fetch_add(static_cast<uint64_t>(n));
        continue;
      }
      // The peer closed the lane before `buf` was full.
      if (n == 0) co_return base::ErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::FromErrno(errno);
      std::vector<std::stop_token> ends{stop->Token()};
      auto readable = co_await (sock.async_wait(Local::socket::wait_read, kTuple) ||
                                loop::WaitAny(std::move(ends), by, hooks.Clock));
      // Index 1 means the wait ended first: a deadline becomes ErrTimeout, the stop becomes
      // ErrAccess.
      if (readable.index() == 1) co_return std::get<1>(readable) == loop::kDeadline ? base::ErrTimeout : ErrAccess;
      if (auto [ec] = std::get<0>(readable); ec) co_return fromCode(ec);
    }
    co_return base::Error();
  }

  // Where the frames lane stands: the bytes taken and those waiting to be
  // read. Run on the lanes' strand.
  uint64_t framesArrived() const {
    int waiting = 0;
    if (frames && ::ioctl(frames->native_handle(), FIONREAD, &waiting) != 0) waiting = 0;
    return framesTaken.load() + static_cast<uint64_t>(std::max(waiting, 0));
  }

  struct Record {
    std::string json;
    std::vector<uint8_t> payload;
    Clock::time_point first{};
    // Taken from framesTaken before the first byte; images passes it to broker->Frame.
    uint64_t at = 0;  // where it began on the frames lane
  };

  // One record: no time limit for its first byte, then `timeout` for the
  // rest.
  loop::Task<base::Result<Record>> readRecord(Local::socket& sock, size_t maxPayload, Clock::duration timeout) {
    uint8_t head[4];
    Record r;
    r.at = framesTaken.load();
    // The first byte is read alone, so idle time between records is not charged to the timeout.
    if (auto err = co_await readFull(sock, std::span<uint8_t>(head, 1), std::nullopt)) co_return err;
    r.first = now();
    const auto by = r.first + timeout;
    if (auto err = co_await readFull(sock, std::span<uint8_t>(head + 1, 3), by)) co_return err;
    const uint32_t jlen = ReadLength(head);
    if (jlen == 0 || jlen > kMaxJSON) co_return ErrMsgSize;
    r.json.resize(jlen);
    if (auto err = co_await readFull(sock, std::span<uint8_t>(reinterpret_cast<uint8_t*>(r.json.data()), jlen), by)) {
      co_return err;
    }
    // The parse only validates here; callers decode the text again.
    if (auto v = Strict(r.json, kMaxJSON); !v.ok()) co_return v.error();
    // head is reused for the payload length.
    if (auto err = co_await readFull(sock, std::span<uint8_t>(head, 4), by)) co_return err;
    const uint32_t plen = ReadLength(head);
    if (plen > maxPayload) co_return ErrMsgSize;
    r.payload.resize(plen);
    if (plen > 0) {
      if (auto err = co_await readFull(sock, std::span<uint8_t>(r.payload.data(), plen), by)) co_return err;
    }
    co_return r;
  }

  // Takes the bytes by value so the buffer outlives the co_await. The write races the stop signal
  // and `by`.
  loop::Task<base::Error> writeBytes(Local::socket& sock, std::string bytes, Clock::time_point by) {
    std::vector<std::stop_token> ends{stop->Token()};
    auto got = co_await (asio::async_write(sock, asio::buffer(bytes), kTuple) ||
                         loop::WaitAny(std::move(ends), by, hooks.Clock));
    if (got.index() == 1) co_return std::get<1>(got) == loop::kDeadline ? base::ErrTimeout : ErrAccess;
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return fromCode(ec);
    co_return base::Error();
  }

  // ---- peer verification ----

  loop::Task<base::Error> verifyPeer(Local::socket& sock, std::string lane) {
    ProofObserver::ReportFunc report = proof ? proof->Begin() : ProofObserver::ReportFunc();
    struct Answer {
      ProofChecks checks;
      base::Error err;
    };
    // The worker's answer, handed over under its lock.
    struct Result {
      base::Mutex mu;
      std::optional<Answer> answer ZELK_GUARDED_BY(mu);
    };
    auto result = std::make_shared<Result>();
    auto resultWaker = std::make_shared<loop::Waker>();
    bool started = false;
    std::optional<Answer> taken;
    base::Error out = ErrAccess;
    auto finish = [&]() {
      // Lose marks a worker that was started but whose answer was never collected.
      if (started && !taken && proof) proof->Lose();
      if (report) report(lane, taken ? std::optional<ProofChecks>(taken->checks) : std::nullopt, !out);
    };
    if (stopped() || (!hooks.Verify && !hooks.VerifyWithProof)) {
      finish();
      co_return out;
    }
    Clock::time_point deadline = now() + kVerifyLimit;
    {
      base::MutexLock lock(mu);
      // During start, the start limit may end before the verification limit.
      if (authUntil && *authUntil < deadline) deadline = *authUntil;
    }
    if (deadline <= now()) {
      finish();
      co_return out;
    }
    // Take the gate.
    auto takeGate = [&]() -> std::optional<bool> {
      gateMu.AssertHeld();  // WaitReady calls this with gateMu held
      if (stopped() || now() >= deadline) return false;
      if (!gateTaken) {
        gateTaken = true;
        return true;
      }
      return std::nullopt;
    };
    std::vector<std::stop_token> none;
    auto gate = co_await (loop::WaitReady<bool>(gateMu, &gateWaiters, stop->Token(), takeGate) ||
                          loop::WaitAny(std::move(none), deadline, hooks.Clock));
    const bool gotGate = gate.index() == 0 && std::get<0>(gate) && *std::get<0>(gate);
    if (!gotGate) {
      finish();
      co_return out;
    }
    // The worker holds self, result and resultWaker, so it finishes safely even if this coroutine
    // has already returned. It releases the gate itself for that reason.
    auto self = shared_from_this();
    const int fd = sock.native_handle();
    const Peer p = peer;
    const bool withProof = proof && hooks.VerifyWithProof;
    auto task = [self, fd, p, withProof, result, resultWaker] {
      Answer a;
      if (withProof) {
        auto r = self->hooks.VerifyWithProof(fd, p);
        a.checks = r.first;
        a.err = r.second;
      } else {
        a.err = self->hooks.Verify ? self->hooks.Verify(fd, p) : ErrAccess;
      }
      {
        base::MutexLock lock(result->mu);
        result->answer = a;
      }
      {
        // The gate is released only after the answer is stored, so the next verification cannot
        // start before this one's result is visible.
        base::MutexLock lock(self->gateMu);
        self->gateTaken = false;
        loop::WakeAll(self->gateWaiters);
      }
      resultWaker->Wake();
      return true;
    };
    // If the pool refuses the task, it never runs, so the gate is released here instead.
    if (!loop::DefaultPool().TryPost([task]() mutable { (void)task(); })) {
      base::MutexLock lock(gateMu);
      gateTaken = false;
      loop::WakeAll(gateWaiters);
      finish();
      co_return out;
    }
    started = true;
    std::vector<std::stop_token> ends{stop->Token()};
    // Only a wake counts; a deadline or stop leaves `taken` empty, and finish then reports a lost
    // proof.
    auto got = co_await (resultWaker->Wait(deadline, hooks.Clock) || loop::WaitAny(std::move(ends)));
    if (got.index() == 0 && std::get<0>(got) == loop::kWoken) {
      base::MutexLock lock(result->mu);
      taken = result->answer;
    }
    // The deadline is checked again because the answer may have been stored after the deadline
    // passed.
    if (taken && !stopped() && !taken->err && now() < deadline) out = base::Error();
    finish();
    co_return out;
  }

  // ---- start ----

  loop::Task<base::Result<std::unique_ptr<Local::socket>>> dial(std::string path, std::string lane,
                                                                Clock::time_point by) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_unique<Local::socket>(ex);
    std::vector<std::stop_token> ends{stop->Token()};
    auto got = co_await (sock->async_connect(Local::endpoint(path), kTuple) ||
                         loop::WaitAny(std::move(ends), by, hooks.Clock));
    // Close-on-exec is set before the result is inspected, so it is set even on a socket that
    // fails to connect.
    loop::CloseOnExec(*sock);
    if (got.index() == 1) co_return ErrAccess;
    auto [cerr] = std::get<0>(got);
    if (cerr) co_return ErrAccess;
    if (co_await verifyPeer(*sock, lane)) co_return ErrAccess;
    const std::string nonce = ID(32);
    json::ObjectWriter w;
    w.Field("v", 1)
        .Field("lane", lane)
        .Field("launch", bootstrap.Launch)
        .Field("challenge", bootstrap.Challenge)
        .Field("clientNonce", nonce)
        .FieldOmitEmpty("connection", connection);
    const std::string hello = w.Text();
    if (hello.size() > kMaxJSON) co_return ErrAccess;
    std::string framed;
    // Big-endian 4-byte length: a 300-byte hello is framed as 0, 0, 1, 44.
    framed.push_back(static_cast<char>(hello.size() >> 24));
    framed.push_back(static_cast<char>(hello.size() >> 16));
    framed.push_back(static_cast<char>(hello.size() >> 8));
    framed.push_back(static_cast<char>(hello.size()));
    framed += hello;
    if (co_await writeBytes(*sock, framed, by)) co_return ErrAccess;
    uint8_t head[4];
    if (co_await readFull(*sock, std::span<uint8_t>(head, 4), by)) co_return ErrAccess;
    const uint32_t n = ReadLength(head);
    if (n == 0 || n > kMaxJSON) co_return ErrAccess;
    std::string reply(n, '\0');
    if (co_await readFull(*sock, std::span<uint8_t>(reinterpret_cast<uint8_t*>(reply.data()), n), by)) {
      co_return ErrAccess;
    }
    // A second verification checks the peer that actually sent the reply.
    if (co_await verifyPeer(*sock, lane)) co_return ErrAccess;
    auto v = Strict(reply, kMaxJSON);
    if (!v.ok()) co_return ErrAccess;
    ObjectReader r(*v, {"v", "lane", "launch", "challenge", "clientNonce", "serverNonce", "connection"});
    int64_t ver = 0;
    std::string rl, launch, challenge, cn, sn, conn;
    r.Int("v", ver);
    r.String("lane", rl);
    r.String("launch", launch);
    r.String("challenge", challenge);
    r.String("clientNonce", cn);
    r.String("serverNonce", sn);
    r.String("connection", conn);
    if (!r.ok() || ver != 1 || rl != lane || launch != bootstrap.Launch || challenge != bootstrap.Challenge ||
        cn != nonce || !ValidID(sn, 32) || !ValidID(conn, 32) || (!connection.empty() && conn != connection)) {
      co_return ErrAccess;
    }
    connection = conn;
    co_return sock;
  }

  // ---- the writer ----

  bool queueRecord(Safety s) {
    if (stopped()) return false;
    {
      base::MutexLock lock(qMu);
      if (queue.size() < kWriteQueue) {
        queue.push_back(std::move(s));
        loop::WakeAll(qWaiters);
        return true;
      }
    }
    spawnClose();
    return false;
  }

  // Close runs in its own task instead of inside the caller; revokeBound, for one, is called under
  // the broker's lock.
  void spawnClose() {
    auto self = shared_from_this();
    loop::Spawn([](std::shared_ptr<Impl> self) -> loop::Task<void> {
      self->close();
      co_return;
    }(self));
  }

  // A link record whose registration is no longer current is dropped with success, checked both
  // before and after the peer verification, which can take up to kVerifyLimit. After the write,
  // CompleteRegistration must succeed or ErrStale ends the writer. Any error returned here closes
  // the client.
  loop::Task<base::Error> send(Safety s) {
    if (hooks.WriteGate) {
      auto gate = hooks.WriteGate(s.Type);
      if (co_await std::move(gate)) co_return ErrAccess;
    }
    if (s.Type == "link" && (!s.Registration || !broker->RegistrationCurrent(*s.Registration))) {
      co_return base::Error();
    }
    if (co_await verifyPeer(*safety, "safety")) co_return ErrAccess;
    if (s.Type == "link" && !broker->RegistrationCurrent(*s.Registration)) co_return base::Error();
    auto rec = EncodeRecord(encodeSafety(s), {});
    if (!rec.ok()) co_return rec.error();
    if (auto err = co_await writeBytes(*safety, std::move(*rec), now() + std::chrono::seconds(1))) {
      co_return err;
    }
    if (s.Type == "link" && !broker->CompleteRegistration(*s.Registration)) co_return ErrStale;
    co_return base::Error();
  }

  loop::Task<base::Error> heartbeatStep() {
    // Before ready, heartbeats go out regardless. After ready, a lapsed lease stops them with
    // ErrAccess.
    if (ready->Closed() && !healthy()) co_return ErrAccess;
    Safety s = base("heartbeat");
    {
      base::MutexLock lock(mu);
      // The sequence number advances under mu, and the echo carries the last sequence number
      // accepted from the provider.
      auto next = sent.Next();
      if (!next.ok()) co_return next.error();
      sent = *next;
      s.Seq = sent.text;
      s.Echo = received.text;
    }
    co_return co_await send(std::move(s));
  }

  // Sends one heartbeat at once, then alternates draining the queue with sleeping until new work
  // or the next beat. The stop signal ends it quietly; a finished context or any send error closes
  // the client.
  loop::Task<void> writer(base::Context ctx) {
    if (co_await heartbeatStep()) {
      close();
      co_return;
    }
    auto nextBeat = now() + kHeartbeat;
    for (;;) {
      std::optional<Safety> rec;
      {
        base::MutexLock lock(qMu);
        if (!queue.empty()) {
          rec = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (rec) {
        if (co_await send(std::move(*rec))) {
          close();
          co_return;
        }
        continue;
      }
      auto w = std::make_shared<loop::Waker>();
      {
        base::MutexLock lock(qMu);
        // The queue is rechecked under qMu before the waker is registered, so a record pushed in
        // between is not missed.
        if (!queue.empty()) continue;
        qWaiters.push_back(w);
      }
      std::vector<std::stop_token> ends{stop->Token(), ctx.StopToken()};
      auto got = co_await (w->Wait(nextBeat, hooks.Clock) || loop::WaitAny(std::move(ends)));
      {
        base::MutexLock lock(qMu);
        // Each pass registers a fresh waker and removes it afterwards, so qWaiters does not grow.
        std::erase(qWaiters, w);
      }
      if (stopped()) co_return;
      if (ctx.Done()) {
        close();
        co_return;
      }
      if (got.index() == 0 && std::get<0>(got) == loop::kDeadline) {
        // Adds to the schedule instead of restarting from now, so beats stay on a fixed grid even
        // when sends run late.
        nextBeat += kHeartbeat;
        if (co_await heartbeatStep()) {
          close();
          co_return;
        }
      }
    }
  }

  // ---- the reader ----

  bool heartbeat(const Safety& s) {
    Counter seq{s.Seq}, echo{s.Echo};
    auto sv = seq.Value();
    auto ev = echo.Value();
    if (!sv.ok() || !ev.ok()) return false;
    const auto t = now();
    {
      base::MutexLock lock(mu);
      if (!(*received.Value() < *sv) || *ev > *sent.Value() || *ev < *echoed.Value() || t - health > kLease ||
          t - echoAt > kLease) {
        return false;
      }
      received = seq;
      health = t;
      if (*ev > *echoed.Value()) {
        echoed = echo;
        echoAt = t;
      }
    }
    if (*ev > 0) ready->Close();
    return true;
  }

  // A revoke must name the broker's present target. With no link, the broker must be idle with no
  // link and no last session. Otherwise the link and session come from the active binding, or from
  // st.Link and LastSession when inactive, and an absent session matches only when there is none.
  bool current(const std::optional<std::string>& link, const std::optional<std::string>& session) {
    State st = broker->Snapshot();
    if (!link) return !st.Active && st.Link.empty() && !st.LastSession;
    const std::string& want = st.Active ? st.Binding.Link : st.Link;
    if (*link != want) return false;
    std::optional<std::string> cur = st.Active ? std::optional<std::string>(st.Binding.Session) : st.LastSession;
    if (!session) return !cur;
    return cur && *cur == *session;
  }

  // Ends any grant and always tells the provider, so a refused grant is
  // answered with a "revoke" rather than "granted".
  void revoke(const std::string& reason) { broker->RevokeExpected(reason, nullptr, true); }

  // Ignored until ready, and needs a 16-character request ID plus binding and limits. It waits up
  // to 1 s for the link's registration, then grants. A failure revokes with "audit" or
  // "peer-untrusted" but keeps the connection; success queues a "granted" record.
  loop::Task<bool> handleGrant(const Safety& s) {
    if (!ready->Closed()) co_return false;
    if (!ValidID(s.Request, 16) || !s.Binding || !s.Limits) co_return false;
    base::Error err =
        co_await broker->AwaitRegistration(now() + std::chrono::seconds(1), s.Binding->Link, stop->Token());
    if (!err) err = co_await broker->Grant(s.Scope, *s.Binding, *s.Limits);
    if (err) {
      revoke(base::Is(err, ErrAuditUnavailable) ? "audit" : "peer-untrusted");
      co_return true;
    }
    Safety g = base("granted");
    g.Request = s.Request;
    g.Binding = s.Binding;
    co_return queueRecord(std::move(g));
  }

  // Returning false ends the reader, which closes the client; unknown types do so.
  loop::Task<bool> handle(Safety s) {
    if (s.Type == "heartbeat") co_return heartbeat(s);
    if (s.Type == "grant") co_return co_await handleGrant(s);
    if (s.Type == "revoke") {
      // A revoke that does not name the current state is treated as a protocol break, not ignored.
      if (!ValidID(s.Request, 16) || !ValidRevocationReason(s.Reason) || !current(s.Link, s.Session)) co_return false;
      broker->Revoke(s.Reason);
      Safety r = base("revoked");
      r.Request = s.Request;
      r.Link = s.Link;
      r.Session = s.Session;
      co_return queueRecord(std::move(r));
    }
    if (s.Type == "revoked") {
      std::shared_ptr<base::Signal> ack;
      {
        base::MutexLock lock(mu);
        // Only a revoked record matching the outstanding request ID, link and session counts. A
        // repeat after acknowledgement is harmless, and one arriving after revokeUntil ends the
        // reader.
        if (!revokeMessage || !revokeAck || s.Request != revokeID || s.Link != revokeMessage->Link ||
            s.Session != revokeMessage->Session) {
          co_return false;
        }
        if (revokeAck->Closed()) co_return true;
        if (now() > revokeUntil) co_return false;
        ack = revokeAck;
      }
      // Frames the provider sent before this are on the frames lane by now.
      broker->Acknowledged(framesArrived());
      ack->Close();
      co_return true;
    }
    co_return false;
  }

  // The record's keys must be exactly the type's.
  static bool exactKeys(const json::Value& v, const std::string& type) {
    static const std::map<std::string, std::set<std::string>> kKeys = {
        {"heartbeat", {"seq", "echo"}},
        {"grant", {"request", "binding", "scope", "limits"}},
        {"revoke", {"request", "link", "session", "reason"}},
        {"revoked", {"request", "link", "session"}},
    };
    auto it = kKeys.find(type);
    if (it == kKeys.end()) return false;
    std::set<std::string> want = it->second;
    want.insert({"type", "v", "launch", "connection"});
    std::set<std::string> got;
    for (const auto& m : v.Members()) got.insert(m.key);
    return got == want;
  }

  std::optional<Safety> decodeSafety(const std::string& text) {
    auto v = Strict(text, kMaxJSON);
    if (!v.ok()) return std::nullopt;
    ObjectReader r(*v, {"type", "v", "launch", "connection", "seq", "echo", "link", "session", "request", "binding",
                        "scope", "limits", "reason"});
    Safety s;
    // Starts at 0 instead of the struct's default 1, so the version check cannot pass on the
    // default alone.
    s.V = 0;
    r.String("type", s.Type);
    r.Int("v", s.V);
    r.String("launch", s.Launch);
    r.String("connection", s.Connection);
    r.String("seq", s.Seq);
    r.String("echo", s.Echo);
    r.OptString("link", s.Link);
    r.OptString("session", s.Session);
    r.String("request", s.Request);
    r.OptBinding("binding", s.Binding);
    r.String("scope", s.Scope);
    r.OptLimits("limits", s.Limits);
    r.String("reason", s.Reason);
    // Launch and connection must match this link's values, so records from another launch or
    // connection are refused.
    if (!r.ok() || s.V != 1 || s.Launch != bootstrap.Launch || s.Connection != connection) return std::nullopt;
    if (!exactKeys(*v, s.Type)) return std::nullopt;
    return s;
  }

  // For each safety record: read (payload must be empty, 1 s after the first byte), verify the
  // peer, spend rate budget, decode, handle. The first failure ends the loop and closes the client
  // unless it is already stopping.
  loop::Task<void> reader() {
    for (;;) {
      auto rec = co_await readRecord(*safety, 0, std::chrono::seconds(1));
      if (!rec.ok()) break;
      if (co_await verifyPeer(*safety, "safety")) break;
      if (!readerBudget.Take(now(), kReaderRate)) break;
      auto s = decodeSafety(rec->json);
      if (!s) break;
      if (!co_await handle(std::move(*s))) break;
    }
    if (!stopped()) close();
  }

  loop::Task<void> images() {
    for (;;) {
      auto rec = co_await readRecord(*frames, kMaxPayload, std::chrono::seconds(2));
      if (!rec.ok()) break;
      if (co_await verifyPeer(*frames, "frames")) break;
      auto f = DecodeFrame(rec->json);
      if (!f.ok() || f->Launch != bootstrap.Launch || f->Connection != connection) break;
      // Age is counted from the record's first byte: one begun 600 ms ago is skipped, but the loop
      // goes on.
      if (now() - rec->first > kFrameAge) continue;
      if (co_await broker->Frame(std::move(rec->payload), std::move(*f), rec->at)) break;
    }
    if (!stopped()) close();
  }

  // Every 50 ms it checks the broker's image lease and the heartbeat lease. A lapsed heartbeat
  // lease revokes with "lease-expired" and closes; a finished context also closes.
  loop::Task<void> watchdog(base::Context ctx) {
    for (;;) {
      if (!co_await loop::Sleep(kWatchdog, ctx.StopToken(), hooks.Clock)) break;
      if (stopped()) co_return;
      broker->CheckImageLease();
      bool expired = false;
      {
        base::MutexLock lock(mu);
        const auto t = now();
        expired = t - health >= kLease || t - echoAt >= kLease;
      }
      if (expired) {
        broker->Revoke("lease-expired");
        close();
        co_return;
      }
    }
    if (!stopped()) close();
  }

  // ---- wired into the broker ----

  std::shared_ptr<base::Signal> revokeBound(const Revocation& rev) {
    if (stopped()) return nullptr;
    Safety s = base("revoke");
    s.Request = ID(16);
    s.Reason = rev.Reason;
    // An empty link stays absent, so the record carries "link": null.
    if (!rev.Link.empty()) s.Link = rev.Link;
    s.Session = rev.Session;
    std::shared_ptr<base::Signal> sig;
    {
      base::MutexLock lock(mu);
      if (revokeAck && !revokeAck->Closed()) return revokeAck;
      revokeID = s.Request;
      revokeMessage = s;
      revokeAck = sig = std::make_shared<base::Signal>();
      revokeUntil = now() + kRevokeLimit;
    }
    auto self = shared_from_this();
    loop::Spawn(
        [](std::shared_ptr<Impl> self, std::shared_ptr<base::Signal> sig, Clock::time_point until) -> loop::Task<void> {
          std::vector<std::stop_token> ends{sig->Token(), self->stop->Token()};
          int r = co_await loop::WaitAny(std::move(ends), until, self->hooks.Clock);
          if (r == loop::kDeadline && !sig->Closed()) self->close();
        }(self, sig, now() + kRevokeLimit));
    // Offered without waiting: called under the broker's lock.
    bool queued = false;
    {
      base::MutexLock lock(qMu);
      if (queue.size() < kWriteQueue) {
        queue.push_back(s);
        loop::WakeAll(qWaiters);
        queued = true;
      }
    }
    if (!queued) spawnClose();
    return sig;
  }

  // Waits for any earlier revoke, then sends its own and waits for that one. Both waits share one
  // kRevokeLimit window. Either wait failing closes the client; done closes only after both
  // succeed.
  std::shared_ptr<base::Signal> stopBound(const Revocation& rev) {
    auto done = std::make_shared<base::Signal>();
    std::shared_ptr<base::Signal> earlier;
    {
      base::MutexLock lock(mu);
      earlier = revokeAck;
      stopAck = done;
    }
    auto self = shared_from_this();
    loop::Spawn([](std::shared_ptr<Impl> self, std::shared_ptr<base::Signal> earlier,
                   std::shared_ptr<base::Signal> done, Revocation rev, Clock::time_point until) -> loop::Task<void> {
      if (co_await self->waitRevocation(until, earlier)) {
        self->close();
        co_return;
      }
      auto own = self->revokeBound(rev);
      if (co_await self->waitRevocation(until, own)) {
        self->close();
        co_return;
      }
      done->Close();
    }(self, earlier, done, rev, now() + kRevokeLimit));
    return done;
  }

  // A null signal succeeds at once. Index 0 means the signal closed; a stop or deadline gives
  // ErrAccess.
  loop::Task<base::Error> waitRevocation(Clock::time_point until, std::shared_ptr<base::Signal> sig) {
    if (stopped()) co_return ErrAccess;
    if (!sig) co_return base::Error();
    std::vector<std::stop_token> ends{sig->Token(), stop->Token()};
    int r = co_await loop::WaitAny(std::move(ends), until, hooks.Clock);
    if (r == 0) co_return base::Error();
    co_return ErrAccess;
  }

  loop::Task<base::Error> waitStop(Clock::time_point until) {
    std::shared_ptr<base::Signal> sig;
    {
      base::MutexLock lock(mu);
      // Prefers an unfinished stop, else the last revoke signal, which may be null or already
      // closed and then passes at once.
      sig = (stopAck && !stopAck->Closed()) ? stopAck : revokeAck;
    }
    co_return co_await waitRevocation(until, sig);
  }

  // A stale registration ends quietly and other errors close. It waits for any pending stop or
  // revoke, rechecks the registration, then queues a "link" record carrying its ID, fingerprint
  // and evidence; send checks the registration again.
  loop::Task<void> registerLink(std::shared_ptr<link::Link> l) {
    auto reg = broker->RegistrationSnapshot(l);
    if (!reg.ok()) {
      if (!base::Is(reg.error(), ErrStale)) close();
      co_return;
    }
    if (co_await waitStop(now() + kRevokeLimit)) {
      close();
      co_return;
    }
    if (!broker->RegistrationCurrent(*reg)) co_return;
    Safety s = base("link");
    s.Registration = *reg;
    s.Link = reg->ID;
    s.RecipientFingerprint = reg->Fingerprint;
    s.Evidence = true;
    (void)queueRecord(std::move(s));
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

bool Client::healthy() const { return impl_->healthy(); }

// Returns early once stopSig is closed. The stop is set first, then the broker closes, the sockets
// are shut down and the proof observer closes. closed is set last, so Stopped() turns true only
// after all of this, while the tasks' stopped() turns true at the start.
void Client::Close() {
  if (impl_->stopSig.Closed()) return;
  impl_->stopSig.Close();
  if (broker_) broker_->Close();
  // The lanes' tasks end on the stop; shutting the sockets down (safe from
  // any thread, unlike closing them) tells the provider at once.
  if (impl_->safety) ::shutdown(impl_->safety->native_handle(), SHUT_RDWR);
  if (impl_->frames) ::shutdown(impl_->frames->native_handle(), SHUT_RDWR);
  if (impl_->proof) impl_->proof->Close();
  impl_->closed.store(true);
}

bool Client::Stopped() const { return impl_->closed.load(); }

namespace {

// Reads one framed record (4-byte length, 1..kMaxJSON bytes of JSON) from the hook's descriptor
// before `by`, decodes it and applies Valid. The channel must then reach EOF. Once assigned, the
// descriptor is owned by the stream_descriptor; only a failed assign closes it here.
loop::Task<base::Result<Bootstrap>> readBootstrap(Hooks& hooks, Clock::time_point by) {
  if (!hooks.BootstrapFile) co_return ErrAccess;
  auto fd = hooks.BootstrapFile();
  if (!fd.ok()) co_return ErrAccess;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor ch(ex);
  boost::system::error_code ec;
  ch.assign(*fd, ec);
  if (ec) {
    ::close(*fd);
    co_return ErrAccess;
  }
  // Waits only on the deadline; no stop token applies before the client exists.
  auto readExact = [&ch, by, clock = hooks.Clock](std::span<uint8_t> buf) -> loop::Task<base::Error> {
    std::vector<std::stop_token> none;
    auto got = co_await (asio::async_read(ch, asio::buffer(buf.data(), buf.size()), kTuple) ||
                         loop::WaitAny(std::move(none), by, clock));
    if (got.index() == 1) co_return base::ErrTimeout;
    auto [e, n] = std::get<0>(got);
    if (e) co_return fromCode(e);
    co_return base::Error();
  };
  uint8_t head[4];
  if (co_await readExact(std::span<uint8_t>(head, 4))) co_return ErrAccess;
  const uint32_t n = ReadLength(head);
  if (n == 0 || n > kMaxJSON) co_return ErrMsgSize;
  std::string body(n, '\0');
  if (co_await readExact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), n))) co_return ErrAccess;
  auto b = DecodeBootstrap(body);
  if (!b.ok() || !b->Valid()) co_return ErrAccess;
  // The channel must end right after the record.
  uint8_t extra = 0;
  // Any further byte, a timeout or a read error rejects the bootstrap.
  base::Error end = co_await readExact(std::span<uint8_t>(&extra, 1));
  if (!base::Is(end, base::ErrEOF)) co_return ErrAccess;
  co_return *b;
}

}  // namespace

// Reads and validates the bootstrap, builds Impl and the broker, dials safety then frames, starts
// the four lane tasks, and waits for the provider's first echo. It then requires the Monitor hook
// and registers the broker with the node last. Each failure after the Client exists calls Close;
// earlier ones close the proof observer directly.
loop::Task<base::Result<std::shared_ptr<Client>>> StartWith(base::Context ctx, node::Node& node, Audit audit,
                                                            Hooks hooks, std::shared_ptr<ProofObserver> proof) {
  const auto startBy = loop::Now(hooks.Clock) + hooks.StartLimit;
  auto boot = co_await readBootstrap(hooks, startBy);
  if (!boot.ok()) {
    if (proof) proof->Close();
    co_return boot.error();
  }
  if (!boot->Valid() || (!hooks.Verify && !hooks.VerifyWithProof)) {
    if (proof) proof->Close();
    co_return ErrAccess;
  }
  auto impl = std::make_shared<Client::Impl>();
  auto client = std::make_shared<Client>(impl);
  impl->owner = client;
  impl->hooks = std::move(hooks);
  impl->proof = proof;
  impl->bootstrap = *boot;
  // Valid already required ParsePeer to succeed.
  impl->peer = *ParsePeer(boot->ParentAuditToken);
  Clock::time_point authBy = startBy;
  // The context's deadline is on the steady clock; what is left of it counts
  // on the client's.
  if (auto d = ctx.Deadline()) authBy = std::min(authBy, impl->now() + (*d - loop::SteadyClock()->Now()));
  {
    base::MutexLock lock(impl->mu);
    impl->authUntil = authBy;
  }
  std::weak_ptr<Client::Impl> weak = impl;
  Broker::Wiring w;
  // Each wiring callback holds a weak_ptr, so the broker does not keep Impl alive, and each
  // returns nullptr or ErrAccess once Impl is gone.
  w.NativeRevoke = [weak](const Revocation& r) -> std::shared_ptr<base::Signal> {
    auto s = weak.lock();
    return s ? s->revokeBound(r) : nullptr;
  };
  w.NativeStop = [weak](const Revocation& r) -> std::shared_ptr<base::Signal> {
    auto s = weak.lock();
    return s ? s->stopBound(r) : nullptr;
  };
  w.WaitStop = [weak](Clock::time_point until, std::shared_ptr<base::Signal> sig) -> loop::Task<base::Error> {
    auto s = weak.lock();
    if (!s) co_return ErrAccess;
    co_return co_await s->waitRevocation(until, sig);
  };
  w.OnLinked = [weak](std::shared_ptr<link::Link> l) {
    if (auto s = weak.lock()) {
      loop::Spawn([](std::shared_ptr<Client::Impl> s, std::shared_ptr<link::Link> l) -> loop::Task<void> {
        co_await s->registerLink(std::move(l));
      }(s, std::move(l)));
    }
  };
  w.Authorized = [weak] {
    auto s = weak.lock();
    return s && s->authorized();
  };
  w.RegistrationRequired = true;
  w.Fingerprint = impl->hooks.Fingerprint;
  w.Clock = impl->hooks.Clock;
  impl->broker = Broker::New(std::move(audit), std::move(w));
  client->broker_ = impl->broker;

  const Clock::time_point by = authBy;
  auto safety = co_await impl->dial(boot->SafetyPath, "safety", by);
  if (!safety.ok()) {
    client->Close();
    co_return safety.error();
  }
  impl->safety = std::move(*safety);
  auto frames = co_await impl->dial(boot->FramesPath, "frames", by);
  if (!frames.ok()) {
    client->Close();
    co_return frames.error();
  }
  impl->frames = std::move(*frames);
  {
    base::MutexLock lock(impl->mu);
    // The leases are counted from here, so the provider has kLease to send its first heartbeat and
    // echo.
    impl->health = impl->echoAt = impl->now();
  }
  // Each task keeps the client's state for as long as it runs. All of them
  // share the strand the lane sockets were made on: a socket must never be
  // used from two threads at once, and the tasks touch the same sockets.
  auto laneStrand = co_await asio::this_coro::executor;
  loop::Spawn(laneStrand, [](std::shared_ptr<Client::Impl> s, base::Context c) -> loop::Task<void> {
    co_await s->writer(c);
  }(impl, ctx));
  loop::Spawn(laneStrand, [](std::shared_ptr<Client::Impl> s) -> loop::Task<void> { co_await s->reader(); }(impl));
  loop::Spawn(laneStrand, [](std::shared_ptr<Client::Impl> s) -> loop::Task<void> { co_await s->images(); }(impl));
  loop::Spawn(laneStrand, [](std::shared_ptr<Client::Impl> s, base::Context c) -> loop::Task<void> {
    co_await s->watchdog(c);
  }(impl, ctx));

  std::vector<std::stop_token> ends{impl->ready->Token(), impl->stopSig.Token(), ctx.StopToken()};
  int r = co_await loop::WaitAny(std::move(ends), by, impl->hooks.Clock);
  // Success needs the ready signal to win before `by`. A context stop returns the context's error;
  // a stop, a deadline, or ready at or after `by` gives ErrAccess.
  if (r == 0 && impl->now() < by) {
    {
      base::MutexLock lock(impl->mu);
      // From here on, verifications use only kVerifyLimit.
      impl->authUntil.reset();
    }
  } else if (r == 2) {
    client->Close();
    co_return ctx.Err();
  } else {
    client->Close();
    co_return ErrAccess;
  }
  // Monitor is required: without it, or when it fails, start fails. Its callback closes the client
  // through a weak_ptr.
  if (impl->hooks.Monitor) {
    std::weak_ptr<Client> wc = client;
    if (auto err = impl->hooks.Monitor(
            impl->safety->native_handle(), impl->peer,
            [wc] {
              if (auto c = wc.lock()) c->Close();
            },
            impl->stopSig.Token())) {
      client->Close();
      co_return err;
    }
  } else {
    client->Close();
    co_return ErrAccess;
  }
  impl->broker->Register(node);
  co_return client;
}

// With PlatformHooks this fails with ErrAccess while reading the bootstrap.
loop::Task<base::Result<std::shared_ptr<Client>>> Start(base::Context ctx, node::Node& node, Audit audit) {
  co_return co_await StartWith(std::move(ctx), node, std::move(audit), PlatformHooks(), nullptr);
}

// Same as Start, but the proof observer is handed on; it is closed on each failure path.
loop::Task<base::Result<std::shared_ptr<Client>>> StartWithProof(base::Context ctx, node::Node& node, Audit audit,
                                                                 std::shared_ptr<ProofObserver> proof) {
  co_return co_await StartWith(std::move(ctx), node, std::move(audit), PlatformHooks(), std::move(proof));
}

}  // namespace zelk::caps::screen
