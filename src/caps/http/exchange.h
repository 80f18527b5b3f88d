// One request of the "http" stream kind as curl runs it: what curl's
// callbacks (on the driver's strand) and the stream's task share about it,
// and the easy handle's settings.
//
// Every connection curl opens passes the dialer's policy just before its
// connect (addresses the task already judged, with the live scan of running
// browsers, by the rules alone); a plain-HTTP connection about to carry a
// request is checked for bytes nobody asked for, and such a request is
// stopped before anything is sent (`stale`) to be made again on a new one.
// A response head line over 100 KiB, and a body longer than its declared
// length, end the transfer with an error.
//
// Thread-safety: an Exchange's fields are read and written under its `mu`
// (the callbacks on the driver's strand, the stream's tasks on the loop),
// except those written before the transfer starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/error.h"
#include "base/mutex.h"
#include "caps/http/decode.h"
#include "caps/http/head.h"
#include "caps/http/http.h"
#include "caps/http/request.h"
#include "curl/driver.h"
#include "link/stream.h"
#include "loop/wait.h"
#include "policy/dialer.h"
#include "policy/netip.h"

namespace zelk::caps::http {

// Request body bytes read ahead of the client.
inline constexpr std::size_t kMaxUpload = 256 << 10;

struct Exchange {
  base::Mutex mu;
  // Read and written under mu, by loop::WaitReady (which takes mu itself)
  // and notify.
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);

  // The response head.
  int status ZELK_GUARDED_BY(mu) = 0;
  std::string statusLine ZELK_GUARDED_BY(mu);
  // Bounded by curl, which refuses a head over 300 KiB.
  std::vector<Pair> fields ZELK_GUARDED_BY(mu);
  bool headDone ZELK_GUARDED_BY(mu) = false;

  // The response body as it came.
  BodyQueue raw ZELK_GUARDED_BY(mu);
  bool writePaused ZELK_GUARDED_BY(mu) = false;
  bool excess ZELK_GUARDED_BY(mu) = false;

  // The transfer's end.
  bool finished ZELK_GUARDED_BY(mu) = false;
  base::Error result ZELK_GUARDED_BY(mu);

  // A streamed request body.
  std::deque<std::vector<std::uint8_t>> up ZELK_GUARDED_BY(mu);
  std::size_t upOff ZELK_GUARDED_BY(mu) = 0;
  std::size_t upSize ZELK_GUARDED_BY(mu) = 0;
  bool upEnded ZELK_GUARDED_BY(mu) = false;
  bool readPaused ZELK_GUARDED_BY(mu) = false;

  // Connects.
  const policy::Dialer* dialer = nullptr;
  // The client's transfers, whose number divides the queued-bytes budget.
  const curl::Driver* driver = nullptr;
  // Addresses whose live debugging-port check already passed on the task,
  // which the socket callback (on the loop, unable to wait) then judges by
  // the rules alone. Written before the transfer starts.
  std::vector<policy::AddrPort> prejudged;
  base::Error denial ZELK_GUARDED_BY(mu);
  int sockets ZELK_GUARDED_BY(mu) = 0;
  // The sockets this request opened, whose ends are learned when a
  // request is about to go out on one (see sockets.h).
  std::vector<int> opened ZELK_GUARDED_BY(mu);
  // Plain HTTP: a reused connection is checked for bytes nobody asked for.
  bool plain ZELK_GUARDED_BY(mu) = false;
  bool stale ZELK_GUARDED_BY(mu) = false;

  void notify() ZELK_REQUIRES(mu) { loop::WakeAll(waiters); }
};

// Ends the exchange with the transfer's result, once.
void settleLocked(Exchange& ex, base::Error err) ZELK_REQUIRES(ex.mu);

// The response body as the client queued it; reading makes room, which
// resumes a paused transfer.
class Received : public BodyReader {
 public:
  Received(Exchange& ex, curl::Easy& easy) : ex_(ex), easy_(easy) {}
  link::IOResult Read(std::span<std::uint8_t> out) override;

 private:
  Exchange& ex_;
  curl::Easy& easy_;
};

// The lists curl reads for as long as the transfer runs.
struct Slists {
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  Slists() = default;
  Slists(const Slists&) = delete;
  Slists& operator=(const Slists&) = delete;
  ~Slists() {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// How the request body goes out: none, `body` with its exact length, or
// streamed from Exchange::up with the declared length (-1: none).
enum class BodyMode { kNone, kBuffered, kStreamed };

// Sets `easy` up for `req`: the client's TLS roots, the callbacks that fill
// `ex`, the body. `ex`, `body` and `lists` must outlive the transfer.
[[nodiscard]] base::Error configure(curl::Easy& easy, const Options& opts, const Request& req, Exchange& ex,
                                    BodyMode mode, const std::string& body, std::int64_t declared, Slists& lists);

}  // namespace zelk::caps::http
