// Line signaling that shares standard output with an agent verb's own lines
// (--signal stdio): the signaling transport writes to a pipe of its own,
// and a relay thread passes each whole line it reads from that pipe to the
// output, so that no line of one lands inside a line of the other.
//
// No line is dropped, and the output never grows past its room: while the
// output's reader is behind, the relay stops reading the pipe, so the
// transport's writes wait for it.
//
// Thread-safety: Fd and Close are for the verb's thread; the relay thread
// only writes to the output, which only queues.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "flow/output.h"

namespace zelk::cmd {

class LineRelay {
 public:
  static base::Result<std::unique_ptr<LineRelay>> Start(std::shared_ptr<flow::Output> out);
  ~LineRelay();
  // The write end the transport writes its lines to.
  int Fd() const { return writeFd_; }
  // Closes the write end and waits for the relay to pass on what is already
  // in the pipe (a pipe's worth at most); it never waits for more, nor for
  // the output's reader. Call it after the transport is gone.
  void Close();

 private:
  LineRelay() = default;
  void run();

  std::shared_ptr<flow::Output> out_;
  // Ends the relay's wait for room in the output when Close is called.
  base::Context ctx_ = base::Context::Background();
  base::Canceler cancel_;
  int readFd_ = -1, writeFd_ = -1, stopFd_ = -1;
  std::thread relay_;
};

}  // namespace zelk::cmd
