/*
 * Client for a browser's debugging protocol over one websocket. Dial finds the websocket address,
 * directly or from an HTTP /json/version document, opens it on a new strand and starts a read
 * loop. Call numbers each request, parks a ReplySlot in the pending map under the client lock,
 * sends through a single write token, and waits for the reader's handle to fill the slot or for
 * the context to end. Messages with a method and no id fan out to every subscription queue, which
 * Subscription::Events drains. fail records the first error once, closes done, and fails every
 * pending call and subscription, and later calls return that error.
 */
#include "devtools/client.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "devtools/endpoint_client.h"
#include "devtools/redact.h"
#include "devtools/websocket.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "url/url.h"

namespace zelk::devtools {

namespace asio = boost::asio;

const base::Error ErrEndpointScheme = base::Error::New("cdp: the endpoint must be an http(s) or ws(s) URL");
const base::Error ErrConnectionClosed = base::Error::New("cdp: connection closed");
const base::Error ErrSubscriberTooSlow = base::Error::New("cdp: subscriber too slow");
const base::Error ErrSubscriptionEnded = base::Error::New("cdp: subscription ended");

namespace {

// The time limit passed to each websocket write.
constexpr auto kWriteLimit = std::chrono::seconds(10);

// Code -32601 with message "x" and no data gives "cdp: x (-32601)". With data "d" it gives "cdp: x
// (-32601): d".
std::string errorText(std::int64_t code, const std::string& message, const std::string& data) {
  if (data.empty()) return fmt::format("cdp: {} ({})", message, code);
  return fmt::format("cdp: {} ({}): {}", message, code, data);
}

// Options for every message: at most kMaxMessageBytes, and duplicate keys allowed.
json::ParseOptions messageOptions() {
  return json::ParseOptions{.maxBytes = kMaxMessageBytes, .allowDuplicateKeys = true};
}

// The document of a result or params text, which must be an object.
base::Result<json::Document> parseObject(std::string text) {
  auto doc = json::Parse(std::move(text), messageOptions());
  if (!doc.ok()) return doc.error();
  if (!doc->root().IsObject()) return base::Error::New("cannot read the document as an object");
  return doc;
}

// An absent value yields an empty string. Callers read an empty result as "nothing to decode".
std::string rawOf(const json::Document& doc, const json::Value* v) {
  return v ? std::string(doc.Raw(*v)) : std::string();
}

}  // namespace

Error::Error(std::int64_t code, std::string message, std::string data)
    : base::ErrorDetail(errorText(code, message, data)),
      Code(code),
      Message(std::move(message)),
      Data(std::move(data)) {}

ExceptionError::ExceptionError(std::string text)
    : base::ErrorDetail("cdp: exception: " + text), Text(std::move(text)) {}

// Field errors collected in f are reported together after all fields have been read.
base::Result<BindingCalled> ParseBindingCalled(std::string_view params) {
  auto doc = parseObject(std::string(params));
  if (!doc.ok()) return base::Wrap(doc.error(), "cdp: decode Runtime.bindingCalled");
  BindingCalled b;
  json::Fields f;
  f.String(doc->root(), "name", b.Name);
  f.String(doc->root(), "payload", b.Payload);
  f.Int64(doc->root(), "executionContextId", b.ExecutionContextID);
  if (!f.ok()) return base::Error::New("cdp: decode Runtime.bindingCalled: " + f.Text());
  return b;
}

base::Result<ExecutionContext> ParseExecutionContextCreated(std::string_view params) {
  auto doc = parseObject(std::string(params));
  if (!doc.ok()) return base::Wrap(doc.error(), "cdp: decode Runtime.executionContextCreated");
  ExecutionContext c;
  json::Fields f;
  // Inner fields are read only when the context and auxData objects are present.
  if (const json::Value* ctx = f.Object(doc->root(), "context")) {
    f.Int64(*ctx, "id", c.ID);
    f.String(*ctx, "origin", c.Origin);
    f.String(*ctx, "name", c.Name);
    f.String(*ctx, "uniqueId", c.UniqueID);
    if (const json::Value* aux = f.Object(*ctx, "auxData")) {
      f.Bool(*aux, "isDefault", c.AuxData.IsDefault);
      f.String(*aux, "type", c.AuxData.Type);
      f.String(*aux, "frameId", c.AuxData.FrameID);
    }
  }
  if (!f.ok()) return base::Error::New("cdp: decode Runtime.executionContextCreated: " + f.Text());
  return c;
}

namespace internal {

// One subscriber's queue. bytes is the summed size of the queued events, bounded by
// kMaxQueuedBytes.
struct SubState {
  base::Mutex mu;
  std::deque<Event> queue ZELK_GUARDED_BY(mu);
  size_t bytes ZELK_GUARDED_BY(mu) = 0;
  bool ended ZELK_GUARDED_BY(mu) = false;  // no more events will be added
  bool quit ZELK_GUARDED_BY(mu) = false;   // closed by the subscriber: deliver nothing more
  base::Error endErr ZELK_GUARDED_BY(mu);  // why it ended early, when it did
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);

