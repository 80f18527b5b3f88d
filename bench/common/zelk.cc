/*
 * Starts the build tree's zelk_testing with `attach --signal stdio --no-kernel` plus caller
 * arguments, then links it with either the C++ PagePeer (AttachCpp) or a browser page's JavaScript
 * peer through a relay thread (AttachPage). Both holders end through EndZelk, which resets `proc`,
 * so End is idempotent and the destructor after End does nothing.
 */
#include "bench/common/zelk.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "signal/message.h"
#include "testkit/chromium.h"
#include "testkit/timed_queue.h"
#include "zelk_paths.h"

namespace zelk::bench {

using namespace std::chrono_literals;

const std::string& ZelkBinary() {
  static const std::string path = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk_testing";
  return path;
}

std::string TcpPayload(int port) { return fmt::format(R"({{"kind":"tcp","host":"127.0.0.1","port":{}}})", port); }

base::Result<std::unique_ptr<testpeer::ZelkProcess>> StartAttach(const std::vector<std::string>& env,
                                                                 const std::vector<std::string>& args) {
  std::vector<std::string> all = {"attach", "--signal", "stdio", "--no-kernel"};
  all.insert(all.end(), args.begin(), args.end());
  auto proc = testpeer::ZelkProcess::Start(ZelkBinary(), all, env);
  if (!proc.ok()) return base::Wrap(proc.error(), "start zelk");
  return std::move(*proc);
}

bool EndZelk(std::unique_ptr<testpeer::ZelkProcess>& proc) {
  if (!proc) return true;
  pid_t group = proc->pid();
  proc->CloseInput();
  (void)proc->Wait(20s);
  proc.reset();
  // The group id was read before the reset, since `proc` is gone by now; zero live members means
  // success.
  return testkit::LiveGroupMembers(group) == 0;
}

bool Attached::End() {
  // Relaying to the page stops first, and the link and page are dropped before the process is
  // ended.
  if (proc) proc->SetSink(nullptr);
  link.reset();
  page.reset();
  return EndZelk(proc);
}

Attached::~Attached() {
  if (!proc) return;
  // Read before End, which resets `proc`.
  pid_t group = proc->pid();
  if (!End()) printf("FAILED: zelk process group %d left processes behind\n", group);
}

base::Result<std::unique_ptr<Attached>> AttachCpp(const std::vector<std::string>& env,
                                                  const std::vector<std::string>& args) {
  auto a = std::make_unique<Attached>();
  auto proc = StartAttach(env, args);
  if (!proc.ok()) return proc.error();
  a->proc = std::move(*proc);
  link::Options opts;
  opts.Hello.Name = "wendle-bench";
  auto page = testpeer::PagePeer::New(opts, a->proc->Sender());
  if (!page.ok()) return base::Wrap(page.error(), "page peer");
  a->page = std::move(*page);
  a->proc->Attach(a->page.get());
  auto l = a->page->WaitLinked(30s);
  if (!l.ok()) {
    // Zelk's stderr so far is appended to the message, and returning drops `a`, whose destructor
    // ends the process.
    return base::WrapText(l.error(), "link with zelk: " + l.error().Text() + "\nzelk stderr:\n" + a->proc->Stderr());
  }
  a->link = *l;
  return a;
}

bool PageAttached::End() {
  relay = {};
  return EndZelk(proc);
}

PageAttached::~PageAttached() {
  if (!proc) return;
  pid_t group = proc->pid();
  if (!End()) printf("FAILED: zelk process group %d left processes behind\n", group);
}

base::Result<std::unique_ptr<PageAttached>> AttachPage(testkit::Page& page, const std::vector<std::string>& env) {
  if (auto r = page.Call("start", {"wendle-bench"}); !r.ok()) return base::Wrap(r.error(), "start the page's link");
  auto a = std::make_unique<PageAttached>();
  auto proc = StartAttach(env);
  if (!proc.ok()) return proc.error();
  a->proc = std::move(*proc);
  auto toPage = std::make_shared<testkit::TimedQueue<std::string>>();
  // The sink only queues encoded messages, so only the relay thread calls into the page.
  a->proc->SetSink([toPage](const signal::Message& m) { toPage->Push(signal::Encode(m)); });
  // Each pass waits up to 10 ms for one message from the page's zelkSignal binding and sends it to
  // zelk if it parses. It then delivers every queued zelk message through zelkDeliver. `page` is
  // captured by reference, so it must outlive this thread.
  a->relay = std::jthread([&page, send = a->proc->Sender(), toPage](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto s = page.Binding("zelkSignal")->Pop(10ms)) {
        if (auto m = signal::Parse(*s); m.ok()) send(*m);
      }
      while (auto m = toPage->TryPop()) (void)page.Call("zelkDeliver", {*m});
    }
  });
  // The page waits 30000 ms for the HELLO, while the call allows 35 s. On failure, dropping `a`
  // stops the relay and ends zelk.
  if (auto hello = page.Call("linkUp", {30000}, 35s); !hello.ok()) {
    return base::WrapText(hello.error(),
                          "page link with zelk: " + hello.error().Text() + "\nzelk stderr:\n" + a->proc->Stderr());
  }
  return a;
}

}  // namespace zelk::bench
