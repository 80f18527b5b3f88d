#include "link/link.h"

#include <exception>

#include <malloc.h>

#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "link/channel.h"
#include "link/descriptors.h"
#include "link/limits.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wait.h"

namespace zelk::link {

namespace {

// OPEN payloads are read the way the capabilities read them: duplicate names
// are taken, the last one winning.
constexpr json::ParseOptions kPayloadParse{.allowDuplicateKeys = true};

std::string kindOf(std::span<const uint8_t> payload, bool* isObject) {
  auto v =
      json::ParseValue(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), kPayloadParse);
  *isObject = v.ok() && v->IsObject();
  if (!*isObject) return {};
  std::string kind;
  json::Fields f;
  f.String(*v, "kind", kind);
  return f.ok() ? kind : std::string();
}

std::string quote(std::string_view s) { return json::Quote(s, json::Html::kKeep); }

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string_view PeerRole(std::string_view role) { return role == kRoleNode ? kRolePage : kRoleNode; }

bool Link::IDSet::has(uint32_t id) const {
  if (id < floor) return true;
  auto it = runs.upper_bound(id);
  return it != runs.begin() && std::prev(it)->second >= id;
}

Link::IDSet::Added Link::IDSet::add(uint32_t id32) {
  uint64_t id = id32;
  if (has(id32)) return Added::kUsed;
  auto next = runs.upper_bound(id);
  bool joinsNext = next != runs.end() && next->first == id + 2;
  if (id == floor) {
    floor = id + 2;
    if (joinsNext) {
      count -= (next->second - next->first) / 2 + 1;
      floor = next->second + 2;
      runs.erase(next);
    }
    return Added::kNew;
  }
  auto prev = next == runs.begin() ? runs.end() : std::prev(next);
  bool joinsPrev = prev != runs.end() && prev->second + 2 == id;
  if (joinsPrev && joinsNext) {
    prev->second = next->second;
    runs.erase(next);
  } else if (joinsPrev) {
    prev->second = id;
  } else if (joinsNext) {
    uint64_t last = next->second;
    runs.erase(next);
    runs.emplace(id, last);
  } else {
    if (runs.size() >= kMaxIDRuns) return Added::kFull;
    runs.emplace(id, id);
  }
  ++count;
  return Added::kNew;
}

Link::Link(Key, std::shared_ptr<link::PeerConnection> pc, std::string role, Options options)
    : pc_(std::move(pc)),
      role_(std::move(role)),
      opts_(std::move(options)),
      screen_(opts_.Hello.Screen.has_value()),
      descriptors_(DescriptorShare::New()) {
  nextID_ = role_ == kRoleNode ? 2 : 1;
  peerIDs_.floor = role_ == kRoleNode ? 1 : 2;
  admission_ = NewAdmission(*this);
}

base::Result<std::shared_ptr<Link>> Link::New(std::shared_ptr<link::PeerConnection> pc, std::string_view role,
                                              Options options) {
  if (role != kRoleNode && role != kRolePage) return base::Errorf("link: unknown role \"{}\"", role);
  if (!pc) return base::Error::New("link: no peer connection");
  options.Hello.V = 1;
  options.Hello.Role = std::string(role);
  if (options.HelloTimeout <= std::chrono::milliseconds::zero()) options.HelloTimeout = kHelloTimeout;
  if (options.MaxChannels <= 0) options.MaxChannels = kMaxChannels;
  if (options.Hello.Screen) {
    options.HelloTimeout = kScreenHelloTimeout;
    options.MaxChannels = kScreenMaxChannels;
  }
  if (!options.Logf) options.Logf = [](const std::string&) {};
  if (!options.AllocationBudget) options.AllocationBudget = DefaultAllocationBudget();
  auto l = std::make_shared<Link>(Key{}, pc, std::string(role), std::move(options));
  std::weak_ptr<Link> weak = l;
  PeerEvents ev;
  ev.onStateChange = [weak](PeerState st) {
    if (auto l = weak.lock()) l->onConnectionStateChange(st);
  };
  ev.onDataChannel = [weak](std::shared_ptr<DataChannel> dc) {
    if (auto l = weak.lock()) {
      l->onDataChannel(std::move(dc));
    } else {
      dc->Close();
    }
  };
  pc->SetEvents(std::move(ev));
  if (role == kRolePage) {
    auto dc = pc->CreateDataChannel(std::string(kControlLabel));
    if (!dc.ok()) {
      l->fail(base::Wrap(dc.error(), "link: create control channel"));
      return dc.error();
    }
    auto ch = std::make_shared<Channel>();
    ch->l = l;
    ch->dc = *dc;
    ch->control = true;
    ch->own = true;
    l->setControl(std::move(ch));
  }
  return l;
}

Link::~Link() {
  fail(ErrClosed);
  pc_->SetEvents({});
  std::set<std::shared_ptr<Channel>> channels;
  {
    base::MutexLock lock(mu_);
    channels.swap(channels_);
    waiting_.clear();
  }
  for (const auto& ch : channels) ch->dc->SetEvents({});
  (void)pc_->Close();  // the link is going away; its failure was logged by fail()
}

void Link::logf(const std::string& line) const { opts_.Logf(line); }

std::optional<link::Hello> Link::PeerHello() const {
  base::MutexLock lock(mu_);
  return peerHello_;
}

base::Error Link::Err() const {
  base::MutexLock lock(mu_);
  return err_;
}

base::Error Link::Close() {
  fail(ErrClosed);
  return pc_->Close();
}

void Link::fail(base::Error err) {
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    base::MutexLock lock(mu_);
    if (err_) return;
    err_ = err;
    streams.swap(streams_);
    waiting_.clear();
  }
  logf(fmt::format("link: closing: {}", err));
  for (auto& [id, s] : streams) s->abort(NewResetError("ECONNRESET", "link closed", false));
  // Last, so that whoever waits for the end finds every stream ended and
  // nothing more said through the link's callbacks.
  done_.Close();
  // A link being destroyed closes the connection itself.
  if (weak_from_this().expired()) return;
  // Closing may wait for the stack's network thread, which may be the
  // caller; a worker does it. Should the pool be full, the link's
  // destructor closes the connection all the same.
  if (!loop::DefaultPool().TryPost([pc = pc_] { (void)pc->Close(); })) {
    logf("link: closing: worker pool full, connection closes with the link");
  }
}

