// What a linking command's node offers besides signaling and browsers, set
// up one way for attach and for the pairing session: the network
// capabilities (net, http, ws, udp), the companion credential broker, compute
// over SSH, the shared folders and kernel ingress.
//
//   auto offered = OfferCaps(node, {.compute = f.compute, .mounts = loaded.Mounts, ...});
//   if (!offered.ok()) return fail(offered.error());
//   ... serve ...
//   // the Offered object releases everything as it goes
//
// Thread-safety: OfferCaps and the destructor of Offered block (the broker
// probe, the SSH server, the kernel service): call them off the loop
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "caps/fs/mount.h"
#include "cmd/zelk/compute.h"

namespace zelk::caps::fs {
class Server;
}
namespace zelk::caps::kernelin {
class Service;
}
namespace zelk::caps::morrik {
class Server;
}
namespace zelk::node {
class Node;
}

namespace zelk::cmd {

struct OfferSettings {
  bool morrik = true;
  ComputeFlags compute;
  std::vector<caps::fs::Mount> mounts;
  // The kernel ingress port; 0 for none.
  std::uint16_t kernelPort = 0;
  std::function<void(const std::string&)> status;
  std::function<void(const std::string&)> logf;
  // Called with the kernel's address ("http://<port>.kernel.localhost/...")
  // each time a link has joined kernel ingress and it listens; may be empty.
  std::function<void(const std::string& url)> kernelUp;
};

// Everything OfferCaps set up; released in reverse, the kernel service
// first, then the folders and the SSH server.
class Offered {
 public:
  Offered() = default;
  Offered(Offered&&) = default;
  Offered& operator=(Offered&&) = default;
  ~Offered();

  // The broker's server when it offers sealing (its control operations go on
  // the control socket); null otherwise.
  const std::shared_ptr<caps::morrik::Server>& Broker() const { return broker_; }
  // Stops kernel ingress now (once).
  void CloseKernel();

 private:
  friend base::Result<Offered> OfferCaps(node::Node& node, OfferSettings s);
  std::shared_ptr<caps::morrik::Server> broker_;
  std::shared_ptr<caps::fs::Server> folders_;
  std::shared_ptr<caps::kernelin::Service> kernel_;
  std::function<void()> unsubscribe_;
  std::function<void()> stopSSH_;
  std::function<void(const std::string&)> logf_;
};

// Registers, in this order: tcp and resolve ("net"), http, ws and udp; the
// broker (unless switched off); compute (with a runner); the folders (with
// "fs: sharing <names>" shown); kernel ingress (with a port): the hello's
// record and a service every linked page joins. Fails only when the SSH
// server cannot start.
base::Result<Offered> OfferCaps(node::Node& node, OfferSettings s);

// "a, b (read-only)"; "no folders" for none.
std::string MountNames(const std::vector<caps::fs::Mount>& mounts);

}  // namespace zelk::cmd
