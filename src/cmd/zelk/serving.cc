/*
 * Sets up what a node offers: it registers the tcp, resolve, http, ws and udp capabilities, then
 * optionally the credential broker, compute over SSH, the shared folders and kernel ingress. The
 * resulting Offered owns every handle and stop function, and its destructor releases them. Kernel
 * ingress is wired through a node subscription: each "linked" event spawns a task that adds the
 * link to the service and reports the kernel URL.
 */
#include "cmd/zelk/serving.h"

#include <fmt/format.h>

#include "caps/fs/server.h"
#include "caps/http/http.h"
#include "caps/kernelin/kernelin.h"
#include "caps/morrik/morrik.h"
#include "caps/resolve/resolve.h"
#include "caps/tcp/tcp.h"
#include "caps/udp/udp.h"
#include "caps/ws/ws.h"
#include "loop/loop.h"
#include "node/node.h"

namespace zelk::cmd {

namespace {

// Runs on its own task so the subscriber never blocks; kernelUp fires only once the service has an
// address.
loop::Task<void> joinKernel(std::shared_ptr<caps::kernelin::Service> kernel, std::shared_ptr<link::Link> link,
                            std::function<void(const std::string&)> kernelUp) {
  kernel->Add(std::move(link));
  if (!kernelUp) co_return;
  if (auto addr = kernel->Addr()) kernelUp(caps::kernelin::URL("<port>", addr->port()));
}

}  // namespace

// Example: mounts a and b, with b read-only, give "a, b (read-only)".
std::string MountNames(const std::vector<caps::fs::Mount>& mounts) {
  if (mounts.empty()) return "no folders";
  std::string out;
  for (const auto& m : mounts) {
    if (!out.empty()) out += ", ";
    out += m.Name;
    if (m.ReadOnly) out += " (read-only)";
  }
  return out;
}

Offered::~Offered() {
  CloseKernel();
  if (folders_) folders_->Close();
  if (stopSSH_) stopSSH_();
}

void Offered::CloseKernel() {
  // std::exchange clears each member before use, so a second call, such as the destructor's after
  // an explicit CloseKernel, does nothing.
  if (unsubscribe_) std::exchange(unsubscribe_, nullptr)();
  if (auto kernel = std::exchange(kernel_, nullptr)) {
    if (auto err = kernel->Close(); err && logf_) logf_(fmt::format("close kernel service: {}", err));
  }
}

base::Result<Offered> OfferCaps(node::Node& n, OfferSettings s) {
  // A no-op default lets the code below call status without checking.
  auto status = s.status ? s.status : [](const std::string&) {};
  Offered out;
  out.logf_ = s.logf;
  // The network capabilities in the order their hello lists them; udp
  // comes after every other one.
  caps::tcp::Register(n);
  caps::resolve::Register(n);
  caps::http::Register(n);
  caps::ws::Register(n);
  caps::udp::Register(n);
  if (s.morrik) out.broker_ = loop::BlockOn(caps::morrik::ServeMorrik(n, /*seal=*/true, /*verbose=*/false, status));
  auto sshStop = s.compute.Serve(n, status);
  // Returns before folders or kernel exist, so out's destructor has only the broker left to drop.
  if (!sshStop.ok()) return sshStop.error();
  out.stopSSH_ = *sshStop;
  out.folders_ = caps::fs::Register(n, s.mounts);
  if (out.folders_) status(fmt::format("fs: sharing {}", MountNames(s.mounts)));
  if (s.kernelPort != 0) {
    caps::kernelin::Announce(n, s.kernelPort);
    auto kernel =
        caps::kernelin::Service::New(caps::kernelin::Config{.Port = s.kernelPort, .Logf = s.logf, .Status = status});
    out.kernel_ = kernel;
    // Subscribers must not block: each link joins on a task of its own.
    out.unsubscribe_ = n.Subscribe([kernel, up = s.kernelUp](const node::Event& ev) {
      if (ev.Kind != "linked" || !ev.Link) return;
      loop::Spawn(joinKernel(kernel, ev.Link, up));
    });
  }
  return out;
}

}  // namespace zelk::cmd
