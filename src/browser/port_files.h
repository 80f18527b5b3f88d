// Reading the DevToolsActivePort files that running processes name: a
// browser started with --remote-debugging-port=0 tells its port only in the
// file in its --user-data-dir, and any local user can start a process that
// names a folder on a file system that never answers (a FUSE mount whose
// server stalls). A read there cannot be cancelled; it holds its worker
// until the kernel lets it go.
//
// So the reads run in a lane of their own (loop::SlowFileLane), a caller
// waits for them only up to a limit, and a folder whose read is still out
// is not read again: the next caller finds it in flight and, once it is
// older than the limit, gives up on it at once. What is remembered is one
// entry per read in flight, so it is bounded by the lane's workers and
// queue; a read that returns at last is forgotten, and the folder is read
// afresh next time.
//
// Thread-safety: every member is safe from any thread. ReadAll blocks: it is
// for worker threads, never the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/options.h"
#include "loop/pool.h"

namespace zelk::browser {

// "the port file did not answer in time": a read still out at its limit.
extern const base::Error ErrPortFileHung;
// "too many port-file reads are stuck": the lane could take no more.
extern const base::Error ErrPortFilesBusy;

class PortFileReader {
 public:
  using ReadFunc = std::function<base::Result<ActivePort>(const std::string& folder)>;

  // Reads with `read` (ReadActivePort when empty) in `lane`, each waited for
  // at most `limit` after it began.
  PortFileReader(loop::Pool& lane, ReadFunc read, std::chrono::steady_clock::duration limit);
  PortFileReader(const PortFileReader&) = delete;
  PortFileReader& operator=(const PortFileReader&) = delete;

  // The port file of each folder, in order, all read at once. A read not
  // back by its limit (or when `ctx` ends) is ErrPortFileHung; one the lane
  // could not take is ErrPortFilesBusy. Blocking, but never past the limit.
  [[nodiscard]] std::vector<base::Result<ActivePort>> ReadAll(const base::Context& ctx,
                                                              const std::vector<std::string>& folders);

  // Reads in flight now; for tests.
  [[nodiscard]] std::size_t InFlight() const;

 private:
  struct Flight;
  struct State;

  loop::Pool& lane_;
  const ReadFunc read_;
  const std::chrono::steady_clock::duration limit_;
  const std::shared_ptr<State> state_;
};

// The process-wide reader: ReadActivePort in loop::SlowFileLane, 1 s each.
PortFileReader& SharedPortFiles();

}  // namespace zelk::browser
