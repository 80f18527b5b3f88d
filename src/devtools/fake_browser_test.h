// A stand-in for a browser's DevTools endpoint on 127.0.0.1, for the
// client's tests: "/json/version" over HTTP and one websocket at a time, on
// a thread of its own. What the websocket receives goes to a handler that
// answers as the test wants; the test may also push messages or drop the
// connection at any moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "json/parse.h"

namespace zelk::devtools::testing {

class FakeBrowser {
 public:
  // Called on the server's thread with each websocket message received.
  using Handler = std::function<void(FakeBrowser& b, const std::string& text)>;

  FakeBrowser() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    versionBody_ = R"({"Browser":"Fake/1","webSocketDebuggerUrl":")" + WS() + R"("})";
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeBrowser() {
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string HTTP() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string WS(const std::string& path = "/devtools/browser/b0d1e5") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
  }

  // The answer to "/json/version": status line text ("302 Found"), extra
  // header lines (each ending in CRLF) and body.
  void SetVersion(std::string status, std::string body, std::string headers = "") {
    std::lock_guard lock(mu_);
    versionStatus_ = std::move(status);
    versionBody_ = std::move(body);
    versionHeaders_ = std::move(headers);
  }
  // Answers websocket upgrades with 403 instead of accepting them.
  void RefuseUpgrades() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // Reads nothing from websockets opened from now on.
  void StopReading() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  void OnMessage(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  // Sends a text message on the current websocket (from any thread).
  void Send(std::string text) { queue(Out{std::move(text), false, 0}); }
  // Sends a binary message on the current websocket.
  void SendBinary(std::string data) { queue(Out{std::move(data), true, 0}); }
  // Closes the current websocket with a closing handshake and `status`,
  // once the messages sent before have been written.
  void CloseWith(int status) { queue(Out{"", false, status}); }
  // Writes `bytes` as they are on the current websocket's TCP connection
  // (whole frames the test made), after the messages sent before. With
  // `deaf`, nothing the client sends is read from then on, its close frame
  // included: a browser that said goodbye, or is busy, and never listens.
  void SendRaw(std::string bytes, bool deaf = false) { queue(Out{std::move(bytes), false, 0, /*raw=*/true, deaf}); }
  // Writes `text` as a text message over and over, as fast as the client
  // takes it, until the connection ends; deaf from then on, as SendRaw.
  void Flood(const std::string& text) {
    std::string batch;
    for (int i = 0; i < 256; ++i) batch += TextFrame(text);
    queue(Out{std::move(batch), false, 0, /*raw=*/true, /*deaf=*/true, /*repeat=*/true});
  }
  // Waits up to 60 s until a flood has written at least `bytes`.
  bool WaitFlooded(std::size_t bytes) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return flooded_ >= bytes; });
  }
  // One unmasked text frame as a server sends it, whatever the bytes.
  static std::string TextFrame(std::string_view payload) { return Frame(0x81, payload); }
  // A close frame with `status` and no reason.
  static std::string CloseFrame(int status) {
    std::string body{static_cast<char>(status >> 8), static_cast<char>(status & 0xff)};
    return Frame(0x88, body);
  }
  // The close status the client sent (0 while none arrived).
  int ClientCloseStatus() {
    std::lock_guard lock(mu_);
    return clientClose_;
  }
  // Closes the current websocket's TCP connection without a closing
  // handshake, once the messages sent before have been written.
  void Drop() {
    boost::asio::post(io_, [this] {
      if (!conn_) return;
      if (conn_->writing) {
        conn_->dropWhenWritten = true;
      } else {
        drop(*conn_);
      }
      conn_.reset();
    });
  }

  // HTTP request heads received, in order ("GET /json/version HTTP/1.1...").
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Websocket messages received, in order.
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits up to 10 s until at least n messages were received.
  // The bound is generous because a 64 MiB message through the guard takes
  // seconds under the sanitizers; a passing wait ends as soon as it holds.
  bool WaitReceived(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= n; });
  }
  // Whether a websocket is open now (as the server sees it).
  bool Connected() {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // Waits up to 10 s until the server sees the websocket closed.
  bool WaitDisconnected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !connected_ && accepted_ > 0; });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Out {
    std::string data;
    bool binary = false;
    int close = 0;        // a closing handshake with this status instead
    bool raw = false;     // data is whole frames, written as they are
    bool deaf = false;    // stop reading before writing them
    bool repeat = false;  // write them again until the connection ends
  };
  static std::string Frame(unsigned char head, std::string_view payload) {
    std::string f(1, static_cast<char>(head));
    std::size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(n);
    } else if (n <= 0xffff) {
      f += static_cast<char>(126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
    }
    return f + std::string(payload);
  }
  void queue(Out o) {
    boost::asio::post(io_, [this, o = std::move(o)]() mutable {
      if (!conn_) return;
      conn_->out.push_back(std::move(o));
      if (!conn_->writing) boost::asio::co_spawn(io_, writer(conn_), boost::asio::detached);
    });
  }
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    boost::beast::websocket::stream<tcp::socket> ws;
    std::deque<Out> out;
    bool writing = false;
    bool dropWhenWritten = false;
  };

  static void drop(Conn& c) {
    boost::system::error_code ec;
    c.ws.next_layer().close(ec);
  }

  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket sock) {
    namespace http = boost::beast::http;
    using boost::asio::redirect_error;
    using boost::asio::use_awaitable;
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    bool refuse;
    std::string status, body, headers;
    {
      std::lock_guard lock(mu_);
      std::ostringstream head;
      head << req.base();
      requests_.push_back(head.str());
      refuse = refuse_;
      status = versionStatus_;
      body = versionBody_;
      headers = versionHeaders_;
    }
    if (boost::beast::websocket::is_upgrade(req) && !refuse) {
      auto c = std::make_shared<Conn>(std::move(sock));
      c->ws.read_message_max(std::size_t{256} << 20);
      co_await c->ws.async_accept(req, redirect_error(use_awaitable, ec));
      if (ec) co_return;
      conn_ = c;
      {
        std::lock_guard lock(mu_);
        connected_ = true;
        ++accepted_;
      }
      co_await reader(c);
      {
        std::lock_guard lock(mu_);
        connected_ = false;
      }
      cv_.notify_all();
      co_return;
    }
    if (boost::beast::websocket::is_upgrade(req)) {
      status = "403 Forbidden";
      body = "no";
      headers.clear();
    } else if (!std::string_view(req.target()).ends_with("/json/version")) {
      status = "404 Not Found";
      body = "";
      headers.clear();
    }
    std::string out = "HTTP/1.1 " + status +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n" + headers + "\r\n" + body;
    co_await boost::asio::async_write(sock, boost::asio::buffer(out), redirect_error(use_awaitable, ec));
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }

  boost::asio::awaitable<void> reader(std::shared_ptr<Conn> c) {
    bool stall;
    {
      std::lock_guard lock(mu_);
      stall = stall_;
    }
    if (stall) {
      // Until the client goes away (or the server stops).
      boost::system::error_code ec;
      co_await c->ws.next_layer().async_wait(tcp::socket::wait_error,
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return;
    }
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      co_await c->ws.async_read(buf, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::beast::websocket::error::closed) {
        std::lock_guard lock(mu_);
        clientClose_ = static_cast<int>(c->ws.reason().code);
      }
      if (ec) co_return;
      std::string text = boost::beast::buffers_to_string(buf.data());
      Handler h;
      {
        std::lock_guard lock(mu_);
        received_.push_back(text);
        h = handler_;
      }
      cv_.notify_all();
      if (h) h(*this, text);
    }
  }

  boost::asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    c->writing = true;
    while (!c->out.empty()) {
      Out o = std::move(c->out.front());
      c->out.pop_front();
      boost::system::error_code ec;
      if (o.close != 0) {
        co_await c->ws.async_close(static_cast<boost::beast::websocket::close_code>(o.close),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        break;
      }
      if (o.raw) {
        // The reader's wait is the only operation on the socket besides
        // this writer's: cancelling it makes the server deaf for good.
        if (o.deaf) c->ws.next_layer().cancel(ec);
        do {
          co_await boost::asio::async_write(c->ws.next_layer(), boost::asio::buffer(o.data),
                                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (!ec && o.repeat) {
            std::lock_guard lock(mu_);
            flooded_ += o.data.size();
            cv_.notify_all();
          }
        } while (o.repeat && !ec);
        if (ec) break;
        continue;
      }
      c->ws.text(!o.binary);
      co_await c->ws.async_write(boost::asio::buffer(o.data),
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    c->writing = false;
    if (c->dropWhenWritten) drop(*c);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::shared_ptr<Conn> conn_;  // on the server's thread

  std::mutex mu_;
  std::condition_variable cv_;
  std::string versionStatus_ = "200 OK";
  std::string versionBody_;
  std::string versionHeaders_;
  bool refuse_ = false;
  bool stall_ = false;
  Handler handler_;
  std::vector<std::string> requests_;
  std::vector<std::string> received_;
  bool connected_ = false;
  int clientClose_ = 0;
  std::size_t flooded_ = 0;
  int accepted_ = 0;
};

// The "id" of a command text, or 0.
inline std::int64_t IDOf(const std::string& text) {
  auto v = json::ParseValue(text);
  if (!v.ok()) return 0;
  const json::Value* id = v->Find("id");
  return id ? id->Int64().value_or(0) : 0;
}

}  // namespace zelk::devtools::testing