void Link::violation(const std::string& text) { fail(base::Error::New("link: protocol violation: " + text)); }

// Control channel.

void Link::setControl(std::shared_ptr<Channel> ch) {
  {
    base::MutexLock lock(mu_);
    control_ = ch;
  }
  std::weak_ptr<Link> wl = weak_from_this();
  std::weak_ptr<Channel> wc = ch;
  ChannelEvents ev;
  ev.onOpen = [wl, wc] {
    auto l = wl.lock();
    auto c = wc.lock();
    if (!l || !c) return;
    c->opened.Close();
    l->sendHello(c);
  };
  ev.onClose = [wl, wc] {
    if (auto c = wc.lock()) c->closed.Close();
    if (auto l = wl.lock()) l->fail(base::Error::New("link: control channel closed"));
  };
  ev.onMessage = [wl, wc](ChannelMessage msg) {
    auto l = wl.lock();
    auto c = wc.lock();
    if (l && c) l->onControlMessage(c, std::move(msg));
  };
  ch->dc->SetEvents(std::move(ev));
  if (ch->dc->State() == ChannelState::kOpen) {
    ch->opened.Close();
    sendHello(ch);
  }
}

void Link::sendHello(const std::shared_ptr<Channel>& ch) {
  std::call_once(ch->sendOnce, [&] {
    auto text = EncodeHello(opts_.Hello);
    if (!text.ok()) return fail(text.error());
    if (auto err = ch->dc->SendText(*text)) return fail(base::Wrap(err, "link: send HELLO"));
    sentHello_.Close();
    startHelloTimer();
  });
}

