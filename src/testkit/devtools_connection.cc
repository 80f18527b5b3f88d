/*
 * Implements a DevTools websocket client whose socket is driven by one io_context running on a
 * private thread. Connect posts the TCP connect and the handshake onto that context and blocks on
 * a promise. After a successful handshake, Read loops for the life of the connection and hands
 * each frame to Dispatch. Dispatch completes the Pending entry matching a reply's id, or passes an
 * event to the handler registered for its sessionId. Command registers a Pending under a fresh id
 * before posting the serialized message through Write, which queues frames so only one write runs
 * at a time. Fail records the first closing error and finishes every waiting command.
 */
#include "testkit/devtools_connection.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zelk::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Large page results (hundreds of kB of evaluated data) travel on this socket.
constexpr size_t kReadLimit = 256u << 20;

// The meeting point of one command between the caller blocked in Command and the I/O thread; it is
// shared because the map entry and the waiting caller may each outlive the other.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  json::object reply;
  base::Error err;

  void Finish(json::object message, base::Error error) {
    {
      std::lock_guard lock(mu);
      // Only the first Finish counts, so a reply and a Fail racing for the same command cannot
      // overwrite the outcome the caller already saw.
      if (done) return;
      done = true;
      reply = std::move(message);
      err = std::move(error);
    }
    cv.notify_all();
  }
};

}  // namespace

struct DevToolsConnection::Impl {
  asio::io_context ioc;
  // The guard keeps ioc.run() from returning while nothing is pending, for example between writes
  // or before Connect's posted handler runs; Shutdown resets it first.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer readBuffer;
  // The front frame is the one being written, and its string must stay in the deque until
  // async_write completes because the buffer points into it.
  std::deque<std::string> writes;  // I/O thread only
  std::jthread thread;
  std::once_flag shutdownOnce;

  // Guards nextId, pending, handlers and closed, which callers and the I/O thread both touch.
  mutable std::mutex mu;
  int64_t nextId = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  std::map<std::string, std::shared_ptr<EventHandler>> handlers;
  base::Error closed;

  ~Impl() { Shutdown(); }

  void Shutdown() {
    std::call_once(shutdownOnce, [this] {
      work.reset();
      // Stopping rather than draining: a stuck peer must not hold the join.
      ioc.stop();
      // After the join no handler can run, so closing the socket and failing the waiters below
      // cannot race with a read or a write.
      if (thread.joinable()) thread.join();
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      // Waiting commands get this error, but closed keeps any earlier cause, because Fail records
      // only the first one.
      Fail(base::Error::New("devtools connection closed"));
    });
  }

  // Ends the connection with `err` and fails every waiting command.
  void Fail(base::Error err) {
    std::map<int64_t, std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lock(mu);
      // First error wins: a later Fail, such as the one from Shutdown after a read error, leaves
      // Err() reporting the original cause.
      if (!closed) closed = err;
      // Swapping the map out and finishing the commands outside the lock means mu and a Pending's
      // mu are never held together.
      waiting.swap(pending);
    }
    for (auto& [id, p] : waiting) p->Finish({}, err);
  }

  void Read() {
    ws.async_read(readBuffer, [this](beast::error_code ec, size_t) {
      if (ec) {
        Fail(base::Errorf("devtools connection closed: {}", ec.message()));
        return;
      }
      // async_read appends to readBuffer, so the message is copied out and the buffer emptied
      // before the next read.
      std::string text = beast::buffers_to_string(readBuffer.data());
      readBuffer.consume(readBuffer.size());
      Dispatch(text);
      // The next read is armed only after dispatch, so messages are handled in arrival order, and
      // a handler that blocks stalls every reply.
      Read();
    });
  }

  void Dispatch(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return;  // not DevTools traffic; nothing can be waiting on it
    json::object& message = v.as_object();
    // A message with an integer id is a command reply; anything else is treated as an event.
    if (auto* id = message.if_contains("id"); id && id->is_int64()) {
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id->as_int64());
        if (it == pending.end()) return;  // its caller gave up waiting
        p = it->second;
        pending.erase(it);
      }
      p->Finish(std::move(message), base::Error());
      return;
    }
    std::string session;
    // An event without a sessionId goes to the "" handler, which holds the browser-level events.
    if (auto* s = message.if_contains("sessionId"); s && s->is_string()) session = s->as_string().c_str();
    std::shared_ptr<EventHandler> handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(session);
      if (it != handlers.end()) handler = it->second;
    }
    // The handler is copied out under the lock and called without it. Unsubscribe or replacement
    // during the call cannot destroy it, and the handler may call Subscribe without deadlocking.
    if (handler) (*handler)(message);
  }

  void Write(std::string text) {
    // The queue is touched only on the I/O thread, which is why writes needs no lock.
    asio::post(ioc, [this, text = std::move(text)]() mutable {
      writes.push_back(std::move(text));
      // A write starts only when the queue was empty; otherwise the running chain in WriteNext
      // picks the frame up. This keeps one async_write in flight, as the websocket stream
      // requires.
      if (writes.size() == 1) WriteNext();
    });
  }

  void WriteNext() {
    ws.text(true);
    ws.async_write(asio::buffer(writes.front()), [this](beast::error_code ec, size_t) {
      if (ec) {
        Fail(base::Errorf("devtools connection closed: write: {}", ec.message()));
        // The queued frames are dropped; their commands were already failed by Fail above.
        writes.clear();
        return;
      }
      writes.pop_front();
      if (!writes.empty()) WriteNext();
    });
  }
};

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsConnection::~DevToolsConnection() { Close(); }

