// A `zelk` process started for a test or benchmark, with its standard input
// and output as line signaling that a PagePeer speaks: the relay hands each
// line the process writes to the peer, and the peer's messages to the
// process's standard input.
//
// The process runs in its own process group; the destructor ends the group
// (SIGTERM, then SIGKILL after a grace period) and reaps it, so no test
// leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "testpeer/page_peer.h"

namespace zelk::testpeer {

class ZelkProcess {
 public:
  // A stream nobody reads: its pipe is full before the process starts, as
  // a reader that stopped reading leaves it, so the process's first write
  // to it would wait.
  enum class Unread { kNone, kStdout, kStderr };
  // Where standard output and error go: two pipes; one pipe for both (as
  // 2>&1 makes it); or one terminal for both, a pseudo-terminal that passes
  // bytes as they are (no "\r" added).
  enum class Outputs { kPipes, kOnePipe, kTerminal };

  // Starts `binary` with `args`, the environment of this process with
  // ZELK_TEST_LOOPBACK_ONLY=1 and `env` ("NAME=value") set over it.
  // Standard error is kept for Stderr(); with one pipe or terminal for both
  // outputs, everything is in StdoutLines().
  static base::Result<std::unique_ptr<ZelkProcess>> Start(const std::string& binary,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env = {},
                                                          Unread unread = Unread::kNone,
                                                          Outputs outputs = Outputs::kPipes);
  ~ZelkProcess();

  // Hands each signaling message the process writes to `sink` from now on
  // (messages written before are handed over first, in order). The sink must
  // outlive this object or be cleared with SetSink(nullptr) first.
  void SetSink(std::function<void(const signal::Message&)> sink);
  // SetSink with a peer's Deliver.
  void Attach(PagePeer* peer);
  // A function for PagePeer::New that writes the page's messages to the
  // process's standard input.
  SendFunc Sender();

  // Writes `text` to the process's standard input as it is.
  void WriteInput(std::string_view text);
  // Closes the process's standard input (its signaling ends).
  void CloseInput();
  // Sends a signal to the process.
  void Kill(int sig);
  // Starts reading the stream left unread, from the first byte after those
  // that filled its pipe, as a reader that comes back does.
  void ReadUnread();
  // From now on standard output is read `bytes` at a time, one read every
  // `every`, as a reader behind a slow link takes it (a little at a time,
  // never nothing for long); until the destructor, which reads the rest at
  // once.
  void ReadSlowly(size_t bytes, std::chrono::milliseconds every);
  // From now on standard output is not read, as a pager waiting for its
  // user leaves it (a read under way still ends), until ResumeStdout.
  void PauseStdout();
  // Standard output is read again, at the pace set before, once `after`
  // has passed: when a paused reader comes back is part of the scenario, so
  // the wait is the reader's, not the test's.
  void ResumeStdout(std::chrono::milliseconds after);
  // Bytes read from standard output so far.
  size_t StdoutBytes() const;
  // Closes the test's end of the stream left unread without reading it, as
  // a reader that went away (`| head` that ended) does: the process's next
  // write to it fails.
  void CloseUnread();
  // Waits for the process to exit; the exit code, or an error when it is
  // still running at the deadline or died of a signal. Once it returns,
  // Stderr() holds all the process wrote.
  base::Result<int> Wait(std::chrono::milliseconds timeout);
  // Everything the process wrote to standard error so far.
  std::string Stderr() const;
  // Its size, without a copy (for a test that waits for megabytes).
  size_t StderrSize() const;
  // Every line it wrote to standard output so far.
  std::vector<std::string> StdoutLines() const;
  pid_t pid() const { return pid_; }

 private:
  ZelkProcess() = default;
  void ReadStdout();
  void ReadStderr();

  pid_t pid_ = -1;
  Unread unread_ = Unread::kNone;
  size_t junk_ = 0;  // bytes that filled the unread stream's pipe
  bool reaped_ = false;
  int exitStatus_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
  mutable base::Mutex mu_;
  std::function<void(const signal::Message&)> sink_ ZELK_GUARDED_BY(mu_);
  std::string stderr_ ZELK_GUARDED_BY(mu_);
  bool errDone_ ZELK_GUARDED_BY(mu_) = false;  // standard error reached its end
  bool outDone_ ZELK_GUARDED_BY(mu_) = false;  // standard output reached its end
  base::CondVar doneCv_;
  std::vector<std::string> lines_ ZELK_GUARDED_BY(mu_);
  size_t outBytes_ ZELK_GUARDED_BY(mu_) = 0;
  size_t slowBytes_ ZELK_GUARDED_BY(mu_) = 0;  // 0: read as fast as it comes
  std::chrono::milliseconds slowEvery_ ZELK_GUARDED_BY(mu_){0};
  bool ending_ ZELK_GUARDED_BY(mu_) = false;  // the destructor runs
  // Standard output is not read while paused, nor before resumeAt_.
  bool paused_ ZELK_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point resumeAt_ ZELK_GUARDED_BY(mu_){};
  base::CondVar slowWake_;
  base::Mutex writeMu_;
  std::jthread outReader_, errReader_;
};

}  // namespace zelk::testpeer