  // Under the client lock (the client lock may be held while this one is
  // taken, never the reverse). Never waits.
  void push(const Event& ev) {
    base::MutexLock lock(mu);
    if (ended || quit) return;
    // Size counts params, method and session ID. Events subtracts the same sum when it pops, so
    // bytes returns to 0 when the queue is empty.
    size_t size = ev.Params.size() + ev.Method.size() + ev.SessionID.size();
    // An event that would pass the bound ends the subscription with ErrSubscriberTooSlow instead
    // of being dropped quietly. Events already queued are still delivered first, because Events
    // checks the queue before ended.
    if (bytes + size > kMaxQueuedBytes) {
      ended = true;
      endErr = ErrSubscriberTooSlow;
    } else {
      bytes += size;
      queue.push_back(ev);
    }
    loop::WakeAll(waiters);
  }

  // Leaves endErr empty, so Events reports ErrSubscriptionEnded once the queue is drained.
  void end() {
    base::MutexLock lock(mu);
    ended = true;
    loop::WakeAll(waiters);
  }
};

// One call's reply: the raw result or an error; guarded by the client lock.
struct ReplySlot {
  std::optional<base::Result<std::string>> reply;
  std::shared_ptr<loop::Waker> wake = std::make_shared<loop::Waker>();
};

// State shared by Client, its Subscriptions, the read loop and each write task. Each of them holds
// it by shared_ptr, so it lives as long as the longest of them.
struct ClientState : std::enable_shared_from_this<ClientState> {
  explicit ClientState(loop::Executor ex) : strand(std::move(ex)) {}

  loop::Executor strand;
  std::shared_ptr<WebSocket> conn;  // set before the reader starts; used on the strand
  bool closing = false;             // a closing handshake is in progress (strand only)

  base::Mutex mu;
  std::int64_t nextID ZELK_GUARDED_BY(mu) = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<ReplySlot>> pending ZELK_GUARDED_BY(mu);
  std::vector<std::shared_ptr<SubState>> subs ZELK_GUARDED_BY(mu);
  base::Error err ZELK_GUARDED_BY(mu);
  // Only the holder of this token may write, which keeps one websocket write at a time.
  bool writing ZELK_GUARDED_BY(mu) = false;  // the write token is taken
  std::vector<std::shared_ptr<loop::Waker>> writeWaiters ZELK_GUARDED_BY(mu);
  base::Signal done;

  // Only the first failure takes effect. Once err is set, Call and Subscribe add nothing new, so
  // the swapped-out maps hold every waiter there will be.
  void fail(base::Error why) {
    std::unordered_map<std::int64_t, std::shared_ptr<ReplySlot>> calls;
    std::vector<std::shared_ptr<SubState>> ended;
    {
      base::MutexLock lock(mu);
      if (err) return;
      err = why;
      calls.swap(pending);
      ended.swap(subs);
    }
    // Done is raised before anyone waiting learns of the failure, so that
    // whoever sees it sees Done too; its callbacks run outside the lock.
    done.Close();
    {
      base::MutexLock lock(mu);
      for (auto& [id, slot] : calls) {
        slot->reply = why;
        slot->wake->Wake();
      }
      // Ending each subscription takes its own lock under the client lock, the one order allowed.
      for (auto& s : ended) s->end();
      // Writers waiting for the token are woken so that their predicate sees err.
      loop::WakeAll(writeWaiters);
    }
  }

