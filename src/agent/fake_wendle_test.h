// An in-process wendle that answers agent streams over the memory link
// pair, for the library's own tests: each open is answered by a script, and
// what the client sent is kept for the test to look at.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/link.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "json/parse.h"
#include "link/link.h"
#include "link/testing/link_pair.h"
#include "loop/loop.h"

namespace zelk::agent::testing {

// How wendle answers one open.
struct Reply {
  std::string reset;             // refuse the open with this reason
  std::string accept = "{}";     // the accept payload otherwise
  std::vector<std::string> out;  // written after the client's END, as they are
  bool end = true;               // END after them; else wait for the client
  std::string resetAfter;        // reset with this reason after them instead
};

// What wendle saw of one stream.
struct Seen {
  json::Value open;
  std::string data;   // what the client wrote before its END
  std::string reset;  // the client's reset code, when it reset
};

class FakeWendle {
 public:
  using Script = std::function<Reply(const json::Value& open)>;

  // Links a client to wendle; `caps` is wendle's capability list.
  explicit FakeWendle(Script script, std::vector<std::string> caps = {"agent"}) : st_(std::make_shared<State>()) {
    st_->script = std::move(script);
    link::Options node, page;
    page.Hello.Caps = std::move(caps);
    page.Handlers["agent"] = [st = st_](base::Context, std::shared_ptr<link::Stream> s) { return serve(st, s); };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    if (!p.ok()) {
      ADD_FAILURE() << p.error();
      return;
    }
    pair_ = std::move(*p);
    link_ = FromLink(pair_.node, "fake wendle");
  }

  const std::shared_ptr<Link>& link() const { return link_; }

  std::vector<Seen> seen() const {
    base::MutexLock lock(st_->mu);
    return st_->seen;
  }
  // Streams whose handler has ended.
  size_t finished() const {
    base::MutexLock lock(st_->mu);
    return st_->finished;
  }

  // Lines a test hands to a stream it holds open (Reply::end false):
  // written, in order, by the stream's handler as they come.
  void Push(std::string text) {
    base::MutexLock lock(st_->mu);
    st_->pushed.push_back(std::move(text));
    loop::WakeAll(st_->waiters);
  }

 private:
  struct State {
    Script script;
    mutable base::Mutex mu;
    std::vector<Seen> seen ZELK_GUARDED_BY(mu);
    size_t finished ZELK_GUARDED_BY(mu) = 0;
    std::vector<std::string> pushed ZELK_GUARDED_BY(mu);
    std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);
  };

  static loop::Task<void> serve(std::shared_ptr<State> st, std::shared_ptr<link::Stream> s) {
    auto open = json::ParseValue(s->OpenPayload());
    Seen seen{open.ok() ? *open : json::Value()};
    Reply r = st->script(seen.open);
    size_t index;
    {
      base::MutexLock lock(st->mu);
      index = st->seen.size();
      st->seen.push_back(seen);
    }
    auto record = [&](auto fn) {
      base::MutexLock lock(st->mu);
      fn(st->seen[index]);
    };
    if (r.reset.empty() && s->Accept(r.accept)) r.reset = "EPROTO: bad accept payload in the test";
    if (!r.reset.empty()) {
      (void)s->Reset(r.reset);
    } else {
      std::string data;
      std::vector<uint8_t> buf(65536);
      base::Error why;
      for (;;) {
        auto read = s->AsyncRead(buf);
        link::IOResult got = co_await std::move(read);
        data.append(reinterpret_cast<const char*>(buf.data()), got.n);
        if (got.n == 0) {
          why = got.err;
          break;
        }
      }
      record([&](Seen& x) { x.data = data; });
      if (!base::Is(why, base::ErrEOF)) {
        if (auto* rr = base::As<link::ResetError>(why)) {
          std::string code = rr->Code();
          record([&](Seen& x) { x.reset = code; });
        }
      } else {
        for (size_t i = 0; i < r.out.size(); i++) {
          std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(r.out[i].data()), r.out[i].size());
          auto write = s->AsyncWrite(bytes);
          (void)co_await std::move(write);
        }
        if (!r.resetAfter.empty()) {
          (void)s->Reset(r.resetAfter);
        } else if (r.end) {
          (void)s->CloseWrite();
        } else {
          co_await hold(st, s, record);
        }
      }
    }
    base::MutexLock lock(st->mu);
    st->finished++;
  }

  // Writes pushed lines until the client resets the stream.
  template <class Record>
  static loop::Task<void> hold(std::shared_ptr<State> st, std::shared_ptr<link::Stream> s, Record& record) {
    size_t next = 0;
    for (;;) {
      std::stop_token done = s->Done().Token();
      auto ready = [&]() -> std::optional<std::string> {
        st->mu.AssertHeld();  // WaitReady calls this with st->mu held
        if (next < st->pushed.size()) return st->pushed[next++];
        if (s->Done().Closed()) return std::string();
        return std::nullopt;
      };
      auto wait = loop::WaitReady<std::string>(st->mu, &st->waiters, done, ready);
      std::optional<std::string> text = co_await std::move(wait);
      if (!text || text->empty()) break;
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
      auto write = s->AsyncWrite(bytes);
      (void)co_await std::move(write);
    }
    if (auto* rr = base::As<link::ResetError>(s->Err())) {
      std::string code = rr->Code();
      record([&](Seen& x) { x.reset = code; });
    }
  }

  std::shared_ptr<State> st_;
  link::testing::LinkPair pair_;
  std::shared_ptr<Link> link_;
};

}  // namespace zelk::agent::testing
