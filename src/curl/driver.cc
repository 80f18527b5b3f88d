#include "curl/driver.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/cloexec.h"
#include "loop/loop.h"
#include "loop/wait.h"

namespace zelk::curl {

namespace asio = boost::asio;
using base::Error;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error curlError(CURLcode code, const char* detail) {
  std::string text = (detail && *detail) ? std::string(detail) : std::string(curl_easy_strerror(code));
  return Error(std::make_shared<CurlError>(code, std::move(text)));
}

const Error ErrDriverClosed = Error::New("curl: driver closed");

}  // namespace

CurlError::CurlError(CURLcode code, std::string text) : ErrorDetail(std::move(text)), code_(code) {}

bool CurlError::Is(const Error& target) const {
  return code_ == CURLE_OPERATION_TIMEDOUT && target == base::ErrTimeout;
}

CURLcode CodeOf(const Error& err) {
  const CurlError* e = base::As<CurlError>(err);
  return e ? e->code() : CURLE_OK;
}

namespace internal {

struct EasyState {
  CURL* h = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::function<Take(std::string_view)> write;
  std::function<bool(std::string_view)> header;
  std::function<Given(std::span<char>)> read;
  std::function<void(const Error&)> done;
  std::function<void()> turn;
  // A callback of this transfer ran in the current turn of the strand.
  bool touched = false;

  // Guards driver, which Resume reads from any thread.
  base::Mutex mu;
  std::shared_ptr<DriverImpl> driver ZELK_GUARDED_BY(mu);  // set while attached

  // Which Perform of this handle is current; late requests of an earlier
  // one (a context ending after it returned) compare it and do nothing.
  std::atomic<uint64_t> run{0};
  // On the driver's strand while a Perform runs; handed over through the
  // strand's posts and the waker's wake-up otherwise.
  bool attached = false;
  bool paused = false;
  Error result;
  std::shared_ptr<loop::Waker> finished;

  ~EasyState() {
    if (h) curl_easy_cleanup(h);
  }
};

class DriverImpl : public std::enable_shared_from_this<DriverImpl> {
 public:
  using Strand = asio::strand<loop::Executor>;

  DriverImpl(loop::Executor ex, Driver::Limits limits)
      : strand_(asio::make_strand(std::move(ex))), timer_(strand_), limits_(limits) {
    // curl makes its wake-up socket pair without close-on-exec.
    loop::CloseOnExecAcross([this] { multi_ = curl_multi_init(); });
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &DriverImpl::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &DriverImpl::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits_.maxConnects);
  }

  ~DriverImpl() {
    closing_ = true;
    if (multi_) curl_multi_cleanup(multi_);
  }

  const Strand& strand() const { return strand_; }
  size_t running() const { return running_.load(); }

