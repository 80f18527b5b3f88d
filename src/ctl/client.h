// The client side of the control socket: what the tray command and the
// pairing commands use to reach other processes of this user.
//
//   auto entries = loop::BlockOn(ctl::List(ctx));      // every process, by pid
//   auto reply = co_await ctl::Call(ctx, path, {.op = "stop"});
//
// Each exchange is bounded by 2 s (and the context) and by a 1 MiB reply.
// The 2 s are read on the clock given (null: the steady clock).
//
// Thread-safety: the functions are safe from any thread; their tasks run on
// the default loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ctl/ctl.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace zelk::ctl {

// "stale: nothing answers": no process listens on the socket any more.
extern const base::Error ErrStale;
// "refused to answer": the process closed the connection without a reply.
extern const base::Error ErrRefused;
extern const base::Error ErrMalformedStatus;  // "sent a malformed status"
extern const base::Error ErrMalformedReply;   // "sent a malformed reply"

inline constexpr size_t kMaxReply = size_t{1} << 20;

// One listed process.
struct Entry {
  std::string path;
  std::int64_t pid = 0;  // from the file name; 0 when it is not a number
  std::optional<Status> status;
  base::Error err;
};

// The status of the process at socket `path`.
loop::Task<base::Result<Status>> Query(base::Context ctx, std::string path,
                                       std::shared_ptr<loop::Clock> clock = nullptr);

// Sends `request` ("v" set to 1) and decodes the reply.
loop::Task<base::Result<Reply>> Call(base::Context ctx, std::string path, Request request,
                                     std::shared_ptr<loop::Clock> clock = nullptr);

// Queries every socket of this user's trusted control folders at once and
// returns them sorted by process id. Folders that are links, are not ours
// or are open to others are skipped. Fails only with ErrNoUserDir.
loop::Task<base::Result<std::vector<Entry>>> List(base::Context ctx, std::shared_ptr<loop::Clock> clock = nullptr);

// Removes a stale socket and its lock file: only when nobody holds the lock
// and the socket does not answer (ErrStale). True when removed.
loop::Task<base::Result<bool>> Wipe(std::string path, std::shared_ptr<loop::Clock> clock = nullptr);

}  // namespace zelk::ctl
