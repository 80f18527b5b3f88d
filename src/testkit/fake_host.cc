#include "testkit/fake_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fmt/format.h>

namespace zelk::testkit {

namespace {

const char* kPython = "/usr/bin/python3";

std::string member(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

base::Result<std::unique_ptr<FakeHost>> FakeHost::Start(const std::string& root, const TestCA* ca) {
  std::string script = std::string(ZELK_SOURCE_DIR) + "/src/testkit/testdata/fake_host.py";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::FromErrno(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::FromErrno(errno, "pipe");
  }
  std::unique_ptr<FakeHost> h(new FakeHost());
  h->tls_ = ca != nullptr;
  std::string cert = ca ? ca->ServerCert() : "", key = ca ? ca->ServerKey() : "";
  h->pid_ = ::fork();
  if (h->pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (ca) {
      ::execl(kPython, kPython, script.c_str(), root.c_str(), cert.c_str(), key.c_str(), nullptr);
    } else {
      ::execl(kPython, kPython, script.c_str(), root.c_str(), nullptr);
    }
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  h->stdin_ = in[1];
  if (h->pid_ < 0) {
    ::close(out[0]);
    return base::Error::New("fake host: fork failed");
  }
  FILE* f = ::fdopen(out[0], "r");
  char line[64] = {};
  int port = 0;
  if (!f || !std::fgets(line, sizeof line, f) || std::sscanf(line, "port %d", &port) != 1 || port <= 0) {
    if (f) std::fclose(f);
    return base::Error::New("fake host: python3 did not start the server");
  }
  h->port_ = static_cast<uint16_t>(port);
  h->reader_ = std::thread([f, q = &h->requests_] {
    char* buf = nullptr;
    size_t cap = 0;
    while (::getline(&buf, &cap, f) > 0) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(buf, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.get_object();
      Request r{member(o, "method"), member(o, "path"), "", "", "", member(o, "body")};
      if (const auto* hs = o.if_contains("headers"); hs && hs->is_object()) {
        r.contentType = member(hs->get_object(), "content-type");
        r.accept = member(hs->get_object(), "accept");
        r.userAgent = member(hs->get_object(), "user-agent");
      }
      q->Push(std::move(r));
    }
    std::free(buf);
    std::fclose(f);
  });
  return h;
}

FakeHost::~FakeHost() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  requests_.Close();
}

std::string FakeHost::Url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}/{}", tls_ ? "https" : "http", port_, path);
}

std::optional<FakeHost::Request> FakeHost::NextRequest(std::chrono::milliseconds timeout) {
  return requests_.Pop(timeout);
}

std::vector<FakeHost::Request> FakeHost::TakeRequests() {
  std::vector<Request> out;
  while (auto r = requests_.TryPop()) out.push_back(std::move(*r));
  return out;
}

}  // namespace zelk::testkit