  // On the strand: attaches the transfer or ends it at once with the reason.
  void start(const std::shared_ptr<EasyState>& st) {
    Error refused;
    if (!multi_) {
      refused = Error::New("curl: no multi handle");
    } else if (closing_) {
      refused = ErrDriverClosed;
    } else if (live_.size() >= limits_.maxTransfers) {
      refused = ErrTooManyTransfers;
    } else {
      curl_easy_setopt(st->h, CURLOPT_PRIVATE, st.get());
      st->errbuf[0] = '\0';
      st->paused = false;
      st->touched = false;
      CURLMcode rc = curl_multi_add_handle(multi_, st->h);
      if (rc != CURLM_OK) refused = base::Errorf("curl: add transfer: {}", curl_multi_strerror(rc));
    }
    if (refused) {
      st->result = refused;
      if (st->done) st->done(st->result);
      st->finished->Wake();
      return;
    }
    st->attached = true;
    live_.emplace(st.get(), st);
    running_.store(live_.size());
    {
      base::MutexLock lock(st->mu);
      st->driver = shared_from_this();
    }
    // The new transfer is due now: going at once, rather than through the
    // zero time-out curl has just asked for, spares a trip through the
    // reactor; a request on a kept-alive connection goes out here.
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  // On the strand: takes run `run` of the transfer off the driver, unless it
  // has ended already, and ends it with `why`.
  void stop(EasyState* st, uint64_t run, Error why) {
    if (!st->attached || st->run != run) return;
    curl_multi_remove_handle(multi_, st->h);
    detach(st, std::move(why));
  }

  // On the strand: resumes a paused transfer.
  void resume(EasyState* st, uint64_t run) {
    if (!st->attached || st->run != run || !st->paused) return;
    st->paused = false;
    // curl may hand over the kept piece from inside this call, and pause
    // again; its own timer call then gets the transfer going.
    curl_easy_pause(st->h, CURLPAUSE_CONT);
    drain();
    endTurn();
  }

  // On the strand: ends every transfer and lets go of curl's sockets.
  void shutdown() {
    closing_ = true;
    ++timerGen_;
    timer_.cancel();
    while (!live_.empty()) {
      EasyState* st = live_.begin()->first;
      curl_multi_remove_handle(multi_, st->h);
      detach(st, ErrDriverClosed);
    }
    for (auto& [fd, s] : socks_) forget(*s);
    socks_.clear();
  }

 private:
  struct Sock {
    explicit Sock(const Strand& strand, curl_socket_t fd) : d(strand), fd(fd) {}
    asio::posix::stream_descriptor d;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  void detach(EasyState* st, Error result) {
    auto keep = live_[st];
    live_.erase(st);
    running_.store(live_.size());
    st->attached = false;
    st->result = std::move(result);
    {
      base::MutexLock lock(st->mu);
      st->driver.reset();
    }
    if (st->done) st->done(st->result);
    st->finished->Wake();
  }

  // curl owns the socket: the descriptor object lets go of it instead of
  // closing it, which also cancels its waits.
  static void forget(Sock& s) {
    s.gone = true;
    boost::system::error_code ec;
    s.d.cancel(ec);
    (void)s.d.release();
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<DriverImpl*>(userp);
    if (self->closing_) return 0;
    auto it = self->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->socks_.end()) {
        forget(*it->second);
        self->socks_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Sock> s;
    if (it == self->socks_.end()) {
      s = std::make_shared<Sock>(self->strand_, fd);
      boost::system::error_code ec;
      s->d.assign(fd, ec);
      if (ec) return -1;
      self->socks_.emplace(fd, s);
    } else {
      s = it->second;
    }
    s->want = what;
    self->arm(s);
    return 0;
  }

  void arm(const std::shared_ptr<Sock>& s) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      wait(s, asio::posix::descriptor_base::wait_read);
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      wait(s, asio::posix::descriptor_base::wait_write);
    }
  }

