/*
 * Answers a page's name-lookup streams. serve decodes the OPEN, gives the lookup a deadline
 * measured on the given clock, and also cancels it when the stream finishes. It then runs Lookup
 * and answers OPENED with the addresses found, or resets the stream when the failure is a
 * time-out. Lookup sends IP literals straight to the policy filter and asks the resolver about
 * anything else, turning mapped addresses into IPv4 and keeping each address once. The handler
 * factories wrap the resolver once in a shared const pointer, which each served stream's task
 * holds.
 */
#include "caps/resolve/resolve.h"

#include <fmt/format.h>

#include <algorithm>
#include <stop_token>
#include <utility>

#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"
#include "loop/clock.h"
#include "node/node.h"
#include "policy/lookup.h"

namespace zelk::caps::resolve {
namespace {

// The length of the white space character that starts `s` (ASCII or a
// Unicode space in UTF-8), 0 when it starts with none.
size_t spaceAt(std::string_view s) {
  // Returns a byte length rather than a flag, so trimSpace can remove multi-byte UTF-8 spaces
  // whole.
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  // U+0085, U+00A0
  if (size_t n = is("\xC2\x85") + is("\xC2\xA0")) return n;
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  if (size_t n = is("\xE1\x9A\x80") + is("\xE3\x80\x80")) return n;
  // The remaining three-byte spaces in the comment above all start with 0xE2 and are recognised by
  // their second and third bytes.
  if (s.size() >= 3 && c == 0xE2) {
    unsigned char b = s[1], d = s[2];
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
  }
  return 0;
}

// The length of the white space character that ends `s`, 0 when none.
size_t spaceBefore(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes in turn and accepts a tail only when spaceAt consumes all of
  // it. For example, for a string ending in "\xC2\xA0", the one-byte tail "\xA0" gives 0, and the
  // two-byte tail gives 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  while (size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

bool matches(const policy::Addr& a, int family) {
  // Family 0 accepts any address.
  return family == 0 || (family == 4 && a.Is4()) || (family == 6 && a.Is6());
}

std::string_view networkOf(int family) {
  // The network string that AsyncLookupNetIP is asked for.
  if (family == 4) return "ip4";
  if (family == 6) return "ip6";
  return "ip";
}

// Serves one stream.
loop::Task<void> serve(std::shared_ptr<const policy::Resolver> resolver, LogFunc log, std::chrono::nanoseconds timeout,
                       std::shared_ptr<loop::Clock> clock, base::Context ctx, std::shared_ptr<link::Stream> stream) {
  auto open = DecodeOpen(stream->OpenPayload());
  if (!open.ok()) {
    (void)stream->Reset("EPROTO: " + open.error().Text());
    co_return;
  }
  // The deadline is now on `clock` plus `timeout`, so tests that move a manual clock decide when
  // it passes. limited.second is the canceller for the context in limited.first.
  auto limited =
      loop::WithDeadline(ctx, loop::Now(clock) + std::chrono::duration_cast<loop::Clock::duration>(timeout), clock);
  // The stream finishing (the page's reset, the link's end) abandons the
  // lookup, whatever context the handler was given.
  std::stop_callback onDone(stream->Done().Token(), [&cancel = limited.second] { cancel.Cancel(); });
  auto addrs = co_await Lookup(limited.first, resolver, open->name, open->family);
  std::vector<policy::Addr> found;
  // A failure other than a time-out is only logged, and the stream is then answered with an empty
  // address list.
  if (!addrs.ok()) {
    const base::Error& err = addrs.error();
    log(fmt::format("resolve {}: {}", open->name, err.Text()));
    if (resolve::IsTimeout(err)) {
      // Does nothing when the stream has already finished.
      (void)stream->Reset("ETIMEDOUT: " + err.Text());
      co_return;
    }
  } else {
    found = std::move(*addrs);
  }
  if (!stream->Accept(EncodeOpened(found))) (void)stream->CloseWrite();
}

}  // namespace

void Register(node::Node& node) {
  node.Handle("net", "resolve", Handler(node.Resolver(), node.config().Logf, node.config().Clock));
}

link::Handler Handler(policy::Resolver resolver, LogFunc log, std::shared_ptr<loop::Clock> clock) {
  return HandlerWithTimeout(std::move(resolver), std::move(log), kLookupTimeout, std::move(clock));
}

link::Handler HandlerWithTimeout(policy::Resolver resolver, LogFunc log, std::chrono::nanoseconds timeout,
                                 std::shared_ptr<loop::Clock> clock) {
  // A null log is replaced by one that does nothing, so serve can call log without checking it.
  if (!log) log = [](const std::string&) {};
  // Each stream's task holds this one shared pointer, so the resolver lives as long as any of them
  // needs it.
  auto r = std::make_shared<const policy::Resolver>(std::move(resolver));
  return [r, log = std::move(log), timeout, clock = std::move(clock)](base::Context ctx,
                                                                      std::shared_ptr<link::Stream> stream) {
    return serve(r, log, timeout, clock, std::move(ctx), std::move(stream));
  };
}

base::Result<Open> DecodeOpen(std::string_view payload) {
  const auto bad = [] { return base::Error::New(std::string(kBadOpen)); };
  // Members are matched the way the page's other peers decode records: the
  // key's case does not matter and a repeated key's last value wins.
  auto doc = json::ParseValue(payload, {.maxBytes = 1 << 20, .allowDuplicateKeys = true});
  if (!doc.ok() || !doc->IsObject()) return bad();
  std::string name;
  int64_t family = 0;
  json::Fields f({.foldCase = true});
  f.String(*doc, "name", name);
  f.Int64(*doc, "family", family);
  // f.ok() is false when "name" isn't text or "family" isn't a whole number.
  if (!f.ok() || (family != 0 && family != 4 && family != 6)) return bad();
  // The name is trimmed before the empty check, so a name of only white space is refused.
  Open open{std::string(trimSpace(name)), static_cast<int>(family)};
  if (open.name.empty()) return bad();
  return open;
}

loop::Task<base::Result<std::vector<policy::Addr>>> Lookup(base::Context ctx,
                                                           std::shared_ptr<const policy::Resolver> resolver,
                                                           std::string name, int family) {
  std::string_view literal = name;
  while (!literal.empty() && (literal.front() == '[' || literal.front() == ']')) literal.remove_prefix(1);
  while (!literal.empty() && (literal.back() == '[' || literal.back() == ']')) literal.remove_suffix(1);
  if (auto ip = policy::Addr::Parse(literal)) {
    policy::Addr a = ip->Unmap();
    // A literal of the other family gives an empty list, not an error.
    if (!matches(a, family)) co_return std::vector<policy::Addr>{};
    co_return resolver->policy.Filter({a});
  }

  auto answer = co_await resolver->AsyncLookupNetIP(std::move(ctx), std::string(networkOf(family)), name);
  if (!answer.ok()) co_return answer.error();
  std::vector<policy::Addr> out;
  for (const auto& addr : *answer) {
    policy::Addr a = addr.Unmap();
    // Duplicates are detected after Unmap, so an IPv4 address and its mapped form are listed once,
    // in the order the resolver gave them first.
    if (!matches(a, family) || std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(std::move(a));
  }
  co_return out;
}

bool IsTimeout(const base::Error& err) {
  // Walks the whole wrap chain, so a time-out wrapped by other errors still counts.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (const auto* dns = dynamic_cast<const policy::DNSError*>(e.detail())) {
      if (dns->IsTimeout() && !dns->IsNotFound()) return true;
    }
    if (e == base::ErrDeadlineExceeded || e == base::ErrTimeout) return true;
  }
  return false;
}

// An empty list still gives an "addresses" member, as an empty array, together with the fixed ttl.
std::string EncodeOpened(const std::vector<policy::Addr>& addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const auto& a : addrs) texts.push_back(a.String());
  json::ObjectWriter w;
  w.Field("addresses", texts);
  w.Field("ttl", kTTL);
  return w.Text();
}

}  // namespace zelk::caps::resolve