  // Drops a call that will not wait for its reply. A late reply to its id is then ignored by
  // handle.
  void forget(std::int64_t id) {
    base::MutexLock lock(mu);
    pending.erase(id);
  }

  // The reader's handling of one message; malformed or unmatched ones are
  // dropped.
  void handle(std::string text) {
    auto doc = json::Parse(std::move(text), messageOptions());
    if (!doc.ok() || !doc->root().IsObject()) return;
    const json::Value& root = doc->root();
    json::Fields f;
    std::int64_t id = 0;
    std::string method, sessionID;
    // A message without an id reads as id 0. Call never uses 0, because ids start at 1.
    f.Int64(root, "id", id);
    f.String(root, "method", method);
    f.String(root, "sessionId", sessionID);
    const json::Value* params = root.Find("params");
    const json::Value* result = root.Find("result");
    std::optional<Error> replyErr;
    if (const json::Value* e = f.Object(root, "error")) {
      std::int64_t code = 0;
      std::string message, data;
      f.Int64(*e, "code", code);
      f.String(*e, "message", message);
      f.String(*e, "data", data);
      // replyErr is set only when "error" is an object.
      if (e->IsObject()) replyErr.emplace(code, std::move(message), std::move(data));
    }
    // A field of the wrong type drops the whole message.
    if (!f.ok()) return;
    // An event has a method and no id, for example
    // {"method":"Runtime.bindingCalled","params":{...}}. Its params are kept as raw text.
    if (!method.empty() && id == 0) {
      Event ev{std::move(sessionID), std::move(method), rawOf(*doc, params)};
      base::MutexLock lock(mu);
      for (auto& s : subs) s->push(ev);
      return;
    }
    base::MutexLock lock(mu);
    auto it = pending.find(id);
    // A reply to an id no longer pending, such as a cancelled call, is dropped.
    if (it == pending.end()) return;
    auto slot = std::move(it->second);
    pending.erase(it);
    if (replyErr) {
      slot->reply = base::Error(std::make_shared<Error>(replyErr->Code, replyErr->Message, replyErr->Data));
    } else {
      // A reply without "result" is stored as an empty string.
      slot->reply = rawOf(*doc, result);
    }
    slot->wake->Wake();
  }

  // Wakes every waiting writer. Each re-checks under mu, and the first to find writing false takes
  // the token.
  void releaseToken() {
    base::MutexLock lock(mu);
    writing = false;
    loop::WakeAll(writeWaiters);
  }

  // Writes `text` as one message: waits for the write token, the client's
  // failure or ctx's end, whichever comes first.
  loop::Task<base::Error> send(const base::Context& ctx, std::string text) {
    // The predicate checks the client error before the context end and both before the token, so a
    // failed client reports its own error.
    auto got =
        co_await loop::WaitReady<base::Error>(mu, &writeWaiters, ctx.StopToken(), [&]() -> std::optional<base::Error> {
          mu.AssertHeld();  // WaitReady holds it
          if (err) return err;
          if (ctx.Done()) return ctx.Err();
          if (writing) return std::nullopt;
          writing = true;
          return base::Error();
        });
    if (!got) co_return base::ErrCanceled;
    if (*got) co_return *got;
    // The context may end just as the token is won. Giving the token back lets the next writer
    // proceed.
    if (ctx.Done()) {
      releaseToken();
      co_return ctx.Err();
    }
    // The write runs on the strand and gives the token back itself: once
    // begun it is not cut short by the caller, only by its own time limit.
    auto w = std::make_shared<loop::Waker>();
    auto result = std::make_shared<base::Error>();
    // The write runs on the strand, holding the state by shared_ptr. If this task's wait is
    // cancelled, the write still finishes there and gives the token back.
    asio::co_spawn(strand, write(shared_from_this(), std::move(text)),
                   [w, result](std::exception_ptr e, base::Error werr) {
                     *result = e ? base::Error::New("cdp: write failed") : werr;
                     w->Wake();
                   });
    if (co_await w->Wait() != loop::kWoken) co_return base::ErrCanceled;
    co_return *result;
  }

  // The token is given back once the write ends, with or without an error.
  static loop::Task<base::Error> write(std::shared_ptr<ClientState> self, std::string text) {
    base::Error err = co_await self->conn->Write(std::move(text), kWriteLimit);
    self->releaseToken();
    co_return err;
  }

