/*
 * Starts python3 on a script with its standard input and output on pipes, reads the port from its
 * first line, and then exchanges lines with it. Send writes to the input pipe under sendMu_, and
 * ReadLine reads from a stdio stream over the output pipe. Stop closes the input, then kills and
 * reaps the child, and the destructor runs Stop before closing that stream.
 */
#include "testkit/python_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zelk::testkit {

namespace {

const char* kPython = "/usr/bin/python3";

}  // namespace

base::Result<std::unique_ptr<PythonServer>> PythonServer::Start(const std::string& script,
                                                                const std::vector<std::string>& args) {
  // A server that died must fail the test's next command, not kill the
  // test binary.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::FromErrno(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::FromErrno(errno, "pipe");
  }
  std::vector<const char*> argv{kPython, script.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::unique_ptr<PythonServer> s(new PythonServer());
  s->pid_ = ::fork();
  if (s->pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(kPython, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // in_ is stored before any failure return so that the destructor of `s` closes it; with pid_ at
  // -1 after a failed fork, Stop kills nothing.
  s->in_ = in[1];
  if (s->pid_ < 0) {
    ::close(out[0]);
    return base::Error::New("python server: fork failed");
  }
  s->out_ = ::fdopen(out[0], "r");
  if (!s->out_) {
    ::close(out[0]);
    return base::Error::New("python server: fdopen failed");
  }
  auto first = s->ReadLine();
  int port = 0;
  // The first line must read as "port <n>" with n from 1 to 65535, e.g. "port 8080". On EOF or any
  // other line, `s` is destroyed, which kills and reaps the child.
  if (!first || std::sscanf(first->c_str(), "port %d", &port) != 1 || port <= 0 || port > 65535) {
    return base::Errorf("python server: {} did not start", script);
  }
  s->port_ = static_cast<uint16_t>(port);
  return s;
}

PythonServer::~PythonServer() {
  Stop();
  if (out_) std::fclose(out_);
}

void PythonServer::Stop() {
  {
    std::lock_guard lock(sendMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::optional<std::string> PythonServer::ReadLine() {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, out_);
  if (n <= 0) {
    std::free(buf);
    return std::nullopt;
  }
  std::string line(buf, static_cast<size_t>(n));
  std::free(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

base::Error PythonServer::Send(std::string_view line) {
  std::lock_guard lock(sendMu_);
  if (in_ < 0) return base::Error::New("python server: stopped");
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    // Interrupted writes are retried and short writes continue with the rest. Since SIGPIPE is
    // ignored, a dead server shows up as a write error rather than a signal.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FromErrno(errno, "python server: write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zelk::testkit
