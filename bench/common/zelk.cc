#include "bench/common/zelk.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "testkit/chromium.h"

namespace zelk::bench {

using namespace std::chrono_literals;

const std::string& ZelkBinary() {
  static const std::string path = std::string(ZELK_BINARY_DIR) + "/src/cmd/zelk/zelk";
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
  return testkit::LiveGroupMembers(group) == 0;
}

bool Attached::End() {
  if (proc) proc->SetSink(nullptr);
  link.reset();
  page.reset();
  return EndZelk(proc);
}

Attached::~Attached() {
  if (!proc) return;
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
    return base::WrapText(l.error(), "link with zelk: " + l.error().Text() + "\nzelk stderr:\n" + a->proc->Stderr());
  }
  a->link = *l;
  return a;
}

}  // namespace zelk::bench