  // Holds the state while reading. The first read error fails the client with a "cdp: read"
  // prefix, and every other message goes to handle.
  static loop::Task<void> readLoop(std::shared_ptr<ClientState> self) {
    for (;;) {
      auto msg = co_await self->conn->Read();
      if (!msg.ok()) {
        self->fail(base::Wrap(msg.error(), "cdp: read"));
        co_return;
      }
      self->handle(std::move(*msg));
    }
  }

  // Runs on the strand. While one closing handshake is in progress, a second close returns
  // ErrNetClosed at once.
  static loop::Task<base::Error> close(std::shared_ptr<ClientState> self) {
    if (self->closing) co_return base::ErrNetClosed;
    self->closing = true;
    base::Error err = co_await self->conn->Close();
    self->closing = false;
    co_return err;
  }
};

}  // namespace internal

// ---- Subscription ----

Subscription::Subscription(std::shared_ptr<internal::ClientState> client, std::shared_ptr<internal::SubState> sub)
    : client_(std::move(client)), sub_(std::move(sub)) {}

// Closing removes the queue from the client, so the reader stops pushing to it.
Subscription::~Subscription() { Close(); }
Subscription::Subscription(Subscription&&) noexcept = default;
// Closes this subscription before taking over the other's.
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Close();
    client_ = std::move(other.client_);
    sub_ = std::move(other.sub_);
  }
  return *this;
}

loop::Task<base::Result<Event>> Subscription::Events(base::Context ctx) {
  // The local copy keeps the state alive across the wait even if this Subscription is moved.
  auto sub = sub_;
  if (!sub) co_return ErrSubscriptionEnded;
  auto got = co_await loop::WaitReady<base::Result<Event>>(
      sub->mu, &sub->waiters, ctx.StopToken(), [&]() -> std::optional<base::Result<Event>> {
        sub->mu.AssertHeld();  // WaitReady holds it
        if (sub->quit) return ErrSubscriptionEnded;
        if (!sub->queue.empty()) {
          Event ev = std::move(sub->queue.front());
          sub->queue.pop_front();
          sub->bytes -= ev.Params.size() + ev.Method.size() + ev.SessionID.size();
          return ev;
        }
        // Checked after the queue, so events queued before the end are still delivered. A context
        // that ends with events queued also still gets them first.
        if (sub->ended) return sub->endErr ? sub->endErr : ErrSubscriptionEnded;
        if (ctx.Done()) return ctx.Err();
        return std::nullopt;
      });
  if (!got) co_return base::ErrCanceled;
  co_return std::move(*got);
}

// The client lock is released before the subscription's lock is taken, so the two are never held
// in the reverse order.
void Subscription::Close() {
  if (!sub_) return;
  if (client_) {
    base::MutexLock lock(client_->mu);
    std::erase(client_->subs, sub_);
  }
  base::MutexLock lock(sub_->mu);
  sub_->quit = true;
  sub_->queue.clear();
  sub_->bytes = 0;
  loop::WakeAll(sub_->waiters);
}

// ---- Client ----

Client::Client(std::shared_ptr<internal::ClientState> st) : st_(std::move(st)) {}

// Fails everything with ErrConnectionClosed at once, then aborts the socket on the strand, where
// conn is used. The posted lambda holds the state until then.
Client::~Client() {
  st_->fail(ErrConnectionClosed);
  asio::post(st_->strand, [st = st_] {
    if (st->conn) st->conn->Abort();
  });
}

const base::Signal& Client::Done() const { return st_->done; }

base::Error Client::Err() const {
  base::MutexLock lock(st_->mu);
  return st_->err;
}

