/*
 * Serves one folder over HTTP on loopback with Boost.Beast. Start canonicalizes the root, binds an
 * acceptor to a kernel-chosen port, starts the accept loop and runs the io_context on one thread.
 * Each accepted socket becomes a Session that reads a request, maps its target to a file through
 * Resolve, writes the response and reads again while the connection is kept alive. Stop, which
 * runs once, releases the work guard, stops the io_context, joins the thread and then closes the
 * acceptor.
 */
#include "testkit/page_server.h"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace zelk::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Each read arms this expiry, so a keep-alive connection that stays idle this long ends with an
// error and is shut down.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Any extension not listed here is served as application/octet-stream.
std::string_view ContentType(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

// Returns -1 for a character that is not a hex digit, which Resolve treats as malformed.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file under `root` that `target` names, or nullopt when the target is
// malformed or would leave the folder.
std::optional<fs::path> Resolve(const fs::path& root, std::string_view target) {
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name.
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::vector<std::string> segments;
  std::string segment;
  auto flush = [&]() -> bool {
    // "." and ".." are rejected rather than resolved, so "/a/../b" gets 404; empty segments from
    // "//" are skipped.
    if (segment == "." || segment == "..") return false;
    if (!segment.empty()) segments.push_back(segment);
    segment.clear();
    return true;
  };
  for (size_t i = 1; i < target.size(); ++i) {
    char c = target[i];
    if (c == '/') {
      if (!flush()) return std::nullopt;
      continue;
    }
    if (c == '%') {
      // Two characters must follow '%': for "/%4" (size 3, i at 1), 1+2 >= 3 rejects it.
      if (i + 2 >= target.size()) return std::nullopt;
      int hi = HexValue(target[i + 1]), lo = HexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%41" decodes to 4*16+1 = 65, the letter A.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      // An encoded separator or NUL never names a file of the folder.
      if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    } else if (c == '\\' || c == '\0') {
      return std::nullopt;
    }
    segment += c;
  }
  if (!flush()) return std::nullopt;
  fs::path file = root;
  for (const std::string& s : segments) file /= s;
  std::error_code ec;
  // A folder maps to its index.html, so "/" serves root/index.html.
  if (fs::is_directory(file, ec)) file /= "index.html";
  // Symbolic links must not lead out of the folder either.
  fs::path real = fs::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  // weakly_canonical has resolved any symbolic links; the comparison is element by element, so the
  // root /srv/pages does not accept /srv/pages2/x, as a plain string-prefix test would.
  auto [rootEnd, realIt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (rootEnd != root.end()) return std::nullopt;
  return real;
}

// Every pending handler captures shared_from_this, which keeps the session alive while an
// operation is outstanding; the session is freed once no handler holds it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const fs::path& root) : stream_(std::move(socket)), root_(root) {}

  void Run() { Read(); }

 private:
  void Read() {
    // The request is reset before each read so that fields from the previous keep-alive request do
    // not carry over; buffer_ keeps any bytes already read past that request.
    request_ = {};
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Shutdown();
      self->Respond();
    });
  }

  void Respond() {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request_.version());
    response->keep_alive(request_.keep_alive());
    response->set(http::field::server, "zelk-testkit");
    response->set(http::field::cache_control, "no-store");
    auto text = [&](http::status status, std::string body) {
      response->result(status);
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = std::move(body);
    };
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      text(http::status::method_not_allowed, "method not allowed\n");
      response->set(http::field::allow, "GET, HEAD");
    } else if (std::optional<fs::path> file = Resolve(root_, request_.target()); !file) {
      text(http::status::not_found, "not found\n");
    } else {
      std::error_code ec;
      std::ifstream in(*file, std::ios::binary);
      // A missing index.html of a folder, or a path that is not a regular file, ends here with
      // 404.
      if (!fs::is_regular_file(*file, ec) || !in) {
        text(http::status::not_found, "not found\n");
      } else {
        std::stringstream body;
        body << in.rdbuf();
        response->result(http::status::ok);
        response->set(http::field::content_type, ContentType(*file));
        response->body() = body.str();
      }
    }
    // The payload is prepared before a HEAD body is cleared, so Content-Length still gives the
    // size a GET would receive.
    response->prepare_payload();
    if (request_.method() == http::verb::head) response->body().clear();
    // The response is captured so that it outlives the asynchronous write.
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
      if (ec || !response->keep_alive()) return self->Shutdown();
      self->Read();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  beast::tcp_stream stream_;
  // Refers to Impl::root, which is declared before ioc and is therefore destroyed after it,
  // outliving sessions that are freed with the io_context.
  const fs::path& root_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

}  // namespace

struct PageServer::Impl {
  fs::path root;
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::jthread thread;
  std::once_flag stopOnce;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Aborted means the acceptor was closed or stopped; any other accept error drops only that
      // socket and keeps accepting.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(socket), root)->Run();
      Accept();
    });
  }

  void Stop() {
    std::call_once(stopOnce, [this] {
      // The thread is joined before the acceptor is closed, so the close does not race the I/O
      // thread.
      work.reset();
      ioc.stop();
      if (thread.joinable()) thread.join();
      beast::error_code ignored;
      acceptor.close(ignored);
    });
  }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() { Stop(); }

base::Result<std::unique_ptr<PageServer>> PageServer::Start(std::string root) {
  auto fail = [&](std::string cause) { return base::Errorf("serve pages {}: {}", root, cause); };
  std::error_code ec;
  // The root is made canonical so that it compares element by element with the canonical paths
  // that Resolve produces.
  fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  if (!fs::is_directory(canonicalRoot, ec)) return fail("not a folder");

  auto impl = std::make_unique<Impl>();
  impl->root = canonicalRoot;
  beast::error_code bec;
  // Port 0 lets the kernel choose a port, which is read back once listening succeeds.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), bec);
  // Each step runs only when the previous one succeeded, so the first error is the one reported.
  if (!bec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), bec);
  if (!bec) impl->acceptor.bind(endpoint, bec);
  if (!bec) impl->acceptor.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return fail(bec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->Accept();
  Impl* raw = impl.get();
  // A raw pointer is enough: the Impl lives as long as the PageServer, and Stop joins this thread
  // before the Impl is destroyed.
  impl->thread = std::jthread([raw] { raw->ioc.run(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

uint16_t PageServer::Port() const { return impl_->port; }

std::string PageServer::Url(std::string_view path) const {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  return fmt::format("http://127.0.0.1:{}/{}", impl_->port, path);
}

void PageServer::Stop() { impl_->Stop(); }

}  // namespace zelk::testkit