  void wait(const std::shared_ptr<Sock>& s, asio::posix::descriptor_base::wait_type type) {
    bool read = type == asio::posix::descriptor_base::wait_read;
    s->d.async_wait(type,
                    asio::bind_executor(strand_, [self = shared_from_this(), s, read](boost::system::error_code ec) {
                      (read ? s->reading : s->writing) = false;
                      if (ec || s->gone || self->closing_) return;
                      int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
                      // Interest may have changed while the wait was pending (a paused
                      // transfer stops reading); the readiness is then left unreported.
                      if (s->want & bit) self->action(s->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                      if (!s->gone && !self->closing_) self->arm(s);
                    }));
  }

  static int onTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<DriverImpl*>(userp);
    if (self->closing_) return 0;
    uint64_t gen = ++self->timerGen_;
    if (ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    if (ms == 0) {
      // Due now: a post, not a timer; the time-out is taken on the strand
      // once this call of curl's has returned.
      self->timer_.cancel();
      asio::post(self->strand_, [self = self->shared_from_this(), gen] {
        if (gen != self->timerGen_ || self->closing_) return;
        self->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(ms));
    self->timer_.async_wait(
        asio::bind_executor(self->strand_, [self = self->shared_from_this(), gen](boost::system::error_code ec) {
          if (ec || gen != self->timerGen_ || self->closing_) return;
          self->action(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  void action(curl_socket_t fd, int mask) {
    int still = 0;
    curl_multi_socket_action(multi_, fd, mask, &still);
    drain();
    endTurn();
  }

  // Tells each transfer whose callbacks ran that curl is done for now.
  void endTurn() {
    for (auto& [st, keep] : live_) {
      if (!st->touched) continue;
      st->touched = false;
      if (st->turn) st->turn();
    }
  }

  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* h = m->easy_handle;
      CURLcode code = m->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
      auto* st = reinterpret_cast<EasyState*>(priv);
      curl_multi_remove_handle(multi_, h);
      if (st && st->attached) detach(st, code == CURLE_OK ? Error() : curlError(code, st->errbuf));
    }
  }

  Strand strand_;
  asio::steady_timer timer_;
  Driver::Limits limits_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  uint64_t timerGen_ = 0;
  std::atomic<size_t> running_{0};
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_map<EasyState*, std::shared_ptr<EasyState>> live_;
};

}  // namespace internal

namespace {

size_t writeTrampoline(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<internal::EasyState*>(userp);
  st->touched = true;
  size_t len = size * n;
  if (!st->write) return len;
  Take t;
  try {
    t = st->write(std::string_view(data, len));
  } catch (...) {
    t = Take::kAbort;
  }
  switch (t) {
    case Take::kAll:
      return len;
    case Take::kPause:
      st->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    case Take::kAbort:
      break;
  }
  return len == 0 ? 1 : 0;
}

size_t headerTrampoline(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<internal::EasyState*>(userp);
  st->touched = true;
  size_t len = size * n;
  if (!st->header) return len;
  bool ok;
  try {
    ok = st->header(std::string_view(data, len));
  } catch (...) {
    ok = false;
  }
  return ok ? len : (len == 0 ? 1 : 0);
}

size_t readTrampoline(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<internal::EasyState*>(userp);
  st->touched = true;
  if (!st->read) return 0;
  Given g;
  try {
    g = st->read(std::span<char>(data, size * n));
  } catch (...) {
    g.kind = Given::kAbort;
  }
  switch (g.kind) {
    case Given::kBytes:
      return std::min(g.n, size * n);
    case Given::kEnd:
      return 0;
    case Given::kPause:
      st->paused = true;
      return CURL_READFUNC_PAUSE;
    case Given::kAbort:
      break;
  }
  return CURL_READFUNC_ABORT;
}

// curl makes its connections' sockets without close-on-exec; these are
// made close-on-exec at birth. A caller that sets its own function makes
// them so itself.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

Easy::Easy() {
  globalInit();
  st_ = std::make_shared<internal::EasyState>();
  st_->h = curl_easy_init();
  if (!st_->h) return;
  curl_easy_setopt(st_->h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(st_->h, CURLOPT_ERRORBUFFER, st_->errbuf);
  curl_easy_setopt(st_->h, CURLOPT_WRITEFUNCTION, &writeTrampoline);
  curl_easy_setopt(st_->h, CURLOPT_WRITEDATA, st_.get());
  curl_easy_setopt(st_->h, CURLOPT_HEADERFUNCTION, &headerTrampoline);
  curl_easy_setopt(st_->h, CURLOPT_HEADERDATA, st_.get());
  curl_easy_setopt(st_->h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
}

Easy::~Easy() = default;
Easy::Easy(Easy&&) noexcept = default;
Easy& Easy::operator=(Easy&&) noexcept = default;

bool Easy::Valid() const { return st_ && st_->h; }
CURL* Easy::Handle() const { return st_ ? st_->h : nullptr; }

void Easy::OnWrite(std::function<Take(std::string_view)> fn) { st_->write = std::move(fn); }
void Easy::OnHeader(std::function<bool(std::string_view)> fn) { st_->header = std::move(fn); }
void Easy::OnDone(std::function<void(const Error&)> fn) { st_->done = std::move(fn); }
void Easy::OnTurn(std::function<void()> fn) { st_->turn = std::move(fn); }

void Easy::OnRead(std::function<Given(std::span<char>)> fn) {
  st_->read = std::move(fn);
  curl_easy_setopt(st_->h, CURLOPT_READFUNCTION, &readTrampoline);
  curl_easy_setopt(st_->h, CURLOPT_READDATA, st_.get());
}

void Easy::Resume() {
  if (!st_) return;
  std::shared_ptr<internal::DriverImpl> d;
  uint64_t run;
  {
    base::MutexLock lock(st_->mu);
    d = st_->driver;
    run = st_->run.load();
  }
  if (!d) return;
  asio::post(d->strand(), [d, st = st_, run] { d->resume(st.get(), run); });
}

Error Easy::check(CURLoption option, CURLcode rc) const {
  if (rc == CURLE_OK) return Error();
  return base::Wrapf(curlError(rc, nullptr), "curl: set option {}", static_cast<int>(option));
}

Error Easy::checkInfo(CURLINFO info, CURLcode rc) const {
  if (rc == CURLE_OK) return Error();
  return base::Wrapf(curlError(rc, nullptr), "curl: get info {}", static_cast<int>(info));
}

Driver::Driver(loop::Executor ex) : Driver(std::move(ex), Limits{}) {}

Driver::Driver(loop::Executor ex, Limits limits) {
  globalInit();
  impl_ = std::make_shared<internal::DriverImpl>(std::move(ex), limits);
}

Driver::~Driver() {
  asio::post(impl_->strand(), [impl = impl_] { impl->shutdown(); });
}

size_t Driver::Running() const { return impl_->running(); }

loop::Task<Error> Driver::Perform(base::Context ctx, Easy& easy) {
  auto impl = impl_;
  auto st = easy.st_;
  if (!st || !st->h) co_return Error::New("curl: no easy handle");
  if (ctx.Done()) co_return ctx.Err();
  // Cancellation of this task must still take the transfer off the driver
  // before returning, which takes one more wait.
  co_await asio::this_coro::throw_if_cancelled(false);

  auto finished = std::make_shared<loop::Waker>();
  uint64_t run = ++st->run;
  st->finished = finished;
  st->result = Error();
  // From a thread of the driver's loop while the strand is idle, the
  // transfer starts here rather than a turn of the loop later: a request on
  // a kept-alive connection leaves at once. A start that ends at once wakes
  // the waiter before it waits, which it keeps. From inside the strand (a
  // task resumed by one of curl's callbacks) it is posted, as curl takes no
  // new transfer while it calls out.
  auto begin = [impl, st] { impl->start(st); };
  if (impl->strand().running_in_this_thread()) {
    asio::post(impl->strand(), std::move(begin));
  } else {
    asio::dispatch(impl->strand(), std::move(begin));
  }
  int r;
  {
    std::stop_callback onCtx(ctx.StopToken(), [impl, st, run, ctx] {
      asio::post(impl->strand(), [impl, st, run, ctx] { impl->stop(st.get(), run, ctx.Err()); });
    });
    r = co_await finished->Wait();
  }
  if (r == loop::kCanceled) {
    co_await asio::this_coro::reset_cancellation_state();
    auto gone = std::make_shared<loop::Waker>();
    asio::post(impl->strand(), [impl, st, run, gone] {
      impl->stop(st.get(), run, base::ErrCanceled);
      gone->Wake();
    });
    while (co_await gone->Wait() == loop::kCanceled) {
      co_await asio::this_coro::reset_cancellation_state();
      // A waker completes once; only a wake-up from the strand ends this.
      auto again = std::make_shared<loop::Waker>();
      asio::post(impl->strand(), [again] { again->Wake(); });
      gone = again;
    }
  }
  co_return st->result;
}

Driver& SharedDriver() {
  // Lives as long as the process; its transfers end with the loop.
  static Driver* d = new Driver(loop::Default().GetExecutor());
  return *d;
}

}  // namespace zelk::curl