void Link::startHelloTimer() {
  auto deadline = loop::Now(opts_.Clock) + opts_.HelloTimeout;
  loop::Spawn([](std::weak_ptr<Link> wl, std::stop_token hello, std::stop_token done, loop::TimePoint deadline,
                 std::shared_ptr<Clock> clock) -> loop::Task<void> {
    std::vector<std::stop_token> tokens{hello, done};
    if (co_await loop::WaitAny(std::move(tokens), deadline, std::move(clock)) != loop::kDeadline) co_return;
    if (auto l = wl.lock()) l->fail(ErrNoHello);
  }(weak_from_this(), helloCh_.Token(), done_.Token(), deadline, opts_.Clock));
}

void Link::onControlMessage(const std::shared_ptr<Channel>& ch, ChannelMessage msg) {
  base::MutexLock proc(ch->proc);
  if (!ch->sawFirst) {
    ch->sawFirst = true;
    if (msg.binary) return violation("first control message is not HELLO");
    return onHello(std::string_view(reinterpret_cast<const char*>(msg.data.data()), msg.data.size()));
  }
  if (!msg.binary) return violation("text message after HELLO");
  {
    base::MutexLock lock(mu_);
    if (err_) return;
  }
  processFrame(ch, std::move(msg.data));
}

void Link::onHello(std::string_view text) {
  if (!admission_->AdmitHello(text.size())) return fail(base::Error::New("link: HELLO too large"));
  auto h = ParseHello(text, PeerRole(role_));
  if (!h.ok()) return fail(base::Wrap(h.error(), "link"));
  std::vector<std::shared_ptr<Channel>> waiting;
  {
    base::MutexLock lock(mu_);
    if (err_) return;
    peerHello_ = *h;
    waiting.swap(waiting_);
    helloCh_.Close();
  }
  logf(fmt::format("link: HELLO from {} {}", h->Role, quote(h->Name)));
  for (const auto& c : waiting) {
    base::MutexLock proc(c->proc);
    auto pending = std::move(c->pending);
    c->pending.clear();
    for (auto& bytes : pending) {
      if (Err()) return;
      processFrame(c, std::move(bytes));
    }
  }
}

// Incoming data channels.

void Link::onDataChannel(std::shared_ptr<DataChannel> dc) {
  // Screen mode bounds the rate of incoming channels here, before the label
  // is looked at.
  if (!admission_->AdmitChannelRate()) {
    dc->Close();
    return;
  }
  std::string label = dc->Label();
  if (label == kControlLabel) {
    bool second = false;
    {
      base::MutexLock lock(mu_);
      second = control_ != nullptr;
    }
    if (second) {
      dc->Close();
      return violation("a second control channel");
    }
    auto ch = std::make_shared<Channel>();
    ch->l = weak_from_this();
    ch->dc = std::move(dc);
    ch->control = true;
    setControl(std::move(ch));
    return;
  }
  if (label == kStreamLabel) {
    auto ch = std::make_shared<Channel>();
    ch->l = weak_from_this();
    ch->dc = std::move(dc);
    if (!admission_->AdmitChannel(ch)) {
      ch->dc->Close();
      return;
    }
    bool failed = false;
    {
      base::MutexLock lock(mu_);
      failed = static_cast<bool>(err_);
      if (!failed) channels_.insert(ch);
    }
    if (failed) {
      ch->dc->Close();
      return;
    }
    wireStreamChannel(ch);
    return;
  }
  if (screen_) {
    logf("link: closing unknown data channel");
  } else {
    logf(fmt::format("link: closing data channel with unknown label {}", quote(label)));
  }
  dc->Close();
}

void Link::wireStreamChannel(const std::shared_ptr<Channel>& ch) {
  std::weak_ptr<Link> wl = weak_from_this();
  std::weak_ptr<Channel> wc = ch;
  ChannelEvents ev;
  ev.onOpen = [wc] {
    if (auto c = wc.lock()) c->opened.Close();
  };
  ev.onClose = [wl, wc] {
    auto c = wc.lock();
    if (!c) return;
    c->closed.Close();
    if (auto l = wl.lock()) l->onClose(c);
  };
  ev.onMessage = [wl, wc](ChannelMessage msg) {
    auto l = wl.lock();
    auto c = wc.lock();
    if (l && c) l->onStreamMessage(c, std::move(msg));
  };
  ch->dc->SetEvents(std::move(ev));
  if (ch->dc->State() == ChannelState::kOpen) ch->opened.Close();
}