base::Result<std::shared_ptr<DevToolsConnection>> DevToolsConnection::Connect(uint16_t port, std::string_view path,
                                                                              std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  // Handlers capture the raw pointer. If Connect returns early, destroying impl runs Shutdown,
  // which joins the thread before the Impl goes away.
  Impl* raw = impl.get();
  impl->ws.read_message_max(kReadLimit);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timeout;
  // No idle timeout and no pings, so a browser that stays quiet for a long time is not
  // disconnected.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl->ws.set_option(limits);

  // The promise is shared by both handlers and stays valid even if Connect has already returned on
  // its time-out.
  auto connected = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> done = connected->get_future();
  std::string target(path);
  std::string host = fmt::format("127.0.0.1:{}", port);
  asio::post(impl->ioc, [raw, connected, port, target, host, timeout] {
    auto& stream = beast::get_lowest_layer(raw->ws);
    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [raw, connected, target, host](beast::error_code ec) {
                           if (ec) {
                             connected->set_value(ec);
                             return;
                           }
                           // The tcp_stream's own timer is cleared after the connect, so only the
                           // websocket's handshake_timeout governs the handshake.
                           beast::get_lowest_layer(raw->ws).expires_never();
                           raw->ws.async_handshake(host, target, [raw, connected](beast::error_code ec) {
                             connected->set_value(ec);
                             if (!ec) raw->Read();
                           });
                         });
  });
  // The thread starts after the post, so the connect handler is the first work it runs.
  impl->thread = std::jthread([raw] { raw->ioc.run(); });

  std::string where = fmt::format("ws://127.0.0.1:{}{}", port, path);
  // The socket's own timers fire at `timeout`; the extra second only covers a
  // wedged I/O thread.
  if (done.wait_for(timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    return base::Errorf("connect devtools {}: timed out after {}", where, timeout);
  }
  if (beast::error_code ec = done.get()) {
    return base::Errorf("connect devtools {}: {}", where, ec.message());
  }
  return std::shared_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

base::Result<json::object> DevToolsConnection::Command(std::string_view method, json::object params,
                                                       std::string_view sessionId, std::chrono::milliseconds timeout) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    // A command is registered in the same critical section that checks closed. Either Fail's swap
    // catches it, or it sees closed at once instead of waiting out its time-out; a reply also
    // cannot arrive before its entry exists.
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Wrap(impl_->closed, fmt::format("devtools {}", method));
    id = impl_->nextId++;
    impl_->pending[id] = p;
  }
  json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  // With an empty sessionId the command goes to the browser target.
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  impl_->Write(json::serialize(message));

  std::unique_lock lock(p->mu);
  if (!p->cv.wait_for(lock, timeout, [&] { return p->done; })) {
    // p->mu is released before mu is taken, so the two are never held together. Erasing the id
    // makes Dispatch drop a late reply.
    lock.unlock();
    std::lock_guard implLock(impl_->mu);
    impl_->pending.erase(id);
    return base::Errorf("devtools {}: timed out after {}", method, timeout);
  }
  if (p->err) return base::Wrap(p->err, fmt::format("devtools {}", method));
  if (auto* err = p->reply.if_contains("error"); err && err->is_object()) {
    const json::object& e = err->as_object();
    // For example, an error of code -32000 with message "Not found" on Page.navigate gives
    // "devtools Page.navigate: Not found (-32000)". Without a message the serialized error object
    // is used, and without a code it is shown as 0.
    std::string text =
        e.contains("message") && e.at("message").is_string() ? e.at("message").as_string().c_str() : json::serialize(e);
    int64_t code = e.contains("code") && e.at("code").is_int64() ? e.at("code").as_int64() : 0;
    return base::Errorf("devtools {}: {} ({})", method, text, code);
  }
  if (auto* result = p->reply.if_contains("result"); result && result->is_object()) return result->as_object();
  // A reply that has no result object counts as success with an empty object.
  return json::object();
}

void DevToolsConnection::Subscribe(const std::string& sessionId, EventHandler handler) {
  std::lock_guard lock(impl_->mu);
  // The handler is held by shared_ptr so that Dispatch can keep it alive across a call made
  // without the lock.
  impl_->handlers[sessionId] = std::make_shared<EventHandler>(std::move(handler));
}

void DevToolsConnection::Unsubscribe(const std::string& sessionId) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(sessionId);
}

void DevToolsConnection::Close() {
  if (impl_) impl_->Shutdown();
}

base::Error DevToolsConnection::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

}  // namespace zelk::testkit
