// The hub client of one follower: one POST of a JSON body to a join URL,
// with its deadline and size limit, the reading of the reply into the
// reply record, the detection of a successor join URL, and the bounded
// retry of transient failures (network, time-out, 5xx, unreadable reply).
//
// Every message that can hold text from the hub or the transport is
// redacted before it lands in a HubError. Requests run on the event loop
// through libcurl with certificate and host-name verification; redirects
// are never followed (a 3xx is read as the reply it is).
//
// Plain http carries the join token in clear text, so it goes to this
// machine only, judged by the address connected to: each request's host is
// read as the URL parser reads it (127.1, 0x7f.0.0.1 and 127.0.0.1. are
// 127.0.0.1), a name is resolved once, here, every address must be a
// loopback address, and curl connects to those addresses and no other (no
// proxy, no connection another request made). Every request is judged
// afresh, so a successor on another host is judged too.
//
// Thread-safety: a Client keeps no state between calls; Post may run from
// several tasks at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "policy/lookup.h"
#include "signal/tray/redact.h"
#include "signal/tray/reply.h"

namespace zelk::signal::tray {

// At most this much of a reply body is read; a longer one is cut there.
inline constexpr size_t kMaxReplyBytes = 1048576;

struct ClientSettings {
  // The longest single request.
  std::chrono::milliseconds timeout{30000};
  // The longest call with all its tries.
  std::chrono::milliseconds budget{8000};
  // The first pause between tries; it doubles up to 4 s.
  std::chrono::milliseconds backoff{1000};
  std::shared_ptr<Redactor> red;
  // Takes whole lines; the client redacts what it passes.
  std::function<void(const std::string&)> logf;
  // The time source of deadlines and pauses; null means the steady clock.
  std::shared_ptr<loop::Clock> clock;
  // PEM roots that replace the system's for the hub (tests); empty: the
  // system's roots (SSL_CERT_FILE when set).
  std::string caPem;
  // Resolves the names of plain-http hubs (tests); empty: the system
  // resolver, in the program's own lookup lane.
  policy::LookupFunc lookup;
};

class Client {
 public:
  explicit Client(ClientSettings settings);

  // Posts `body` (compact JSON) to `url` and reads the reply: the record,
  // with `successor` and `superseded` set when the reply announced a move;
  // else a HubError, or ctx's error when ctx ended. At most 4 tries within
  // the budget, pausing 1 s, 2 s, 4 s by default.
  loop::Task<base::Result<HubResponse>> Post(base::Context ctx, std::string url, std::string body) const;

  const ClientSettings& settings() const { return s_; }

 private:
  struct Outcome;
  struct Target;
  // Where a request to `url` may connect; an Outcome that ends the try
  // when it may connect nowhere.
  loop::Task<std::variant<Target, Outcome>> target(base::Context ctx, const std::string& url) const;
  loop::Task<Outcome> attempt(base::Context ctx, const std::string& url, const std::string& body,
                              loop::TimePoint deadline) const;
  Outcome decode(int status, const std::vector<std::string>& links, const std::string& location,
                 const std::string& body) const;
  void log(const std::string& line) const;

  ClientSettings s_;
};

// The body as the snippet of an unreadable reply: white space collapsed,
// trimmed, redacted, cut to 120 bytes between characters (base::CutText)
// and "…", after ": "; "" when blank.
std::string Snippet(std::string_view body, const Redactor& red);

}  // namespace zelk::signal::tray