void Link::onStreamMessage(const std::shared_ptr<Channel>& ch, ChannelMessage msg) {
  base::MutexLock proc(ch->proc);
  if (!msg.binary) return violation("text message on a stream channel");
  bool overLimit = false;
  bool held = false;
  bool startTimer = false;
  if (helloCh_.Closed() && ch->pending.empty()) {
    // The common case needs no link lock: the HELLO has been taken and this
    // channel holds nothing from before it.
    if (done_.Closed()) return;
  } else {
    base::MutexLock lock(mu_);
    if (err_) return;
    if (!peerHello_) {
      // The HELLO time-out bounds how long frames wait; the link-wide caps
      // bound how much a page sends in that time.
      size_t cost = msg.data.size() + kHeldFrameOverhead;
      overLimit = !admission_->AdmitHeldLocked(msg.data.size(), ch->pending.size()) || held_.frames >= kMaxHeldFrames ||
                  held_.bytes + cost > kMaxHeldBytes;
      if (!overLimit) {
        ++held_.frames;
        held_.bytes += cost;
        if (ch->pending.empty()) waiting_.push_back(ch);
        ch->pending.push_back(std::move(msg.data));
        held = true;
        // A peer that sends frames but never opens the control channel would
        // otherwise have them held without end: the wait for its HELLO
        // starts with the first held frame at the latest.
        startTimer = !holdTimer_ && !sentHello_.Closed();
        holdTimer_ = true;
      }
    }
  }
  if (startTimer) startHelloTimer();
  if (held) return;
  if (overLimit) return violation("pre-HELLO data limit");
  if (!ch->pending.empty()) {
    auto pending = std::move(ch->pending);
    ch->pending.clear();
    for (auto& bytes : pending) processFrame(ch, std::move(bytes));
  }
  processFrame(ch, std::move(msg.data));
}

void Link::onClose(const std::shared_ptr<Channel>& ch) {
  std::shared_ptr<Stream> s;
  bool uncount = false;
  {
    base::MutexLock lock(mu_);
    channels_.erase(ch);
    base::MutexLock clock(ch->mu);
    s = ch->stream.lock();
    if (ch->own && !ch->released && !s) {
      // An own channel that closed before its stream was tied to it.
      ch->released = true;
      uncount = true;
    }
    if (uncount) --ownChans_;
  }
  admission_->UncountChannel(ch);
  if (s && s->abort(NewResetError("ECONNRESET", "stream channel closed", false))) release(s);
}

void Link::onConnectionStateChange(PeerState state) {
  switch (state) {
    case PeerState::kDisconnected:
      admission_->Shed();
      break;
    case PeerState::kFailed:
      fail(base::Error::New("link: connection failed"));
      break;
    case PeerState::kClosed:
      fail(ErrClosed);
      break;
    default:
      break;
  }
}

// Frames.

std::shared_ptr<Stream> Link::streamOf(const std::shared_ptr<Channel>& ch, uint32_t id) {
  std::shared_ptr<Stream> s;
  if (!ch->control) {
    // A stream channel carries one stream: its frames need not contend for
    // the link's lock with every other channel's. A released stream is
    // finished and ignores what still arrives.
    base::MutexLock clock(ch->mu);
    s = ch->stream.lock();
    if (s && s->ID() != id) s.reset();
  } else {
    base::MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) s = it->second;
  }
  if (!s || s->ch_ != ch) return nullptr;
  return s;
}

