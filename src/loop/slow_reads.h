// Reads that may never return, kept from holding up anyone but the account
// whose doing it is. Any local account can make a file-system call hang for
// good: a process that names a folder on a FUSE mount whose server stalls
// (its DevToolsActivePort file, even a lookup of its real path), a folder
// typed into the terminal UI, and a process that holds its own memory map's
// lock over such a read keeps everyone from the /proc files that take that
// lock (its command line above all). Such a read cannot be cancelled; it
// holds its thread until the kernel lets it go.
//
// Every such read goes through one SlowReads, as a read of a kind
// (ReadKind<T, In>: its function, whose result type is the kind's, and its
// limit), charged to an Account:
//
//  - A read is told apart by its kind and key (a folder; a process, by its
//    id and start time, so that a reused id is a new key). A key whose read
//    has not returned is not read again: a kind whose input is its key
//    shares the read in flight with whoever asks meanwhile, a kind whose
//    input holds more (the folder listed and the prefix typed) answers
//    kStillOut; and no read of any kind is begun on a key while one on it
//    has run past its limit. A caller waits for a read at most its limit
//    after it began, and for a worker at most four times the limit.
//  - The lane has a few workers of its own. A read that keeps a call
//    waiting for a worker once it has run for a quarter of its limit (at
//    most a quarter of a second; reads take microseconds) is taken for
//    stuck: its thread is written off (it ends once the read returns) and a
//    new worker takes its place, so a stuck read costs its own answer and,
//    while it lasts, one thread.
//  - Each account may hold at most Bounds::perAccount of the lane's threads
//    at once (its reads begun and not returned, stuck or not): once it
//    holds them, its further reads are not begun and answer kNotBegun at
//    once; they never queue behind its stuck ones nor take a worker that
//    another account's reads need. All accounts but this program's own,
//    root and the typed folders together hold at most Bounds::others; at
//    that ceiling every other account's reads answer kNotBegun (they fail
//    closed: what they are about stays unread), while the own account's,
//    root's and the typed folders' are still served, each within its own
//    bound. So the lane's threads never number more than the workers, the
//    others' ceiling and a bound for each of those three (Ceiling()).
//  - The reads of one caller go in turn through few calls of the lane (a
//    kind's `calls`: one for the hundreds of quick command lines of a
//    process table), so that many keys never fill its queue. A read that
//    runs longer than a quarter of its limit hands the keys after it to a
//    new call: a stuck one costs the others a short wait, never their
//    answers.
//
// What is kept is one entry per key in flight (a caller's keys while it
// waits for them; after that only the stuck ones, which the threads above
// bound) and a count per account that holds threads. A read that returns at
// last is forgotten, and its key is looked at afresh next time.
//
// Thread-safety: every member is safe from any thread. Run blocks (for
// worker threads, never the loop); Read is for loop tasks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::loop {

// Whose doing it is that a read may hang.
class Account {
 public:
  // The local account `uid`. A read about a process (its command line, a
  // folder it names) is charged to the account that started the process,
  // its real uid (proc/owner.h).
  static constexpr Account Uid(uid_t uid) { return Account(static_cast<std::int64_t>(uid)); }
  // A process whose account could not be learned (gone meanwhile, or in
  // another process namespace): one more account, bounded as any other.
  static constexpr Account Unknown() { return Account(kUnknown); }
  // The folders the user types into the terminal UI: a bound of their own,
  // so that they never cost the user's browsers their reads, nor the
  // reverse.
  static constexpr Account Typed() { return Account(kTyped); }
  // This program's own account (its real uid).
  static Account Own();

  // The uid of an account made by Uid.
  [[nodiscard]] std::optional<uid_t> uid() const {
    if (id_ < 0) return std::nullopt;
    return static_cast<uid_t>(id_);
  }

  friend constexpr auto operator<=>(const Account&, const Account&) = default;

 private:
  static constexpr std::int64_t kTyped = -1;
  static constexpr std::int64_t kUnknown = -2;
  explicit constexpr Account(std::int64_t id) : id_(id) {}
  std::int64_t id_;
};

// What became of one read for its caller.
enum class ReadOutcome {
  kAnswered,  // it returned within its limit
  kOut,       // it began and had not returned by its limit (or the caller's end)
  kStillOut,  // not read: a read of its key begun earlier has not returned (see above)
  kNotBegun,  // not begun: its account holds all it may, or the other accounts do together
  kNoRoom,    // not begun: the lane's queue was full, or no worker took it in time
};

