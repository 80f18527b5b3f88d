#include "agent/link.h"

#include <mutex>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "link/hello.h"
#include "loop/pool.h"

namespace zelk::agent {

namespace {

class LinkPipe : public Pipe {
 public:
  explicit LinkPipe(std::shared_ptr<link::Stream> s) : s_(std::move(s)) {}

  loop::Task<link::IOResult> Read(std::span<uint8_t> buffer) override {
    auto read = s_->AsyncRead(buffer);
    co_return co_await std::move(read);
  }
  loop::Task<link::IOResult> Write(std::span<const uint8_t> data) override {
    auto write = s_->AsyncWrite(data);
    co_return co_await std::move(write);
  }
  base::Error CloseWrite() override { return s_->CloseWrite(); }
  base::Error Reset(std::string_view reason) override { return s_->Reset(reason); }
  std::string Opened() const override { return s_->OpenedPayload(); }
  const base::Signal& Done() const override { return s_->Done(); }

 private:
  const std::shared_ptr<link::Stream> s_;
};

class LinkConn : public Link {
  // The stream an open on the pool made, for a task that gave up on it.
  struct Slot {
    base::Mutex mu;
    bool abandoned ZELK_GUARDED_BY(mu) = false;
    std::shared_ptr<link::Stream> stream ZELK_GUARDED_BY(mu);
  };

 public:
  LinkConn(std::shared_ptr<link::Link> peer, std::string name) : peer_(std::move(peer)), name_(std::move(name)) {}

  bool Allowed() const override {
    auto hello = peer_->PeerHello();
    return hello && hello->HasCap(kKind);
  }
  const base::Signal& Done() const override { return peer_->Done(); }
  // A peer link takes its error before it ends its streams.
  bool Lost() const override { return peer_->Err() || peer_->Done().Closed(); }
  std::string Name() const override { return name_; }

  loop::Task<base::Result<std::shared_ptr<Pipe>>> Open(base::Context ctx, std::string payload) override {
    // The peer link's Open blocks until wendle answers: it runs on the
    // worker pool, under a context of its own that ends when this task
    // gives up on it. A stream opened after that is reset, so that wendle
    // is not left with a stream nobody reads.
    std::pair<base::Context, base::Canceler> child = base::WithCancel(ctx);
    auto slot = std::make_shared<Slot>();
    auto call = [peer = peer_, opening = child.first, payload = std::move(payload),
                 slot]() -> base::Result<std::shared_ptr<link::Stream>> {
      auto s = peer->Open(opening, payload, false);
      if (s.ok()) {
        base::MutexLock lock(slot->mu);
        if (slot->abandoned) {
          (void)(*s)->Reset("ECANCELED");
          return base::ErrCanceled;
        }
        slot->stream = *s;
      }
      return s;
    };
    auto run = loop::DefaultPool().Run(std::move(call));
    auto got = co_await std::move(run);
    if (!got.ok()) {
      std::shared_ptr<link::Stream> late;
      {
        base::MutexLock lock(slot->mu);
        slot->abandoned = true;
        late = std::move(slot->stream);
      }
      if (late) (void)late->Reset("ECANCELED");
      child.second.Cancel();
      co_return got.error();
    }
    if (!got->ok()) co_return got->error();
    std::shared_ptr<Pipe> pipe = PipeOf(std::move(**got));
    co_return pipe;
  }

 private:
  const std::shared_ptr<link::Link> peer_;
  const std::string name_;
};

}  // namespace

std::shared_ptr<Pipe> PipeOf(std::shared_ptr<link::Stream> stream) {
  return std::make_shared<LinkPipe>(std::move(stream));
}

std::shared_ptr<Link> FromLink(std::shared_ptr<link::Link> peer, std::string name) {
  return std::make_shared<LinkConn>(std::move(peer), std::move(name));
}

}  // namespace zelk::agent