bool Link::refuseOversized(const std::shared_ptr<Channel>& ch, std::span<const uint8_t> bytes) {
  // The message arrived whole: the frames after it are read as ever, so
  // the one stream it was for can end alone (a page's answer too large to
  // carry, such as a big first snapshot, need not cost the whole link).
  auto head = DecodeFrame(bytes.first(kFrameHeaderSize));
  if (!head.ok() || (head->type != FrameType::kOpened && head->type != FrameType::kData)) return false;
  auto s = streamOf(ch, head->id);
  if (!s) return false;
  admission_->OnFrame(head->type);
  std::string what = head->type == FrameType::kOpened ? "OPENED" : "DATA";
  std::string reason = fmt::format("EMSGSIZE: {} of {} bytes is over the {}-byte limit", what,
                                   bytes.size() - kFrameHeaderSize, kMaxPayload);
  logf(fmt::format("link: stream {}: {}", s->ID(), reason));
  (void)s->Reset(reason);
  return true;
}

void Link::processFrame(const std::shared_ptr<Channel>& ch, std::vector<uint8_t> bytes) {
  auto f = DecodeFrame(bytes);
  if (!f.ok()) {
    if (bytes.size() > kMaxFrameSize && refuseOversized(ch, bytes)) return;
    return fail(base::WrapText(f.error(), "link: protocol violation: " + f.error().Text()));
  }
  admission_->OnFrame(f->type);
  if (f->type == FrameType::kOpen) return handleOpen(ch, f->id, f->payload);
  std::shared_ptr<Stream> s = streamOf(ch, f->id);
  if (!s) return;
  auto out = s->onFrame(*f, std::move(bytes));
  if (!out.violation.empty()) {
    logf(fmt::format("link: stream {}: {}", s->ID(), out.violation));
    (void)s->Reset("EPROTO: " + out.violation);  // a lost RESET means the channel is gone too
  } else if (out.finished) {
    release(s);
  }
}

void Link::handleOpen(const std::shared_ptr<Channel>& ch, uint32_t id, std::span<const uint8_t> payload) {
  bool peerOdd = role_ == kRoleNode;
  if ((id % 2 == 1) != peerOdd) return violation(fmt::format("OPEN {} has the wrong parity", id));
  std::string bad;
  bool full = false;
  {
    base::MutexLock lock(mu_);
    if (err_) return;
    IDSet::Added added = IDSet::Added::kNew;
    if (admission_->IDsCappedLocked(peerIDs_.count)) {
      // Past the cap a new id is neither remembered nor allowed to claim
      // the channel; repeats are still caught.
      if (peerIDs_.has(id)) {
        bad = fmt::format("duplicate stream id {}", id);
      } else {
        admission_->CapIDsLocked();
        full = true;
      }
    } else if ((added = peerIDs_.add(id)) == IDSet::Added::kUsed) {
      bad = fmt::format("duplicate stream id {}", id);
    } else if (added == IDSet::Added::kFull) {
      // Too many gaps between the ids used: the id is refused and, as it
      // is not remembered, neither claims the channel.
      full = true;
    } else if (!ch->control) {
      base::MutexLock clock(ch->mu);
      if (ch->used) {
        bad = "a second OPEN on a stream channel";
      } else {
        ch->used = true;
      }
    }
  }
  if (!bad.empty()) return violation(bad);
  if (full) return admission_->RefuseUnremembered(ch, id);
  if (!admission_->AdmitOpen()) return admission_->Refuse(ch, id);
  handleAdmittedOpen(ch, id, payload);
}

std::string Link::unservedReason(const std::string& kind) const {
  if (kind.empty()) return "EPROTO: bad OPEN";
  return screen_ ? std::string("EOPNOTSUPP") : "EOPNOTSUPP: " + kind;
}