loop::Task<base::Result<std::string>> Client::Call(base::Context ctx, std::string sessionID, std::string method,
                                                   std::string params) {
  auto st = st_;
  if (ctx.Done()) co_return ctx.Err();
  auto slot = std::make_shared<internal::ReplySlot>();
  std::int64_t id;
  {
    base::MutexLock lock(st->mu);
    if (st->err) co_return st->err;
    // Ids start at 1, so they never clash with the 0 that handle reads as an event.
    id = ++st->nextID;
    st->pending.emplace(id, slot);
  }
  json::ObjectWriter w;
  w.Field("id", id).Field("method", method);
  if (!params.empty()) {
    // params are checked as JSON before anything is sent, and the id is forgotten when they are
    // not.
    auto check = json::ParseValue(params, messageOptions());
    if (!check.ok()) {
      st->forget(id);
      co_return check.error();
    }
    w.FieldRaw("params", params);
  }
  w.FieldOmitEmpty("sessionId", sessionID);
  if (base::Error err = co_await st->send(ctx, w.Text())) {
    st->forget(id);
    co_return base::Wrap(err, "cdp: " + method);
  }
  int r;
  {
    // The stop callback wakes the slot when the context ends. Its scope removes it before the slot
    // is inspected.
    std::stop_callback onCtx(ctx.StopToken(), [wake = slot->wake] { wake->Wake(); });
    r = co_await slot->wake->Wait();
  }
  {
    base::MutexLock lock(st->mu);
    // A reply that arrived wins over a cancellation that came at the same time.
    if (slot->reply) co_return std::move(*slot->reply);
    st->pending.erase(id);
  }
  // If the wait itself was cancelled, or the wake was not caused by the context, the call reports
  // ErrCanceled; otherwise it reports the context's error.
  if (r == loop::kCanceled || !ctx.Done()) co_return base::ErrCanceled;
  co_return ctx.Err();
}

loop::Task<base::Result<std::vector<TargetInfo>>> Client::Targets(base::Context ctx) {
  auto raw = co_await Call(ctx, "", "Target.getTargets");
  if (!raw.ok()) co_return raw.error();
  std::vector<TargetInfo> out;
  // An absent result gives an empty list.
  if (raw->empty()) co_return out;
  auto doc = parseObject(std::move(*raw));
  if (!doc.ok()) co_return base::Wrap(doc.error(), "cdp: decode Target.getTargets");
  json::Fields f;
  if (const json::Value* list = f.Array(doc->root(), "targetInfos")) {
    for (const json::Value& v : list->Items()) {
      if (!v.IsObject()) {
        f.Fail("targetInfos", json::Fields::Want::kObjectList);
        break;
      }
      TargetInfo t;
      f.String(v, "targetId", t.TargetID);
      f.String(v, "type", t.Type);
      f.String(v, "title", t.Title);
      f.String(v, "url", t.URL);
      f.Bool(v, "attached", t.Attached);
      out.push_back(std::move(t));
    }
  }
  if (!f.ok()) co_return base::Error::New("cdp: decode Target.getTargets: " + f.Text());
  co_return out;
}

loop::Task<base::Result<Session>> Client::Attach(base::Context ctx, std::string targetID) {
  std::string params = json::ObjectWriter().Field("targetId", targetID).Field("flatten", true).Text();
  auto raw = co_await Call(ctx, "", "Target.attachToTarget", std::move(params));
  if (!raw.ok()) co_return raw.error();
  // The Session holds the client through shared_from_this. An absent result leaves its ID empty.
  Session s{shared_from_this(), ""};
  if (raw->empty()) co_return s;
  auto doc = parseObject(std::move(*raw));
  if (!doc.ok()) co_return base::Wrap(doc.error(), "cdp: decode Target.attachToTarget");
  json::Fields f;
  f.String(doc->root(), "sessionId", s.ID);
  if (!f.ok()) co_return base::Error::New("cdp: decode Target.attachToTarget: " + f.Text());
  co_return s;
}

Subscription Client::Subscribe() {
  auto sub = std::make_shared<internal::SubState>();
  {
    base::MutexLock lock(st_->mu);
    if (st_->err) {
      // A client that has already failed hands out an ended subscription, so its first Events call
      // returns ErrSubscriptionEnded.
      sub->end();
    } else {
      st_->subs.push_back(sub);
    }
  }
  return Subscription(st_, std::move(sub));
}

loop::Task<base::Error> Client::Close() {
  auto st = st_;
  // Failing first makes pending calls return ErrConnectionClosed. The closing handshake then runs
  // on the strand.
  st->fail(ErrConnectionClosed);
  auto w = std::make_shared<loop::Waker>();
  auto result = std::make_shared<base::Error>();
  asio::co_spawn(st->strand, internal::ClientState::close(st), [w, result](std::exception_ptr e, base::Error err) {
    *result = e ? base::Error::New("cdp: close failed") : err;
    w->Wake();
  });
  if (co_await w->Wait() != loop::kWoken) co_return base::ErrCanceled;
  co_return *result;
}