template <class T>
struct ReadAnswer {
  ReadOutcome outcome = ReadOutcome::kNoRoom;
  std::optional<T> value;  // set when answered
};

// One read a caller asks for: the kind's input and whose doing it is if it
// hangs.
template <class In = std::string>
struct ReadRequest {
  In in;
  Account account;
};

namespace internal {
// One read as the lane runs it; ReadKind makes the typed ones.
struct Flight {
  virtual ~Flight() = default;
  virtual void Run() = 0;
};
// A number no other kind has.
std::uint64_t NewKindId();
}  // namespace internal

// One kind of read: a function that may never return, with the result type
// T, its limit and how many calls of the lane one caller's reads go in.
// Made once per kind (copies are the same kind); reads of different kinds
// are never shared, even on one key.
template <class T, class In = std::string>
class ReadKind {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Func = std::function<T(const In&)>;
  using KeyFunc = std::function<std::string(const In&)>;

  // A kind whose input is its key: a read in flight is shared. `fn` must
  // answer alike for one key however often it is asked.
  ReadKind(Func fn, Duration limit, std::size_t calls = 1)
    requires std::same_as<In, std::string>
      : impl_(std::make_shared<const Impl>(std::move(fn), KeyFunc(), limit, calls, true)) {}
  // A kind whose input holds more than its key (`key` of the input): its
  // reads are never shared, and a key in flight answers kStillOut.
  ReadKind(Func fn, KeyFunc key, Duration limit, std::size_t calls = 1)
      : impl_(std::make_shared<const Impl>(std::move(fn), std::move(key), limit, calls, false)) {}

  Duration Limit() const { return impl_->limit; }

 private:
  friend class SlowReads;
  struct Impl {
    Impl(Func f, KeyFunc k, Duration l, std::size_t c, bool s)
        : id(internal::NewKindId()), fn(std::move(f)), key(std::move(k)), limit(l), calls(c), shared(s) {}
    const std::uint64_t id;
    const Func fn;
    const KeyFunc key;
    const Duration limit;
    const std::size_t calls;
    const bool shared;

    std::string keyOf(const In& in) const {
      if constexpr (std::same_as<In, std::string>) {
        if (!key) return in;
      }
      return key(in);
    }
  };
  // The read of one input, holding what the caller reads once it is done.
  struct Flight final : internal::Flight {
    Flight(std::shared_ptr<const Impl> k, In i) : kind(std::move(k)), in(std::move(i)) {}
    void Run() override { value.emplace(kind->fn(in)); }
    const std::shared_ptr<const Impl> kind;
    const In in;
    // Written by the worker before the lane marks the read done, and only
    // read after that under the lane's lock: never changed once done.
    std::optional<T> value;
  };

  std::shared_ptr<const Impl> impl_;
};

class SlowReads {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The defaults: reads take microseconds, so four workers serve every
  // caller. Only those four run reads that are not yet taken for stuck, so
  // an account that holds eight threads has at least four stuck reads: an
  // account's few own stuck mounts never cost it its other reads, and what
  // any one account makes hang costs eight threads at most. The other
  // accounts together hold 32 (as many as stuck reads could ever hold in
  // all before), so the lane never runs more than 4 + 32 + 3 * 8 = 60
  // threads, each a stack reserved and barely touched.
  struct Bounds {
    int workers = 4;          // running reads within their limits at once
    std::size_t queue = 64;   // calls waiting for a worker
    int perAccount = 8;       // threads one account's reads may hold
    int others = 32;          // threads every account but the own, root and Typed may hold together
    Account own = Account::Own();
  };

  // Starts the workers; times limits on `clock` (null: the steady clock).
  // `name` (at most 15 bytes) names the threads.
  explicit SlowReads(Bounds bounds, std::shared_ptr<Clock> clock = nullptr, const char* name = "zelk-slowread");
  // Drops the calls still queued and joins every thread: each read still
  // running must be able to return (a test lets its hung reads go first).
  ~SlowReads();
  SlowReads(const SlowReads&) = delete;
  SlowReads& operator=(const SlowReads&) = delete;