void Link::handleAdmittedOpen(const std::shared_ptr<Channel>& ch, uint32_t id, std::span<const uint8_t> payload) {
  bool isObject = false;
  std::string kind = kindOf(payload, &isObject);
  std::shared_ptr<Stream> s;
  Handler handler;
  bool busy = false;
  size_t open = 0;
  {
    base::MutexLock lock(mu_);
    admission_->OpenSettledLocked();
    if (err_) return;
    busy = streams_.size() >= kMaxStreams;
    if (auto it = kind.empty() ? opts_.Handlers.end() : opts_.Handlers.find(kind); it != opts_.Handlers.end()) {
      handler = it->second;
    }
  }
  if (busy) {
    // Every open stream holds a task and, for most kinds, a descriptor: past
    // the limit the page is told to wait rather than the process running out.
    (void)ch->dc->Send(EncodeFrame(FrameType::kReset, id, std::string_view("EBUSY")));
    if (!ch->control) ch->dc->Close();
    return;
  }
  if (ch->control && !handler) {
    // A stream nobody serves ends with its RESET. On the control channel it
    // leaves nothing behind (its id is remembered already), so it needs no
    // record: a flood of such OPENs, which every later frame of the channel
    // waits behind, costs the frame and its answer only.
    // A lost RESET means the channel is gone too.
    (void)ch->dc->Send(EncodeFrame(FrameType::kReset, id, unservedReason(kind)));
    return;
  }
  {
    base::MutexLock lock(mu_);
    if (err_) return;
    s = std::make_shared<Stream>(Stream::Key{}, weak_from_this(), ch, id, kind,
                                 std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), false,
                                 opts_.AllocationBudget, opts_.Clock);
    if (!ch->control) {
      base::MutexLock clock(ch->mu);
      ch->stream = s;
    }
    streams_[id] = s;
    streamPeak_ = std::max(streamPeak_, streams_.size());
    open = streams_.size();
  }
  if (!handler) {
    (void)s->Reset(unservedReason(kind));  // a lost RESET means the channel is gone too
  } else {
    admission_->Served(s);
    // Most handlers register a descriptor or so with the loop.
    loop::Default().ReserveDescriptors(open);
    loop::Spawn(serve(std::move(s), std::move(handler), opts_.Logf));
  }
}

