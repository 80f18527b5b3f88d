// Reads that another user can make never return, kept from holding anyone
// up. Any local user can start a process that names a folder on a file
// system that never answers (a FUSE mount whose server stalls): the
// DevToolsActivePort file in its --user-data-dir, even a lookup of the
// folder's real path, then waits in the kernel. And a process that holds its
// own memory map's lock over such a read keeps everyone from the /proc files
// that take that lock: its command line, above all. Such a read cannot be
// cancelled; it holds its worker until the kernel lets it go.
//
// So each call is told apart by a kind and a key (a folder; a process, by
// its id and start time, so that a reused id is a new key), runs in a lane of
// its own (loop::SlowFileLane), and is waited for at most a limit after it
// began. A key whose call is still out is not called on again: the next
// caller finds it in flight and, once it is older than its limit, gives up on
// it at once; nor is any other kind of call begun on a key while one on it
// is stuck past its limit.
//
// The calls of one caller go in turn through a few calls of the lane (one
// for RunInTurn, the hundreds of command lines of a process table; up to
// four for RunAll), so that many keys never fill the lane's queue. A key
// that takes longer than a quarter of its limit hands the keys after it to
// a new call of the lane: a stuck one costs the others a short wait, never
// their answers. Such a new call may wait for a worker (the lane writes off
// its stuck calls one wave at a time and puts new workers in their place),
// at most four times the limit; past that the lane has none left to give.
//
// What is remembered is one entry per key in flight; a stuck one holds a
// worker of the lane, so their number is bounded by the lane. A call that
// returns at last is forgotten, and its key is looked at afresh next time.
//
// Thread-safety: every member is safe from any thread. ReadAll, RunAll and
// RunInTurn block: they are for worker threads, never the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/options.h"
#include "loop/clock.h"
#include "loop/pool.h"

namespace zelk::browser {

// "the port file did not answer in time": a read still out at its limit,
// or one the lane could not take because stuck calls fill it.
extern const base::Error ErrPortFileHung;

// What became of one key's call for its caller.
enum class ReadOutcome {
  kAnswered,  // it returned in time
  kOut,       // it began and had not returned by its limit (or the caller's end)
  kNotBegun,  // no worker took it in time: the lane is full of stuck calls
};

template <class T>
struct ReadAnswer {
  ReadOutcome outcome = ReadOutcome::kNotBegun;
  std::optional<T> value;  // set when answered
};

class SlowReads {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using ReadFunc = std::function<base::Result<ActivePort>(const std::string& folder)>;

  // Calls in `lane`, each waited for at most `limit` of `clock` (null: the
  // steady clock) after it began, unless a call names its own; port files
  // are read with `read` (ReadActivePort when empty).
  SlowReads(loop::Pool& lane, ReadFunc read, Duration limit, std::shared_ptr<loop::Clock> clock = nullptr);
  SlowReads(const SlowReads&) = delete;
  SlowReads& operator=(const SlowReads&) = delete;

  // The port file of each folder, in order, all read at once; a read not
  // back by its limit after it began, not begun by four times it, or not
  // back when `ctx` ends is ErrPortFileHung. Blocking, but never past those
  // limits.
  [[nodiscard]] std::vector<base::Result<ActivePort>> ReadAll(const base::Context& ctx,
                                                              const std::vector<std::string>& folders);

  // fn(key) for each key, in order, as ReadAll (in up to four calls of the
  // lane at once): nullopt for a call not back in time. Calls are told
  // apart by `kind` and key: a kind always runs the same function with the
  // same result type, and a call in flight is shared by whoever asks for it
  // meanwhile.
  template <class T>
  [[nodiscard]] std::vector<std::optional<T>> RunAll(const base::Context& ctx, const std::string& kind,
                                                     const std::vector<std::string>& keys,
                                                     std::function<T(const std::string&)> fn) {
    auto erased = runErased(ctx, kind, keys, Erase(std::move(fn)), kStreams, limit_);
    std::vector<std::optional<T>> out;
    out.reserve(erased.size());
    for (const auto& a : erased)
      out.push_back(a.value ? std::optional<T>(*static_cast<const T*>(a.value.get())) : std::nullopt);
    return out;
  }

  // fn(key) for each key, one after another in one call of the lane, each
  // waited for at most `limit` after it began: for many quick calls of which
  // a few may hang.
  template <class T>
  [[nodiscard]] std::vector<ReadAnswer<T>> RunInTurn(const base::Context& ctx, const std::string& kind,
                                                     const std::vector<std::string>& keys,
                                                     std::function<T(const std::string&)> fn, Duration limit) {
    auto erased = runErased(ctx, kind, keys, Erase(std::move(fn)), 1, limit);
    std::vector<ReadAnswer<T>> out;
    out.reserve(erased.size());
    for (const auto& a : erased) {
      ReadAnswer<T> r;
      r.outcome = a.outcome;
      if (a.value) r.value = *static_cast<const T*>(a.value.get());
      out.push_back(std::move(r));
    }
    return out;
  }

  // Keys in flight now (begun or waiting for a worker); for tests.
  [[nodiscard]] std::size_t InFlight() const;

 private:
  // The calls of the lane that RunAll spreads its keys over.
  static constexpr std::size_t kStreams = 4;
  struct Flight;
  struct Call;
  struct State;
  using Erased = std::function<std::shared_ptr<const void>(const std::string&)>;
  struct ErasedAnswer {
    ReadOutcome outcome = ReadOutcome::kNotBegun;
    std::shared_ptr<const void> value;
  };

  template <class T>
  static Erased Erase(std::function<T(const std::string&)> fn) {
    return [fn = std::move(fn)](const std::string& key) {
      return std::shared_ptr<const void>(std::make_shared<const T>(fn(key)));
    };
  }

  std::vector<ErasedAnswer> runErased(const base::Context& ctx, const std::string& kind,
                                      const std::vector<std::string>& keys, Erased fn, std::size_t streams,
                                      Duration limit);
  // Queues each call; one the lane refuses gives up its keys at once.
  void post(const std::vector<std::shared_ptr<Call>>& calls);

  loop::Pool& lane_;
  const ReadFunc read_;
  const Duration limit_;
  const std::shared_ptr<loop::Clock> clock_;
  const std::shared_ptr<State> state_;
};

// The process-wide reads: ReadActivePort in loop::SlowFileLane, 1 s each.
SlowReads& SharedSlowReads();

}  // namespace zelk::browser
