/*
 * Serves "morrik" link streams by turning each stream's OPEN payload into one run of the companion
 * with a fixed argument list, then writes its progress, lease and result back as JSON lines.
 * decode parses the payload, build validates it into arguments and environment, and Handle, run
 * and exec carry the request through the companion. Seal and unseal share records under mu_:
 * leases_ holds sealed leases, unsealing_ holds per-id gates with cached unseal outcomes, and
 * pending_ holds host revocations still to announce. Attach, deliver and send tell linked pages
 * that list "morrik-revoke" about those revocations. Register, ServeMorrik and ServeLeases wire
 * the server to the node and the host's control operations.
 */
#include "caps/morrik/morrik.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "json/parse.h"
#include "json/writer.h"
#include "link/reset_error.h"
#include "loop/loop.h"
#include "loop/pool.h"

namespace zelk::caps::morrik {

namespace mk = zelk::morrik;
using namespace std::chrono_literals;

namespace {

// Appended to the op's name, so a bad provider on "status" resets with "EPROTO: status needs a
// provider matching …".
constexpr std::string_view kProviderRule = " needs a provider matching ^[a-z0-9][a-z0-9-]{0,63}$";
// At most this many create params, and at most kMaxValue bytes in each param value.
constexpr size_t kMaxParams = 16;
constexpr size_t kMaxValue = 256;

// Zero or negative durations mean "use the default", so an Options left at {} gets every default.
Duration orDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// Accepts 1 to 256 bytes of printable ASCII words separated by single spaces: "read write" passes,
// while " read", "read " and "read  write" fail. Because the last byte is never a space, s[i + 1]
// is always in range when c is a space.
bool scopeOK(std::string_view s) {
  if (s.empty() || s.size() > 256 || s.front() == ' ' || s.back() == ' ') return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      if (s[i + 1] == ' ') return false;
      continue;
    }
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// A key is 1 to 32 bytes, starts with a lowercase letter and then uses only lowercase letters,
// digits and '_', so "scope_2" passes and "2scope" or "Scope" fail.
bool paramKeyOK(std::string_view k) {
  if (k.empty() || k.size() > 32 || k[0] < 'a' || k[0] > 'z') return false;
  return std::all_of(k.begin(), k.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// No decoded character below U+0020 nor U+007F; the decoder has already
// turned broken UTF-8 into U+FFFD.
bool printable(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Formats a UTC time with only the fractional digits it needs: 12:00:00.250 gives nanos 250000000,
// the text "250000000" is trimmed to "25", and the result is "…T12:00:00.25Z". A whole second has
// no fraction at all.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// The final line a stream carries. Empty provider, user and expiry and empty scopes, env and items
// are left out, while exit and message are always written.
std::string resultLine(const mk::Result& r) {
  json::ObjectWriter w;
  w.Field("event", "result").Field("exit", r.Exit);
  w.FieldOmitEmpty("provider", r.Provider).FieldOmitEmpty("user", r.User);
  if (!r.Scopes.empty()) w.Field("scopes", r.Scopes);
  w.FieldOmitEmpty("expires_at", r.ExpiresAt);
  if (!r.Env.empty()) w.Field("env", r.Env);
  w.Field("message", r.Message);
  if (!r.Items.empty()) {
    auto a = json::Value::Array();
    for (const auto& i : r.Items) a.Push(i);
    w.Field("items", a);
  }
  return w.Text() + "\n";
}

// The credentials are written as a JSON object of strings. lease_id is left out when empty, and
// such a lease is also never recorded.
std::string leaseLine(const mk::Lease& l) {
  auto creds = json::Value::Object();
  for (const auto& [k, v] : l.Credentials) creds.Set(k, json::Value::String(v));
  json::ObjectWriter w;
  w.Field("event", "lease").Field("credentials", creds).Field("expires_at", l.ExpiresAt);
  w.FieldOmitEmpty("lease_id", l.LeaseID);
  return w.Text() + "\n";
}

std::string progressLine(const std::string& m) {
  json::ObjectWriter w;
  w.Field("event", "progress").FieldOmitEmpty("message", m);
  return w.Text() + "\n";
}

// Takes the stream and the line by value so that both live for the whole write.
loop::Task<void> writeLine(std::shared_ptr<link::Stream> s, std::string line) {
  auto r = co_await s->AsyncWrite(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  (void)r;  // a page that went away misses the line
}

// Reads and drops what the page sends; once its input has ended, the
// stream's finishing (not the request's end) cancels the request.
loop::Task<void> readPage(std::shared_ptr<link::Stream> s, base::Context req, std::shared_ptr<base::Canceler> cancel) {
  // The page's input is read only so that its end can be seen, and every byte is thrown away.
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto r = co_await s->AsyncRead(buf);
    if (r.err || r.n == 0) break;
  }
  // Index 0 is the request's own end and index 1 is the stream finishing. Only the second cancels,
  // so a request that ends on its own leaves the cancel to run.
  std::vector<std::stop_token> ends{req.StopToken(), s->Done().Token()};
  int which = co_await loop::WaitAny(std::move(ends));
  if (which == 1) cancel->Cancel();
}

}  // namespace

// Every value passes on any system but "windows". There, for example, "a&b" or any UTF-8 text
// beyond ASCII is refused.
bool Allowed(std::string_view goos, std::string_view value) {
  if (goos != "windows") return true;
  constexpr std::string_view kRefused = "%&|^<>!\"()";
  return std::none_of(value.begin(), value.end(), [&](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || kRefused.find(c) != std::string_view::npos;
  });
}

std::string LeaseJSON(const LeaseInfo& l) {
  json::ObjectWriter w;
  // The keys are camelCase here, unlike the snake_case lease line sent to pages.
  w.Field("provider", l.Provider).Field("leaseId", l.LeaseID).Field("expiresAt", l.ExpiresAt);
  w.Field("sealedAt", rfc3339(l.SealedAt));
  return w.Text();
}

// The fields of an OPEN payload. An absent or null field stays empty, and op is "" when missing.
struct Server::Open {
  std::string op;
  std::optional<std::string> provider, scope, leaseID;
  std::optional<json::Value> duration;
  std::optional<std::map<std::string, std::string>> params;
};

// One companion run ready to start. leaseID is set only for unseal, and timeout comes from the
// options for the op.
struct Server::Built {
  std::string op;
  std::string provider;
  std::vector<std::string> args;
  std::vector<std::string> env;
  Duration timeout{};
  std::string leaseID;
};

// One lease id's unseal gate and memory.
struct Server::UnsealState {
  // The permit is held from lockUnseal until releaseUnseal. Waiters are woken when it is released,
  // and each checks again under mu_ whether it is free.
  bool held = false;  // the permit is taken
  std::vector<std::shared_ptr<loop::Waker>> waiters;
  std::string provider;
  // Counts both the holder and the waiters. The state may be dropped only at zero, and then only
  // once expires has passed.
  int users = 0;
  std::map<std::string, mk::Outcome> outcomes;  // written only by the permit's holder
  // Keeps the cached outcomes alive until the lease's expiry. It stays zero when no recorded lease
  // had this id.
  std::chrono::system_clock::time_point expires{};
};

// One caller's hold on a lease id's state. waited tells Unseal that it queued behind another
// caller, who may already have an answer.
struct Server::Gate {
  std::string id;
  std::shared_ptr<UnsealState> st;
  bool waited = false;
};

struct Server::Notice {
  std::string provider, leaseID;
  std::chrono::system_clock::time_point expires;
  // The links this revocation was already queued for, so each link is told once. A link is taken
  // out when it ends.
  std::set<link::Link*> sent;
};

std::shared_ptr<Server> Server::New(Options o, node::Node* node) {
  // Every callback gets a no-op default so that later code can call them without checks.
  if (!o.Logf) o.Logf = [](const std::string&) {};
  // An empty GOOS falls back to the strictest rules, the Windows ones.
  if (o.GOOS.empty()) o.GOOS = "windows";
  o.CreateTimeout = orDefault(o.CreateTimeout, 150s);
  o.Timeout = orDefault(o.Timeout, 60s);
  o.NoticeTimeout = orDefault(o.NoticeTimeout, 10s);
  // The companion inherits the server's clock unless it has its own, so that tests drive both from
  // one clock.
  if (o.Morrik && !o.Morrik->Clock) o.Morrik->Clock = o.Clock;
  if (!o.Origin) o.Origin = [](const std::shared_ptr<link::Link>&) { return std::string(); };
  if (!o.Notify) o.Notify = [](const node::Credential&) {};
  auto s = std::shared_ptr<Server>(new Server());
  s->o_ = std::move(o);
  s->n_ = node;
  return s;
}

// Wall time from the options' clock, used for sealing stamps and for every expiry comparison under
// mu_.
std::chrono::system_clock::time_point Server::now() const { return loop::Wall(o_.Clock); }

std::optional<Server::Open> Server::decode(std::string_view payload) {
  // Any parse failure, non-object root, or field of the wrong type rejects the whole payload.
  // Handle then resets with "malformed morrik OPEN".
  auto doc = json::Parse(std::string(payload));
  if (!doc.ok() || !doc->root().IsObject()) return std::nullopt;
  const json::Value& root = doc->root();
  Open o;
  // Returns false only for a present, non-null, non-string value. Absent or null leaves `into`
  // empty.
  auto text = [&](std::string_view key, std::optional<std::string>& into) {
    const json::Value* v = root.Find(key);
    if (!v || v->IsNull()) return true;
    if (!v->IsString()) return false;
    into = v->GetString();
    return true;
  };
  std::optional<std::string> op;
  if (!text("op", op) || !text("provider", o.provider) || !text("scope", o.scope) || !text("lease_id", o.leaseID)) {
    return std::nullopt;
  }
  // A missing op becomes "", which build rejects as "unknown op".
  o.op = op.value_or("");
  // Kept as a JSON number here, because whole seconds and the range are checked only by build for
  // seal.
  if (const json::Value* d = root.Find("duration"); d && !d->IsNull()) {
    if (!d->IsNumber()) return std::nullopt;
    o.duration = *d;
  }
  if (const json::Value* p = root.Find("params"); p && !p->IsNull()) {
    if (!p->IsObject()) return std::nullopt;
    std::map<std::string, std::string> params;
    // When a key repeats, the later value replaces the earlier one in the map.
    for (const auto& m : p->Members()) {
      if (!m.value.IsString()) return std::nullopt;
      params[m.key] = m.value.GetString();
    }
    o.params = std::move(params);
  }
  return o;
}

// The error's text is the stream's whole reset reason.
base::Result<Server::Built> Server::build(const Open& open, const std::shared_ptr<link::Link>& link) {
  // Every rejection of the page's fields is prefixed "EPROTO: ", while refusals of the node's own
  // settings use "EACCES: ".
  auto proto = [](std::string m) { return base::Error::New("EPROTO: " + m); };
  Built b;
  b.op = open.op;
  auto provider = [&]() -> bool {
    if (!open.provider || !mk::ValidProvider(*open.provider)) return false;
    b.provider = *open.provider;
    return true;
  };
  const std::string& op = open.op;
  // list needs no provider, and any provider in the payload is ignored.
  if (op == "list") {
    b.args = {"list", "--json"};
    b.timeout = o_.Timeout;
  } else if (op == "status" || op == "accounts") {
    if (!provider()) return proto(op + std::string(kProviderRule));
    // status runs "<provider> get --json" and accounts runs "<provider> list --json".
    b.args = {b.provider, op == "status" ? "get" : "list", "--json"};
    b.timeout = o_.Timeout;
  } else if (op == "create") {
    if (!provider()) return proto(op + std::string(kProviderRule));
    if (open.scope && !scopeOK(*open.scope)) return proto("scope must be printable words");
    if (open.params && open.params->size() > kMaxParams) return proto("too many params");
    if (open.params) {
      for (const auto& [k, v] : *open.params) {
        if (!paramKeyOK(k) || v.size() > kMaxValue || !printable(v)) {
          return proto("param " + json::Quote(k, json::Html::kKeep) + " isn't a key=value of printable text");
        }
      }
    }
    // The companion's arguments are fixed here, and the page only adds origin, scope and -p
    // key=value pairs that have already been checked.
    b.args = {b.provider, "create", "--via-link"};
    if (std::string origin = o_.Origin(link); !origin.empty()) {
      b.args.push_back("--wendle-origin");
      b.args.push_back(origin);
    }
    if (open.scope) {
      b.args.push_back("--scope");
      b.args.push_back(*open.scope);
    }
    if (open.params) {
      for (const auto& [k, v] : *open.params) {
        b.args.push_back("-p");
        b.args.push_back(k + "=" + v);
      }
    }
    b.timeout = o_.CreateTimeout;
  } else if (op == "seal" || op == "unseal") {
    // Both seal and unseal need the node to offer sealing, but the host's "seal-off" blocks only
    // new seals, so leases sealed earlier can still be unsealed.
    if (!o_.Seal) return base::Error::New("EACCES: this node doesn't offer morrik-seal");
    if (op == "seal" && !Sealing()) return base::Error::New("EACCES: the host turned off sealing on this zelk");
    if (!provider()) return proto(op + std::string(kProviderRule));
    if (op == "seal") {
      // Defaults to one hour. A given duration must be a whole number of seconds from 1 to 86400:
      // 90.5 and 0 are rejected, and 7200 becomes DOVRIN_LEASE_DURATION=7200.
      int64_t seconds = 3600;
      if (open.duration) {
        auto d = open.duration->Float64();
        if (!d || *d != std::floor(*d) || *d < 1 || *d > 86400) {
          return proto("duration must be whole seconds from 1 to 86400");
        }
        seconds = static_cast<int64_t>(*d);
      }
      b.args = {b.provider, "lease", "--via-link"};
      b.env = {"DOVRIN_LEASE_DURATION=" + std::to_string(seconds)};
    } else {
      // The lease id reaches the companion only through the environment, not as an argument.
      if (!open.leaseID || !mk::ValidLeaseID(*open.leaseID)) return proto("unseal needs a lease_id");
      b.leaseID = *open.leaseID;
      b.args = {b.provider, "drop", "--lease", "--via-link"};
      b.env = {"DOVRIN_LEASE_ID=" + b.leaseID};
    }
    b.timeout = o_.Timeout;
  } else if (op == "drop") {
    return base::Error::New("EACCES: drop isn't an op over the link; unseal drops what morrik minted");
  } else {
    return proto("unknown op");
  }
  // Runs last, over every argument and environment entry built above, including origin, scope and
  // params, so one refused character anywhere rejects the request.
  for (const auto* list : {&b.args, &b.env}) {
    for (const auto& v : *list) {
      if (!Allowed(o_.GOOS, v)) return proto("a value has a character morrik can't take on Windows");
    }
  }
  return b;
}

loop::Task<void> Server::Handle(base::Context ctx, std::shared_ptr<link::Stream> stream) {
  if (!o_.Morrik) {
    // A server made without a companion has nothing to run.
    (void)stream->Reset("ECONNRESET: morrik couldn't start");
    co_return;
  }
  // Decoding and building both finish before the stream is accepted, so a bad request is only ever
  // answered with a reset.
  auto open = decode(stream->OpenPayload());
  if (!open) {
    (void)stream->Reset("EPROTO: malformed morrik OPEN");
    co_return;
  }
  std::shared_ptr<link::Link> link = stream->Link();
  auto built = build(*open, link);
  if (!built.ok()) {
    (void)stream->Reset(built.error().Text());
    co_return;
  }
  link::Link* claim = nullptr;
  // Only one create may be in flight per link. A second one is reset with EBUSY, and the claim is
  // released after run returns, however it ended.
  if (built->op == "create") {
    base::MutexLock lock(mu_);
    if (!creating_.insert(link.get()).second) {
      (void)stream->Reset("EBUSY: a create is already in flight on this link");
      co_return;
    }
    claim = link.get();
  }
  Built b = std::move(*built);
  co_await run(ctx, stream, std::move(b));
  if (claim) {
    base::MutexLock lock(mu_);
    creating_.erase(claim);
  }
}

loop::Task<void> Server::run(base::Context ctx, std::shared_ptr<link::Stream> stream, Built b) {
  // The request gets its own cancelable context. readPage cancels it when the stream finishes, and
  // run cancels it at the end so that readPage's wait ends too.
  std::pair<base::Context, base::Canceler> req = base::WithCancel(ctx);
  auto cancel = std::make_shared<base::Canceler>(std::move(req.second));
  base::Context reqCtx = req.first;
  loop::Spawn(readPage(stream, reqCtx, cancel));

  struct Accepted {
    bool called = false;
    base::Error err;
  };
  auto accepted = std::make_shared<Accepted>();
  mk::Call call;
  call.Args = b.args;
  call.Env = b.env;
  call.Timeout = b.timeout > Duration::zero() ? b.timeout : o_.Timeout;
  // The stream is accepted only once the companion reports it has started, so a companion that
  // never starts leaves the stream to be reset instead.
  call.Started = [stream, accepted] {
    accepted->called = true;
    accepted->err = stream->Accept();
  };
  if (b.op == "create") {
    // Progress lines are small and rare; one that finds the window full is
    // dropped rather than holding up the companion's output.
    call.Progress = [stream](const std::string& m) {
      std::string line = progressLine(m);
      auto r = stream->TryWrite(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      (void)r;
    };
  }
  // exec chooses the companion call by op and, for unseal, may answer from a cached outcome
  // without running anything.
  mk::Outcome out = co_await exec(reqCtx, b, std::move(call));
  // Started never ran: reset. Accept failed: nothing more is written. Otherwise the outcome picks
  // between silence, a timeout or died reset, and the answer lines.
  if (!accepted->called) {
    (void)stream->Reset("ECONNRESET: morrik couldn't start");
  } else if (!accepted->err) {
    log(fmt::format("morrik: {} {}: exit {}", b.op, b.provider, out.Result.Exit));
    if (reqCtx.Done()) {
      // The page went away: nothing more is written.
    } else if (out.TimedOut && b.op == "create") {
      (void)stream->Reset("ETIMEDOUT: the sign-in didn't finish in time");
    } else if (out.Died) {
      (void)stream->Reset("ECONNRESET: morrik died");
    } else {
      // The lease is recorded before its line is written, so the host lists it even if the write
      // fails. The lease line always comes before the result line.
      if (out.Lease) {
        record(b.provider, *out.Lease);
        std::string line = leaseLine(*out.Lease);
        co_await writeLine(stream, std::move(line));
      }
      std::string line = resultLine(out.Result);
      co_await writeLine(stream, std::move(line));
      (void)stream->CloseWrite();
    }
  }
  // Ends readPage's wait for the stream, whatever branch was taken above.
  cancel->Cancel();
}

loop::Task<mk::Outcome> Server::exec(base::Context ctx, const Built& b, mk::Call call) {
  const mk::Morrik& m = *o_.Morrik;
  // Only seal keeps the lease from the outcome, and every other op clears it, so only a seal can
  // be recorded.
  if (b.op == "seal") co_return co_await m.LeaseCall(ctx, b.provider, std::move(call));
  if (b.op != "unseal") {
    mk::Outcome o = co_await m.Run(ctx, b.provider, std::move(call));
    o.Lease.reset();
    // A list answer covers every provider, so no single provider is reported.
    if (b.op == "list") o.Result.Provider.clear();
    co_return o;
  }
  // A null gate means the context ended while queued behind another unseal of this lease id.
  std::shared_ptr<Gate> g = co_await lockUnseal(ctx, b.leaseID);
  if (!g) {
    mk::Outcome o;
    o.Died = true;
    o.Result.Exit = 1;
    o.Result.Provider = b.provider;
    o.Result.Message = "unseal canceled";
    co_return o;
  }
  // Only the permit's holder touches the outcomes.
  if (auto it = g->st->outcomes.find(b.provider); it != g->st->outcomes.end()) {
    mk::Outcome o = it->second;
    if (call.Started) call.Started();
    releaseUnseal(g);
    co_return o;
  }
  {
    base::MutexLock lock(mu_);
    // Copies the lease's expiry into the state so that the cached outcome outlives forget below
    // until the lease would have expired anyway.
    if (auto it = leases_.find(b.leaseID); it != leases_.end() && it->second.Provider == b.provider) {
      g->st->expires = it->second.expires;
    }
  }
  mk::Outcome o = co_await m.Run(ctx, b.provider, std::move(call));
  o.Lease.reset();
  // Only a clean exit removes the lease and is cached, so a failed unseal can be retried by the
  // next holder.
  if (!o.Died && !o.TimedOut && o.Result.Exit == 0) {
    forget(b.provider, b.leaseID, o.Result.Revoked);
    g->st->outcomes[b.provider] = o;
  }
  releaseUnseal(g);
  co_return o;
}

// ---- sealed leases ----

void Server::pruneLocked() {
  // Expiry is read once for all three maps. An unseal state is kept while anyone holds or waits on
  // it, even past its expiry.
  auto t = now();
  std::erase_if(unsealing_, [&](const auto& kv) { return kv.second->users == 0 && kv.second->expires <= t; });
  std::erase_if(leases_, [&](const auto& kv) { return kv.second.expires <= t; });
  std::erase_if(pending_, [&](const auto& kv) { return kv.second->expires <= t; });
}

void Server::record(const std::string& provider, const mk::Lease& lease) {
  // A lease with no id can't be unsealed by id, so it is neither recorded nor announced.
  if (lease.LeaseID.empty()) return;
  auto expires = mk::ParseTime(lease.ExpiresAt).value_or(std::chrono::system_clock::time_point{});
  {
    base::MutexLock lock(mu_);
    // A new seal reusing an idle id drops the old state, so its cached outcome is not replayed for
    // the new lease.
    if (auto it = unsealing_.find(lease.LeaseID); it != unsealing_.end() && it->second->users == 0) {
      unsealing_.erase(it);
    }
    leases_[lease.LeaseID] = LeaseInfo{provider, lease.LeaseID, lease.ExpiresAt, now(), expires};
  }
  // Notify runs after mu_ is released.
  o_.Notify(node::Credential{"seal", provider, lease.LeaseID, lease.ExpiresAt, "wendle", std::nullopt});
}

// Removes the lease and any pending revocation notice, but only when they belong to the same
// provider. Notify fires once if either was removed.
void Server::forget(const std::string& provider, const std::string& leaseID, std::optional<bool> upstream) {
  bool dropped = false;
  std::string expiry;
  {
    base::MutexLock lock(mu_);
    if (auto it = leases_.find(leaseID); it != leases_.end() && it->second.Provider == provider) {
      expiry = it->second.ExpiresAt;
      leases_.erase(it);
      dropped = true;
    }
    if (auto it = pending_.find(leaseID); it != pending_.end() && it->second->provider == provider) {
      pending_.erase(it);
      dropped = true;
    }
  }
  if (dropped) o_.Notify(node::Credential{"unseal", provider, leaseID, expiry, "wendle", upstream});
}

// The state is created on first use and takes the provider and expiry from a recorded lease. users
// is raised before any wait so the state can't be pruned while this caller is queued.
loop::Task<std::shared_ptr<Server::Gate>> Server::lockUnseal(base::Context ctx, std::string id) {
  auto g = std::make_shared<Gate>();
  g->id = id;
  {
    base::MutexLock lock(mu_);
    pruneLocked();
    auto& st = unsealing_[id];
    if (!st) {
      st = std::make_shared<UnsealState>();
      if (auto it = leases_.find(id); it != leases_.end()) {
        st->provider = it->second.Provider;
        st->expires = it->second.expires;
      }
    }
    st->users++;
    g->st = st;
    if (!st->held) {
      st->held = true;
      co_return g;
    }
  }
  g->waited = true;
  // The predicate runs under mu_ each time the waiters are woken. It takes the permit if free,
  // gives up with false once ctx has ended, and otherwise keeps waiting.
  auto got = co_await loop::WaitReady<bool>(mu_, &g->st->waiters, ctx.StopToken(), [&]() -> std::optional<bool> {
    mu_.AssertHeld();  // WaitReady calls this with mu_ held
    if (!g->st->held) {
      g->st->held = true;
      return true;
    }
    if (ctx.Done()) return false;
    return std::nullopt;
  });
  if (got && *got) co_return g;
  base::MutexLock lock(mu_);
  // Giving up undoes this caller's users count and drops the state once nobody uses it and it has
  // expired.
  if (--g->st->users == 0 && g->st->expires <= now()) dropStateLocked(id);
  co_return nullptr;
}

void Server::dropStateLocked(const std::string& id) {
  if (auto it = unsealing_.find(id); it != unsealing_.end() && it->second->users == 0) unsealing_.erase(it);
}

// Every waiter is woken, and the first one whose predicate sees held == false takes the permit.
void Server::releaseUnseal(const std::shared_ptr<Gate>& g) {
  base::MutexLock lock(mu_);
  g->st->held = false;
  loop::WakeAll(g->st->waiters);
  if (--g->st->users == 0 && g->st->expires <= now()) dropStateLocked(g->id);
}

std::vector<LeaseInfo> Server::Leases() {
  std::vector<LeaseInfo> out;
  {
    base::MutexLock lock(mu_);
    pruneLocked();
    for (const auto& [id, l] : leases_) out.push_back(l);
  }
  // Oldest seal first, and the lease id breaks ties, so the order is the same on every call.
  std::stable_sort(out.begin(), out.end(), [](const LeaseInfo& a, const LeaseInfo& b) {
    return a.SealedAt != b.SealedAt ? a.SealedAt < b.SealedAt : a.LeaseID < b.LeaseID;
  });
  return out;
}

bool Server::Sealing() {
  base::MutexLock lock(mu_);
  return !sealOff_;
}

// The capability is advertised or withdrawn only after mu_ is released. Without a node only the
// flag changes.
void Server::SetSealing(bool on) {
  {
    base::MutexLock lock(mu_);
    sealOff_ = !on;
  }
  if (!n_) return;
  if (on) {
    n_->Advertise("morrik-seal");
  } else {
    n_->Withdraw("morrik-seal");
  }
}

loop::Task<UnsealAnswer> Server::Unseal(base::Context ctx, std::string id) {
  // Held to the options' timeout, but never more than 60 s, which stays below the 75 s control
  // answer limit in ServeLeases.
  std::pair<base::Context, base::Canceler> limited =
      loop::WithDeadline(ctx, loop::Now(o_.Clock) + std::min<Duration>(o_.Timeout, 60s), o_.Clock);
  base::Context lc = limited.first;
  // The id is checked with the same command-line rules as page values, because it reaches the
  // companion's environment.
  if (!mk::ValidLeaseID(id) || !Allowed(o_.GOOS, id)) co_return UnsealAnswer{"EPROTO"};
  if (!o_.Morrik) co_return UnsealAnswer{"EIO", 1};
  std::shared_ptr<Gate> g = co_await lockUnseal(lc, id);
  if (!g) co_return UnsealAnswer{"EBUSY"};
  // A caller that queued behind another unseal of this id reuses that unseal's success. Revoked is
  // reported as upstream.
  if (g->waited) {
    if (auto it = g->st->outcomes.find(g->st->provider); it != g->st->outcomes.end()) {
      auto upstream = it->second.Result.Revoked;
      releaseUnseal(g);
      co_return UnsealAnswer{"", 0, upstream};
    }
  }
  // Waiting may have used up the time limit, so the companion is not started.
  if (lc.Done()) {
    releaseUnseal(g);
    co_return UnsealAnswer{"EBUSY"};
  }
  std::optional<LeaseInfo> lease;
  {
    base::MutexLock lock(mu_);
    pruneLocked();
    if (auto it = leases_.find(id); it != leases_.end()) lease = it->second;
  }
  if (!lease) {
    releaseUnseal(g);
    co_return UnsealAnswer{"ENOENT"};
  }
  mk::Call call;
  call.Args = {lease->Provider, "drop", "--lease", "--via-link"};
  call.Env = {"DOVRIN_LEASE_ID=" + id};
  call.Timeout = o_.Timeout;
  mk::Outcome o = co_await o_.Morrik->Run(lc, lease->Provider, std::move(call));
  log(fmt::format("morrik: unseal {} (host): exit {}", lease->Provider, o.Result.Exit));
  // A failed drop caches nothing, keeps the lease recorded and reports the companion's exit code.
  if (o.Died || o.TimedOut || o.Result.Exit != 0) {
    releaseUnseal(g);
    co_return UnsealAnswer{"EIO", o.Result.Exit};
  }
  // The outcome is cached under the lease's provider, so a page's unseal of the same id and
  // provider replays it instead of dropping again.
  g->st->outcomes[lease->Provider] = o;
  std::vector<std::shared_ptr<link::Link>> links;
  {
    base::MutexLock lock(mu_);
    g->st->expires = lease->expires;
    leases_.erase(id);
  }
  o_.Notify(node::Credential{"revoked", lease->Provider, id, lease->ExpiresAt, "host", o.Result.Revoked});
  {
    base::MutexLock lock(mu_);
    // The pending notice lasts until the lease's expiry, so a page that links later still hears of
    // it through Attach's deliver.
    auto n = std::make_shared<Notice>();
    n->provider = lease->Provider;
    n->leaseID = id;
    n->expires = lease->expires;
    pending_[id] = n;
    links.assign(links_.begin(), links_.end());
  }
  // Deliveries run on their own after the permit is released. Each one sends only the notices its
  // link has not yet queued.
  for (auto& l : links) loop::Spawn(deliver(l));
  releaseUnseal(g);
  co_return UnsealAnswer{"", 0, o.Result.Revoked};
}

loop::Task<void> Server::Attach(std::shared_ptr<link::Link> l) {
  // Index 0 is the link coming up. If the link ends first, it is never joined.
  std::vector<std::stop_token> hello{l->Ready().Token(), l->Done().Token()};
  if (co_await loop::WaitAny(std::move(hello)) != 0) co_return;
  std::vector<std::stop_token> sent{l->HelloSent().Token(), l->Done().Token()};
  if (co_await loop::WaitAny(std::move(sent)) != 0) co_return;
  auto peer = l->PeerHello();
  // Only pages whose hello lists "morrik-revoke" are told of revocations.
  if (!peer || !peer->HasCap("morrik-revoke")) co_return;
  {
    base::MutexLock lock(mu_);
    links_.insert(l);
  }
  // watchEnd removes the link from links_ and from every notice's sent set once the link ends.
  loop::Spawn(watchEnd(l));
  co_await deliver(l);
}

loop::Task<void> Server::watchEnd(std::shared_ptr<link::Link> l) {
  // Keeps the server alive until the link ends, so forgetLink always has a server.
  auto self = shared_from_this();
  std::vector<std::stop_token> done{l->Done().Token()};
  co_await loop::WaitAny(std::move(done));
  forgetLink(l);
}

void Server::forgetLink(const std::shared_ptr<link::Link>& l) {
  base::MutexLock lock(mu_);
  links_.erase(l);
  for (auto& [id, n] : pending_) n->sent.erase(l.get());
}

loop::Task<void> Server::deliver(std::shared_ptr<link::Link> l) {
  // Marking a notice as sent happens under mu_ before sending, so concurrent deliveries to one
  // link never send the same notice twice.
  std::vector<std::pair<std::string, std::string>> todo;  // lease id, provider: in id order
  {
    base::MutexLock lock(mu_);
    pruneLocked();
    // A link not in links_ never asked for notices or has already ended.
    if (!links_.contains(l)) co_return;
    for (auto& kv : pending_) {
      if (kv.second->sent.insert(l.get()).second) todo.emplace_back(kv.first, kv.second->provider);
    }
  }
  // Notices to one link go out one at a time, in lease id order.
  for (size_t i = 0; i < todo.size(); i++) co_await send(l, todo[i].second, todo[i].first);
}

loop::Task<void> Server::send(std::shared_ptr<link::Link> l, std::string provider, std::string id) {
  // The deadline is fresh and not tied to any request, so each notice gets the full NoticeTimeout
  // to open.
  std::pair<base::Context, base::Canceler> limited =
      loop::WithDeadline({}, loop::Now(o_.Clock) + o_.NoticeTimeout, o_.Clock);
  base::Context lc = limited.first;
  json::ObjectWriter w;
  w.Field("kind", "morrik-revoked").Field("provider", provider).Field("lease_id", id).Field("by", "host");
  // Open waits for the page's answer on this thread: the pool keeps the loop free.
  std::string payload = w.Text();
  auto openOnPool = [l, lc, payload] { return l->Open(lc, payload, true); };
  auto opened = co_await loop::DefaultPool().Run(std::move(openOnPool));
  // The outer result is the pool's run and the inner one is Open's. Once the deadline has passed,
  // the logged reason is ETIMEDOUT instead of the error's text.
  if (!opened.ok() || !opened->ok()) {
    base::Error err = !opened.ok() ? opened.error() : opened->error();
    log(fmt::format("morrik: revoke notice {}: {}", provider, lc.Done() ? std::string("ETIMEDOUT") : err.Text()));
    co_return;
  }
  // Nothing is sent beyond the OPEN payload. The notice then waits up to another NoticeTimeout for
  // the page to finish the stream, and resets it otherwise.
  std::shared_ptr<link::Stream> s = **opened;
  (void)s->CloseWrite();
  std::vector<std::stop_token> ends{s->Done().Token()};
  int r = co_await loop::WaitAny(std::move(ends), loop::Now(o_.Clock) + o_.NoticeTimeout, o_.Clock);
  if (r != 0) {
    (void)s->Reset("ETIMEDOUT");
    log(fmt::format("morrik: revoke notice {}: ETIMEDOUT", provider));
  }
}

// ---- registration ----

namespace {

// A coroutine of its own, not a capturing lambda: the frame must not refer
// to a closure that the caller may drop.
loop::Task<void> serveStream(std::weak_ptr<Server> weak, base::Context ctx, std::shared_ptr<link::Stream> st) {
  // The handler holds only a weak pointer, so a stream arriving after the server is gone is reset
  // instead of keeping the server alive.
  auto self = weak.lock();
  if (!self) {
    (void)st->Reset("ECONNRESET: morrik is gone");
    co_return;
  }
  co_await self->Handle(ctx, st);
}

}  // namespace

std::shared_ptr<Server> Register(node::Node& node, Options o) {
  // Without a companion nothing is registered on the node.
  if (!o.Morrik) return nullptr;
  node::Node* n = &node;
  // Callbacks left unset route to the node before New would fill them with no-ops.
  if (!o.Logf) o.Logf = [n](const std::string& line) { n->Logf(line); };
  if (!o.Origin) o.Origin = [n](const std::shared_ptr<link::Link>& l) { return n->PeerOrigin(l); };
  if (!o.Notify) o.Notify = [n](const node::Credential& c) { n->Credential(c); };
  // Read before `o` is moved into New.
  std::string version = o.Morrik->Version;
  bool seal = o.Seal;
  auto s = Server::New(std::move(o), n);
  std::weak_ptr<Server> weak = s;
  node.Handle("morrik", "morrik", [weak](base::Context ctx, std::shared_ptr<link::Stream> st) {
    return serveStream(weak, std::move(ctx), std::move(st));
  });
  if (seal) {
    node.Advertise("morrik-seal");
    // Every "linked" event carrying a link is joined through Attach while the server is alive.
    node.Subscribe([weak](const node::Event& ev) {
      if (ev.Kind != "linked" || !ev.Link) return;
      if (auto self = weak.lock()) loop::Spawn(self->Attach(ev.Link));
    });
  }
  // Every hello carries the companion's version, with or without sealing.
  node.OnHello([version](link::Hello& h) { h.Morrik = link::Morrik{version}; });
  return s;
}

loop::Task<std::shared_ptr<Server>> ServeMorrik(node::Node& node, bool seal, bool verbose,
                                                std::function<void(const std::string&)> logf) {
  std::vector<std::string> dirs = mk::MorrikDirs();
  mk::Found f = co_await mk::Find(std::move(dirs));
  if (f.morrik) {
    Options o;
    o.Morrik = f.morrik;
    o.Seal = seal;
    std::string version = f.morrik->Version;
    auto s = Register(node, std::move(o));
    if (logf)
      logf(fmt::format("morrik: offering zelk-morrik {} ({})", version, seal ? "morrik, morrik-seal" : "morrik"));
    // Without sealing the caller gets nullptr, because only the seal controls in ServeLeases need
    // the server.
    co_return seal ? s : nullptr;
  }
  // A found version with no usable companion means an older companion is installed, which is
  // logged even when not verbose.
  if (!f.version.empty()) {
    if (logf)
      logf(fmt::format("morrik: host morrik {} is older than {}; run zelk install morrik", f.version, mk::kSince));
  } else if (verbose && logf) {
    logf(fmt::format("morrik: no zelk-morrik {} or later on PATH or in zelk's data folder; not offering it",
                     mk::kSince));
  }
  co_return nullptr;
}

// ---- the host's control operations ----

namespace {

json::Value leasesReply(Server& s) {
  auto list = json::Value::Array();
  for (const auto& l : s.Leases()) {
    // Each record is built by LeaseJSON and parsed back into a value. A record that doesn't parse
    // is left out of the list.
    auto v = json::ParseValue(LeaseJSON(l));
    if (v.ok()) list.Push(std::move(*v));
  }
  auto r = json::Value::Object();
  r.Set("leases", std::move(list));
  r.Set("sealing", json::Value::Bool(s.Sealing()));
  return r;
}

json::Value unsealReply(const UnsealAnswer& a) {
  auto r = json::Value::Object();
  // An empty code is success. "EIO" adds the exit code, "EBUSY" gets ok false, and any other code
  // (EPROTO, ENOENT) carries only the error.
  if (a.code.empty()) {
    r.Set("ok", json::Value::Bool(true));
    r.Set("revoked", json::Value::Bool(true));
    if (a.upstream) r.Set("upstream", json::Value::Bool(*a.upstream));
  } else if (a.code == "EIO") {
    r.Set("error", json::Value::String("EIO"));
    r.Set("exit", json::Value::Int(a.exit));
    r.Set("ok", json::Value::Bool(false));
  } else if (a.code == "EBUSY") {
    r.Set("error", json::Value::String("EBUSY"));
    r.Set("ok", json::Value::Bool(false));
  } else {
    r.Set("error", json::Value::String(a.code));
  }
  return r;
}

json::Value sealingReply(bool on) {
  auto r = json::Value::Object();
  r.Set("ok", json::Value::Bool(true));
  r.Set("sealing", json::Value::Bool(on));
  return r;
}

}  // namespace

void ServeLeases(ctl::Holder* holder, std::shared_ptr<Server> server) {
  if (!holder || !server) return;
  holder->Answer("leases", [server](const ctl::Request&) { return leasesReply(*server); });
  // Answers run on the worker pool, never on a loop thread, so waiting for
  // the unseal task here is allowed.
  holder->AnswerWithin("unseal", std::chrono::seconds(75), [server](const ctl::Request& req) {
    // Background context: the only time limit is Unseal's own one of at most 60 s.
    return unsealReply(loop::BlockOn(server->Unseal(base::Context::Background(), req.leaseId)));
  });
  holder->Answer("seal-off", [server](const ctl::Request&) {
    server->SetSealing(false);
    return sealingReply(false);
  });
  holder->Answer("seal-on", [server](const ctl::Request&) {
    server->SetSealing(true);
    return sealingReply(true);
  });
}

}  // namespace zelk::caps::morrik