// ---- Session ----

loop::Task<base::Result<std::string>> Session::Call(base::Context ctx, std::string method, std::string params) const {
  // The client pointer is copied into the frame, so it survives the await even if the Session does
  // not.
  auto c = Client;
  co_return co_await c->Call(std::move(ctx), ID, std::move(method), std::move(params));
}

loop::Task<base::Error> Session::AddBinding(base::Context ctx, std::string name) const {
  auto c = Client;
  auto r = co_await c->Call(std::move(ctx), ID, "Runtime.addBinding", json::ObjectWriter().Field("name", name).Text());
  co_return r.ok() ? base::Error() : r.error();
}

loop::Task<base::Error> Session::Detach(base::Context ctx) const {
  auto c = Client;
  // Detach is sent at browser level (no session) and names the session in its params.
  auto r = co_await c->Call(std::move(ctx), "", "Target.detachFromTarget",
                            json::ObjectWriter().Field("sessionId", ID).Text());
  co_return r.ok() ? base::Error() : r.error();
}

loop::Task<base::Result<std::string>> Session::Evaluate(base::Context ctx, std::string expression,
                                                        std::int64_t contextID, bool awaitPromise,
                                                        bool returnByValue) const {
  auto c = Client;
  json::ObjectWriter w;
  w.Field("expression", expression).Field("returnByValue", returnByValue).Field("awaitPromise", awaitPromise);
  // With contextID 0 the field is left out, and the browser uses its default context.
  if (contextID != 0) w.Field("contextId", contextID);
  auto raw = co_await c->Call(std::move(ctx), ID, "Runtime.evaluate", w.Text());
  if (!raw.ok()) co_return raw.error();
  if (raw->empty()) co_return std::string();
  auto doc = parseObject(std::move(*raw));
  if (!doc.ok()) co_return base::Wrap(doc.error(), "cdp: decode Runtime.evaluate");
  json::Fields f;
  std::string value;
  // A missing value gives "", as for an expression whose result is undefined.
  if (const json::Value* result = f.Object(doc->root(), "result")) value = rawOf(*doc, result->Find("value"));
  if (const json::Value* details = f.Object(doc->root(), "exceptionDetails")) {
    std::string text, description;
    f.String(*details, "text", text);
    if (const json::Value* ex = f.Object(*details, "exception")) f.String(*ex, "description", description);
    if (!f.ok()) co_return base::Error::New("cdp: decode Runtime.evaluate: " + f.Text());
    // The description is preferred over the text. A thrown Error('boom') yields "Error: boom".
    co_return base::Error(std::make_shared<ExceptionError>(description.empty() ? text : description));
  }
  if (!f.ok()) co_return base::Error::New("cdp: decode Runtime.evaluate: " + f.Text());
  co_return value;
}

// ---- Discover and Dial ----

namespace {

// One EndpointClient, built on first use and shared by every Discover.
const EndpointClient& ownClient() {
  static const EndpointClient c;
  return c;
}

bool isWebSocketScheme(std::string_view s) { return s == "ws" || s == "wss"; }
bool isHTTPScheme(std::string_view s) { return s == "http" || s == "https"; }

// Strips ASCII white space from both ends.
std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts only http, https, ws and wss URLs that have a host name. Anything else yields
// ErrEndpointScheme.
base::Result<url::Url> parseEndpoint(std::string_view address) {
  auto u = url::Parse(trimBlanks(address));
  if (!u.ok() || u->Hostname().empty() || !(isWebSocketScheme(u->Scheme()) || isHTTPScheme(u->Scheme()))) {
    return ErrEndpointScheme;
  }
  return u;
}

// Opens the websocket on the calling strand, leaving the outcome in *out.
loop::Task<void> connectInto(base::Context ctx, url::Url u,
                             std::shared_ptr<std::optional<base::Result<std::shared_ptr<internal::WebSocket>>>> out) {
  // A text message that is not UTF-8 is read like any other (its bad bytes
  // decode as U+FFFD): a browser relays page text, and one such message must
  // not end the run's connection.
  out->emplace(co_await internal::ConnectWebSocket(std::move(ctx), std::move(u), kMaxMessageBytes,
                                                   internal::TextMessages::kAsBytes));
}

}  // namespace

