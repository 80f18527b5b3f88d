// Line signaling that shares standard output with an agent verb's own lines
// (--signal stdio): the signaling transport writes to a pipe of its own,
// and a relay thread passes each whole line it reads from that pipe to the
// output, so that no line of one lands inside a line of the other.
//
// Thread-safety: Fd and Close are for the verb's thread; the relay thread
// only writes to the output, which only queues.
#pragma once

#include <memory>
#include <thread>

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
  // in the pipe; it never waits for more, and its writes only queue. Call it
  // after the transport is gone.
  void Close();

 private:
  LineRelay() = default;
  void run();

  std::shared_ptr<flow::Output> out_;
  int readFd_ = -1, writeFd_ = -1, stopFd_ = -1;
  std::thread relay_;
};

}  // namespace zelk::cmd