  // The kind's read of each request, in order; each waited for at most its
  // limit after it began, or until `ctx` ends. Blocking, never past those
  // limits: for worker threads.
  template <class T, class In>
  [[nodiscard]] std::vector<ReadAnswer<T>> Run(const base::Context& ctx, const ReadKind<T, In>& kind,
                                               const std::vector<ReadRequest<In>>& requests) {
    std::vector<Want> wants;
    wants.reserve(requests.size());
    for (const ReadRequest<In>& r : requests) wants.push_back(want(kind, r));
    return typed<T, In>(run(ctx, spec(kind), std::move(wants)));
  }

  // One read, for a loop task: as Run, ending when the read does.
  template <class T, class In>
  [[nodiscard]] Task<ReadAnswer<T>> Read(ReadKind<T, In> kind, std::type_identity_t<In> in, Account account) {
    std::vector<Want> wants;
    wants.push_back(want(kind, ReadRequest<In>{std::move(in), account}));
    std::vector<ReadAnswer<T>> answers = typed<T, In>(co_await read(spec(kind), std::move(wants)));
    co_return std::move(answers.front());
  }

  // Whether a read of `key` by `kind` has not returned yet.
  template <class T, class In>
  [[nodiscard]] bool InFlight(const ReadKind<T, In>& kind, const std::string& key) const {
    return inFlight(kind.impl_->id, key);
  }
  // Keys in flight now (queued, running or stuck).
  [[nodiscard]] std::size_t InFlight() const;
  // The threads the account's reads hold now (begun and not returned).
  [[nodiscard]] int Held(Account account) const;

  // What the lane refuses now.
  struct Refusals {
    std::vector<Account> full;  // accounts that hold all they may
    bool others = false;        // the other accounts hold all they may together
  };
  [[nodiscard]] Refusals Refusing() const;

  // The most threads the lane runs: the workers, the others' ceiling and a
  // bound for each of the own account, root and the typed folders.
  [[nodiscard]] int Ceiling() const;
  // Threads of the lane alive now (its watch of overdue reads not counted).
  [[nodiscard]] int Threads() const;

  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Stops taking reads and drops those queued and the rest of the calls
  // under way; joins every thread but those still inside a read, which it
  // lets go, to end with the program. For its end; idempotent.
  void Stop();

 private:
  struct State;
  // A kind as the lane sees it.
  struct Spec {
    std::uint64_t kind = 0;
    Duration limit{};
    std::size_t calls = 1;
    bool shared = true;
  };
  // One request as the lane sees it: its key, account and read.
  struct Want {
    std::string key;
    Account account;
    std::shared_ptr<internal::Flight> flight;
  };
  // One request's end, with the read that answered it.
  struct Got {
    ReadOutcome outcome = ReadOutcome::kNoRoom;
    std::shared_ptr<internal::Flight> flight;  // set when answered
  };

  template <class T, class In>
  static Spec spec(const ReadKind<T, In>& kind) {
    return Spec{kind.impl_->id, kind.impl_->limit, kind.impl_->calls, kind.impl_->shared};
  }
  template <class T, class In>
  static Want want(const ReadKind<T, In>& kind, ReadRequest<In> r) {
    std::string key = kind.impl_->keyOf(r.in);
    using F = typename ReadKind<T, In>::Flight;
    return Want{std::move(key), r.account, std::make_shared<F>(kind.impl_, std::move(r.in))};
  }
  // An answered read is one of the kind's: every read kept under a key was
  // made by the kind of its entry.
  template <class T, class In>
  static std::vector<ReadAnswer<T>> typed(std::vector<Got> got) {
    using F = typename ReadKind<T, In>::Flight;
    std::vector<ReadAnswer<T>> out;
    out.reserve(got.size());
    for (Got& g : got) {
      ReadAnswer<T> a;
      a.outcome = g.outcome;
      if (g.outcome == ReadOutcome::kAnswered) a.value = static_cast<const F&>(*g.flight).value;
      out.push_back(std::move(a));
    }
    return out;
  }

  std::vector<Got> run(const base::Context& ctx, Spec spec, std::vector<Want> wants);
  Task<std::vector<Got>> read(Spec spec, std::vector<Want> wants);
  bool inFlight(std::uint64_t kind, const std::string& key) const;

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<State> state_;
  std::thread watch_;   // writes off overdue reads
  bool letGo_ = false;  // Stop let the threads go
};

// The process-wide reads, with the default Bounds. Never destroyed; made
// with the loop's lanes and stopped with them (loop.h).
SlowReads& SharedSlowReads();

}  // namespace zelk::loop
