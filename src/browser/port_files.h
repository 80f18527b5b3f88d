// Reading the DevToolsActivePort files (and looking at the folders) that
// running processes name: a browser started with --remote-debugging-port=0
// tells its port only in the file in its --user-data-dir, and any local user
// can start a process that names a folder on a file system that never
// answers (a FUSE mount whose server stalls). A read there, and even a
// lookup of the folder's real path, cannot be cancelled; it holds its worker
// until the kernel lets it go.
//
// So such calls run in a lane of their own (loop::SlowFileLane), a caller
// waits for them only up to a limit, and a folder whose call is still out
// is not called on again: the next caller finds it in flight and, once it
// is older than the limit, gives up on it at once. What is remembered is
// one entry per call in flight, so it is bounded by the lane's workers and
// queue; a call that returns at last is forgotten, and the folder is looked
// at afresh next time.
//
// Thread-safety: every member is safe from any thread. ReadAll and RunAll
// block: they are for worker threads, never the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class PortFileReader {
 public:
  using ReadFunc = std::function<base::Result<ActivePort>(const std::string& folder)>;

  // Calls in `lane`, each waited for at most `limit` of `clock` (null: the
  // steady clock) after it began; port files are read with `read`
  // (ReadActivePort when empty).
  PortFileReader(loop::Pool& lane, ReadFunc read, std::chrono::steady_clock::duration limit,
                 std::shared_ptr<loop::Clock> clock = nullptr);
  PortFileReader(const PortFileReader&) = delete;
  PortFileReader& operator=(const PortFileReader&) = delete;

  // The port file of each folder, in order, all read at once; a read not
  // back by its limit (or when `ctx` ends) is ErrPortFileHung. Blocking,
  // but never past the limit.
  [[nodiscard]] std::vector<base::Result<ActivePort>> ReadAll(const base::Context& ctx,
                                                              const std::vector<std::string>& folders);

  // fn(folder) for each folder, in order, all at once, as ReadAll: nullopt
  // for a call not back in time. Calls are told apart by `kind` and folder:
  // a kind always runs the same function with the same result type, and a
  // call in flight is shared by whoever asks for it meanwhile.
  template <class T>
  [[nodiscard]] std::vector<std::optional<T>> RunAll(const base::Context& ctx, const std::string& kind,
                                                     const std::vector<std::string>& folders,
                                                     std::function<T(const std::string&)> fn) {
    auto erased = runErased(ctx, kind, folders, [fn = std::move(fn)](const std::string& folder) {
      return std::shared_ptr<const void>(std::make_shared<const T>(fn(folder)));
    });
    std::vector<std::optional<T>> out;
    out.reserve(erased.size());
    for (const auto& v : erased) out.push_back(v ? std::optional<T>(*static_cast<const T*>(v.get())) : std::nullopt);
    return out;
  }

  // Calls in flight now; for tests.
  [[nodiscard]] std::size_t InFlight() const;

 private:
  struct Flight;
  struct State;
  using Erased = std::function<std::shared_ptr<const void>(const std::string&)>;

  std::vector<std::shared_ptr<const void>> runErased(const base::Context& ctx, const std::string& kind,
                                                     const std::vector<std::string>& folders, Erased fn);

  loop::Pool& lane_;
  const ReadFunc read_;
  const std::chrono::steady_clock::duration limit_;
  const std::shared_ptr<loop::Clock> clock_;
  const std::shared_ptr<State> state_;
};

// The process-wide reader: ReadActivePort in loop::SlowFileLane, 1 s each.
PortFileReader& SharedPortFiles();

}  // namespace zelk::browser