loop::Task<void> Link::serve(std::shared_ptr<Stream> s, Handler handler, std::function<void(const std::string&)> logf) {
  std::pair<base::Context, base::Canceler> made = base::WithCancel(base::Context::Background());
  std::stop_callback onDone(s->Done().Token(), [&cancel = made.second] { cancel.Cancel(); });
  std::string what;
  try {
    co_await handler(made.first, s);
    co_return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logf(fmt::format("link: {} handler panicked: {}", s->Kind(), what));
  (void)s->Reset("EIO: internal error");
}

// Opening streams.

base::Result<std::shared_ptr<Stream>> Link::Open(const base::Context& ctx, std::string_view payload, bool shared) {
  // An OPEN no frame can carry would make the peer fail the whole link.
  if (payload.size() > kMaxPayload) {
    return base::Errorf("link: OPEN payload of {} bytes is over the {}-byte limit", payload.size(), kMaxPayload);
  }
  bool isObject = false;
  if (auto v = json::ParseValue(payload, kPayloadParse); !v.ok()) {
    return base::Error::New("link: OPEN payload: " + v.error().Text());
  }
  std::string kind = kindOf(bytesOf(payload), &isObject);
  if (kind.empty()) return base::Error::New("link: OPEN needs a kind");

  if (!helloCh_.Closed()) {
    int idx = base::WaitAny({helloCh_.Token(), ctx.StopToken(), done_.Token()});
    if (idx == 1) return ctx.Err();
    if (idx == 2) return Err();
  }
  if (!admission_->ReserveOwn()) return NewResetError("EBUSY", "", false);
  bool registered = false;
  struct Settle {
    Link* l;
    bool& registered;
    ~Settle() { l->admission_->FinishOwn(registered); }
  } settle{this, registered};

  uint32_t id = 0;
  auto ch = openChannel(ctx, shared, id);
  if (!ch.ok()) return ch.error();
  auto s = std::make_shared<Stream>(Stream::Key{}, weak_from_this(), *ch, id, kind, std::string(payload), true,
                                    opts_.AllocationBudget, opts_.Clock);
  base::Error failed;
  {
    base::MutexLock lock(mu_);
    failed = err_;
    if (!failed) {
      streams_[id] = s;
      streamPeak_ = std::max(streamPeak_, streams_.size());
      registered = true;
      if (!(*ch)->control) {
        base::MutexLock clock((*ch)->mu);
        (*ch)->stream = s;
      }
    }
  }
  if (failed) {
    if (!(*ch)->control) dropOwnChannel(*ch);
    return failed;
  }
  if (auto err = s->sendOpen()) {
    s->abort(NewResetError("ECONNRESET", err.Text(), false));
    release(s);
    return err;
  }
  if (base::WaitAny({s->Answered().Token(), ctx.StopToken()}) == 0) {
    if (auto err = s->Err()) return err;
    return s;
  }
  (void)s->Reset("ECANCELED");  // the caller hears of the cancel; the stream is released either way
  return ctx.Err();
}

base::Result<std::shared_ptr<Channel>> Link::openChannel(const base::Context& ctx, bool shared, uint32_t& id) {
  bool own = false;
  std::shared_ptr<Channel> control;
  {
    base::MutexLock lock(mu_);
    id = nextID_;
    nextID_ += 2;
    if (!shared && ownChans_ < opts_.MaxChannels) {
      ++ownChans_;
      own = true;
    }
    control = control_;
  }
  if (!own) {
    if (!control) return base::Error::New("link: no control channel");
    return control;
  }
  auto dc = pc_->CreateDataChannel(std::string(kStreamLabel));
  if (!dc.ok()) {
    base::MutexLock lock(mu_);
    --ownChans_;
    return dc.error();
  }
  auto ch = std::make_shared<Channel>();
  ch->l = weak_from_this();
  ch->dc = *dc;
  ch->own = true;
  {
    // Not yet shared; taken for the analysis' sake.
    base::MutexLock clock(ch->mu);
    ch->used = true;
  }
  {
    base::MutexLock lock(mu_);
    channels_.insert(ch);
  }
  wireStreamChannel(ch);
  int idx = base::WaitAny({ch->opened.Token(), done_.Token(), ctx.StopToken(), ch->closed.Token()});
  if (idx == 0) return ch;
  dropOwnChannel(ch);
  if (idx == 1) return Err();
  if (idx == 2) return ctx.Err();
  return base::Error::New("link: stream channel closed before it opened");
}

void Link::dropOwnChannel(const std::shared_ptr<Channel>& ch) {
  bool drop = false;
  {
    base::MutexLock lock(mu_);
    channels_.erase(ch);
    base::MutexLock clock(ch->mu);
    if (!ch->released) {
      ch->released = true;
      drop = true;
      --ownChans_;
    }
  }
  if (drop) ch->dc->Close();
}

void Link::release(const std::shared_ptr<Stream>& s) {
  const auto& ch = s->ch_;
  bool closeChannel = false;
  bool trim = false;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(s->ID());
    if (it != streams_.end() && it->second == s) {
      streams_.erase(it);
      admission_->ReleasedLocked(*s);
      trim = streams_.size() * 4 <= streamPeak_ && streamPeak_ >= kTrimAfterStreams;
      if (trim) streamPeak_ = streams_.size();
    }
    if (!ch->control) {
      channels_.erase(ch);
      base::MutexLock clock(ch->mu);
      if (!ch->released) {
        ch->released = true;
        closeChannel = true;
        if (ch->own) --ownChans_;
      }
    }
  }
  if (closeChannel) ch->dc->Close();
  if (trim) trimMemory();
}

void Link::trimMemory() {
  // The allocator keeps what thousands of finished streams freed, spread over
  // its per-thread arenas, until told to give it back. Their tasks end a
  // moment after their streams, so the trim waits a second; one is enough
  // for a burst of releases, and a full pool only means it waits for the
  // next burst.
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  loop::Spawn([]() -> loop::Task<void> {
    co_await loop::Sleep(std::chrono::seconds(1));
    pending = false;
    (void)loop::DefaultPool().TryPost([] { ::malloc_trim(0); });
  }());
}

// Screen mode.

void Link::OnScreenLimit(std::function<void()> callback) { admission_->OnLimit(std::move(callback)); }

bool Link::ScreenAllowed() const { return admission_->Allowed(); }

}  // namespace zelk::link