loop::Task<base::Result<std::string>> Discover(base::Context ctx, std::string address) {
  auto u = parseEndpoint(address);
  if (!u.ok()) co_return u.error();
  // A ws(s) address is already the websocket to dial.
  if (isWebSocketScheme(u->Scheme())) co_return u->Href();

  // Rebuilds the version URL from the endpoint's scheme, credentials, host and port and the path
  // EndpointPath gives, then appends /json/version.
  std::string versionURL = std::string(u->Scheme()) + "://";
  if (u->HasCredentials()) {
    versionURL += std::string(u->Username());
    if (!u->Password().empty()) versionURL += ":" + std::string(u->Password());
    versionURL += "@";
  }
  versionURL += u->HostPort() + EndpointPath(u->Pathname()) + "/json/version";
  // The label used in every error is the redacted URL, so credentials do not reach error text.
  std::string label = Redact(versionURL);

  auto resp = co_await ownClient().Get(ctx, versionURL);
  if (!resp.ok()) co_return base::Wrap(RedactError(resp.error(), versionURL), "cdp: discover " + label);
  if (resp->Status != 200) co_return base::Errorf("cdp: discover {}: {}", label, resp->StatusText);
  auto doc = json::ParseValue(resp->Body);
  if (!doc.ok()) co_return base::Wrap(doc.error(), "cdp: discover " + label);
  // A null document passes this check and then fails as having no webSocketDebuggerUrl.
  if (!doc->IsObject() && !doc->IsNull()) {
    co_return base::Errorf("cdp: discover {}: cannot read the document as an object", label);
  }
  std::string ws;
  json::Fields f;
  f.String(*doc, "webSocketDebuggerUrl", ws);
  if (!f.ok()) co_return base::Errorf("cdp: discover {}: {}", label, f.Text());
  if (ws.empty()) co_return base::Errorf("cdp: discover {}: no webSocketDebuggerUrl", label);
  co_return ws;
}

loop::Task<base::Result<std::shared_ptr<Client>>> Dial(base::Context ctx, std::string address) {
  auto wsURL = co_await Discover(ctx, address);
  if (!wsURL.ok()) co_return wsURL.error();
  std::string label = Redact(*wsURL);
  auto endpoint = parseEndpoint(address);
  auto u = url::Parse(*wsURL);
  if (!u.ok() || !isWebSocketScheme(u->Scheme()) || u->Hostname().empty()) {
    co_return base::Errorf("cdp: connect {}: the browser named an address that is not a ws(s) URL", label);
  }
  // A version document is only text from whoever answers on the endpoint:
  // dial what it names only on the endpoint's own host.
  if (endpoint.ok() && isHTTPScheme(endpoint->Scheme()) && u->Hostname() != endpoint->Hostname()) {
    co_return base::Errorf("cdp: connect {}: the browser's websocket address is not on the endpoint's host {}", label,
                           endpoint->Hostname());
  }

  auto st = std::make_shared<internal::ClientState>(loop::NewStrand());
  // A child context lets this task stop the opening if its own wait is cancelled.
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto w = std::make_shared<loop::Waker>();
  using Conn = base::Result<std::shared_ptr<internal::WebSocket>>;
  auto got = std::make_shared<std::optional<Conn>>();
  asio::co_spawn(st->strand, connectInto(cctx, *u, got), [w, got](std::exception_ptr e) {
    if (e) got->emplace(base::Error::New("connect failed"));
    w->Wake();
  });
  if (co_await w->Wait() != loop::kWoken) {
    // This task was cancelled: stop the opening; it ends on its own.
    cancel.Cancel();
    co_return base::ErrCanceled;
  }
  // got is always filled here, either by connectInto or by the handler when the coroutine threw.
  auto& conn = **got;
  if (!conn.ok()) co_return base::Wrap(RedactError(conn.error(), *wsURL), "cdp: connect " + label);
  // conn is set before the read loop starts, as the state requires.
  st->conn = std::move(*conn);
  loop::Spawn(st->strand, internal::ClientState::readLoop(st));
  co_return std::shared_ptr<Client>(new Client(st));
}

}  // namespace zelk::devtools
