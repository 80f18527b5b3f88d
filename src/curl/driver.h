// libcurl transfers driven by the event loop.
//
// A Driver owns one libcurl multi handle and runs it on one strand of the
// loop: curl's sockets are watched with Asio descriptors and its time-outs
// with one steady timer, so any number of transfers costs no thread. An Easy
// owns one easy handle that the caller configures with curl options; Perform
// runs it to its end on a driver.
//
//   curl::Easy easy;
//   if (auto err = easy.Set(CURLOPT_URL, url.c_str())) return err;
//   std::string body;
//   easy.OnWrite([&body](std::string_view d) { body += d; return curl::Take::kAll; });
//   base::Error err = co_await curl::SharedDriver().Perform(ctx, easy);
//
// Back-pressure: a write callback that cannot take a piece of the body now
// returns Take::kPause; curl keeps that piece and stops reading the socket.
// Once the consumer has room again it calls Easy::Resume (from any thread),
// and the same piece is offered again. Make the room visible before calling
// Resume: the callback and the resumption run in a fixed order on the
// driver's strand, so a resumption is never lost. A request body read
// through OnRead pauses and resumes the same way.
//
// Limits: a driver runs at most Limits::maxTransfers transfers at a time (a
// further Perform fails at once with ErrTooManyTransfers) and keeps at most
// Limits::maxConnects idle connections for reuse. A paused transfer holds at
// most the one piece curl offered (up to CURL_MAX_WRITE_SIZE, 16 KiB, for
// HTTP/1) plus the kernel's socket buffer. Callers bound a transfer's time
// and size with curl's own options (CURLOPT_TIMEOUT_MS,
// CURLOPT_MAXFILESIZE_LARGE) or with the context.
//
// Thread-safety: Driver and its Perform may be used from any task or thread.
// An Easy is used by one Perform at a time and must not be reconfigured
// while it runs; its callbacks run on the driver's strand (never two at once
// for one driver) and must not block. Easy::Resume may be called from any
// thread at any time.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "loop/task.h"

namespace zelk::curl {

// A transfer could not start because the driver runs its maximum already.
inline const base::Error ErrTooManyTransfers = base::Error::New("curl: too many transfers in progress");

// A failed transfer: curl's result code, with curl's own detail text when it
// gave one ("Failed to connect to 127.0.0.1 port 9: Connection refused"),
// else curl's text for the code. CURLE_OPERATION_TIMEDOUT matches
// base::ErrTimeout.
class CurlError : public base::ErrorDetail {
 public:
  CurlError(CURLcode code, std::string text);
  CURLcode code() const { return code_; }
  bool Is(const base::Error& target) const override;

 private:
  CURLcode code_;
};

// The CURLcode in err's chain, or CURLE_OK when there is none.
CURLcode CodeOf(const base::Error& err);

// What a write callback did with the piece it was given.
enum class Take {
  kAll,    // consumed it all
  kPause,  // consumed none of it; offer it again after Resume
  kAbort,  // end the transfer (Perform reports CURLE_WRITE_ERROR)
};

// What a read callback gave for the request body.
struct Given {
  enum Kind {
    kBytes,  // n bytes of the body were copied out
    kEnd,    // the body has ended
    kPause,  // none now; ask again after Resume
    kAbort,  // end the transfer (Perform reports CURLE_ABORTED_BY_CALLBACK)
  };
  Kind kind = kEnd;
  size_t n = 0;
};

namespace internal {
struct EasyState;
class DriverImpl;
}  // namespace internal

// One easy handle. Move-only; destroying it while a Perform runs on it is a
// programming error.
class Easy {
 public:
  // A new handle with signals off (CURLOPT_NOSIGNAL) and curl's error buffer
  // attached; everything else at curl's defaults. Valid() is false only when
  // curl could not allocate the handle.
  Easy();
  ~Easy();
  Easy(Easy&&) noexcept;
  Easy& operator=(Easy&&) noexcept;

  bool Valid() const;
  // The raw handle, for curl_easy_setopt / curl_easy_getinfo. Do not set
  // CURLOPT_PRIVATE, CURLOPT_ERRORBUFFER or the write, read and header
  // functions and data: the Easy owns them.
  CURL* Handle() const;

  // curl_easy_setopt; an error names the option number and curl's text.
  template <class T>
  [[nodiscard]] base::Error Set(CURLoption option, T value) {
    return check(option, curl_easy_setopt(Handle(), option, value));
  }

  // Receives the body, piece by piece, on the driver's strand. Without one
  // the body is discarded.
  void OnWrite(std::function<Take(std::string_view piece)> fn);
  // Receives each header line, the status line and the blank line ending a
  // head included, with its CRLF, on the driver's strand. Returning false
  // ends the transfer (CURLE_WRITE_ERROR).
  void OnHeader(std::function<bool(std::string_view line)> fn);
  // Supplies the request body (CURLOPT_READFUNCTION) on the driver's strand,
  // filling the buffer it is given. A body that cannot give bytes now
  // returns Given::kPause and calls Resume once it can.
  void OnRead(std::function<Given(std::span<char> buffer)> fn);
  // Called on the driver's strand as each Perform's transfer ends, with the
  // result that Perform is about to return (a refused start and a context's
  // end included), before its waiter is woken: a consumer waiting for the
  // end hears of it without waiting for the performing task to run.
  void OnDone(std::function<void(const base::Error& result)> fn);
  // Called on the driver's strand once curl returns from a turn (a socket
  // event, a time-out, a resumption) in which this transfer's write, header
  // or read callbacks ran, while the transfer goes on: a consumer can wake
  // its reader once per turn, with a head and the body that came with it.
  void OnTurn(std::function<void()> fn);

  // Resumes the transfer after the write callback returned Take::kPause or
  // the read callback Given::kPause. Does nothing when the transfer is not
  // paused or not running.
  void Resume();

  // A value of CURLINFO: curl_easy_getinfo(Handle(), info, out).
  template <class T>
  [[nodiscard]] base::Error Info(CURLINFO info, T* out) const {
    return checkInfo(info, curl_easy_getinfo(Handle(), info, out));
  }

 private:
  friend class Driver;
  base::Error check(CURLoption option, CURLcode rc) const;
  base::Error checkInfo(CURLINFO info, CURLcode rc) const;
  std::shared_ptr<internal::EasyState> st_;
};

class Driver {
 public:
  struct Limits {
    // Transfers running at once.
    size_t maxTransfers = 256;
    // Idle connections kept for reuse (CURLMOPT_MAXCONNECTS).
    long maxConnects = 32;
  };

  // A driver on a new strand of `ex`.
  explicit Driver(loop::Executor ex);
  Driver(loop::Executor ex, Limits limits);
  // Transfers still running keep the driver's state alive until they end.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Runs the transfer to its end: no error on CURLE_OK, else a CurlError.
  // When ctx ends first, the transfer is taken off the driver and ctx.Err()
  // is returned; the same holds when the awaiting task is cancelled (the
  // error is then base::ErrCanceled). Either way, once Perform returns curl
  // no longer touches `easy` and no callback of it runs any more, so it may
  // be reused or destroyed. `easy` must outlive the call.
  loop::Task<base::Error> Perform(base::Context ctx, Easy& easy);

  // Transfers running now.
  size_t Running() const;

 private:
  std::shared_ptr<internal::DriverImpl> impl_;
};

// A process-wide driver on the default loop, made on first use.
Driver& SharedDriver();

}  // namespace zelk::curl
