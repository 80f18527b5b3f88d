// The SSH server on "ssh" streams, driven by OpenSSH's own clients, each
// figure against a local reference from the same run, with the ratio:
//
//   (1) `sftp` fetching one file (256 MiB by default) through zelk: the
//       client's TCP connection bridged to a new "ssh" stream of an
//       in-memory link pair whose other end serves the SSH server (the link
//       is in-process, no WebRTC); against the same `sftp` client talking to
//       OpenSSH's own `sftp-server` over a local pipe (sftp -D)
//   (2) command round trips: `ssh <host> true` over one multiplexed
//       connection (a new session channel and process each time), and over
//       a new connection each time (key exchange included); against
//       `/bin/sh -c true` started by this process, the floor of any way to
//       run a command
//
//   ssh_bench [--mib N] [--rounds N]
//
// Files live in fresh temporary folders (TMPDIR is honoured), removed at the
// end. A part that cannot finish prints "FAILED: ..." and the run goes on.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/common/run.h"
#include "caps/ssh/testutil_test.h"

namespace zelk::bench {
namespace {

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

using caps::ssh::testutil::SSHNode;

bool Sh(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Sum(const std::string& path) {
  std::string out = path + ".sum";
  if (!Sh("sha256sum < " + path + " > " + out)) return {};
  std::ifstream in(out);
  std::string s;
  std::getline(in, s);
  return s;
}

// Seconds one sftp batch took; negative when it failed.
double TimedSftp(const std::string& cmdStart, const std::string& batchFile, const std::string& destination) {
  auto start = Clock::now();
  if (!Sh(cmdStart + " -b " + batchFile + " " + destination + " >/dev/null")) return -1;
  return Seconds(Clock::now() - start);
}

void PartSftp(SSHNode& n, size_t mib, const std::string& local) {
  std::string src = n.dir() + "/big.bin";
  {
    std::mt19937_64 rng(11);
    std::ofstream out(src, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  std::string want = Sum(src);
  std::string batchZelk = local + "/zelk.batch", batchRef = local + "/ref.batch";
  std::ofstream(batchZelk) << "get big.bin " << local << "/via-zelk.bin\n";
  std::ofstream(batchRef) << "get " << src << " " << local << "/via-ref.bin\n";

  double zelk = TimedSftp(n.Client("sftp"), batchZelk, "zelk@127.0.0.1");
  double ref = TimedSftp(std::string("sftp -D ") + kSftpServer, batchRef, "");
  if (zelk < 0 || Sum(local + "/via-zelk.bin") != want) {
    printf("FAILED: sftp get through zelk\n");
    return;
  }
  if (ref < 0 || Sum(local + "/via-ref.bin") != want) {
    printf("FAILED: sftp get from %s\n", kSftpServer);
    return;
  }
  double mbZelk = static_cast<double>(mib) / zelk, mbRef = static_cast<double>(mib) / ref;
  printf("sftp get %zu MiB: zelk %.1f MiB/s (%.2f s), sftp-server over a pipe %.1f MiB/s (%.2f s), ratio %.2f\n", mib,
         mbZelk, zelk, mbRef, ref, mbZelk / mbRef);
  // The same bytes as a command's output through the same path: what the
  // transport gives any channel, to tell its share from the SFTP server's.
  auto start = Clock::now();
  if (Sh(n.Client("ssh") + "zelk@127.0.0.1 'cat big.bin' </dev/null >/dev/null")) {
    printf("  for scale: ssh cat of the same file through zelk %.1f MiB/s\n",
           static_cast<double>(mib) / Seconds(Clock::now() - start));
  }
}

// Round trips a second of `cmd` run `rounds` times; negative on a failure.
double Rate(const std::string& cmd, int rounds) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!Sh(cmd)) return -1;
  }
  return rounds / Seconds(Clock::now() - start);
}

void PartRoundTrips(SSHNode& n, int rounds, const std::string& local) {
  std::string sock = local + "/mux";
  std::string mux = n.Client("ssh", "-S " + sock);
  if (!Sh(n.Client("ssh", "-M -S " + sock + " -f -N -o ControlPersist=yes") + "zelk@127.0.0.1")) {
    printf("FAILED: ssh master connection\n");
    return;
  }
  double ref = Rate("/bin/sh -c true", rounds);
  double muxed = Rate(mux + "zelk@127.0.0.1 true </dev/null", rounds);
  double fresh = Rate(n.Client("ssh") + "zelk@127.0.0.1 true </dev/null", std::max(1, rounds / 4));
  (void)Sh(mux + "-O exit zelk@127.0.0.1 2>/dev/null");
  if (muxed < 0 || fresh < 0 || ref < 0) {
    printf("FAILED: ssh round trips\n");
    return;
  }
  printf(
      "ssh true, one connection: %.1f/s; new connection each: %.1f/s; /bin/sh -c true: %.1f/s; ratio %.3f and %.3f\n",
      muxed, fresh, ref, muxed / ref, fresh / ref);
}

int Main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mib") {
      mib = static_cast<size_t>(std::atol(argv[i + 1]));
    } else if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      Die("usage: ssh_bench [--mib N] [--rounds N]");
    }
  }
  if (::access(kSftpServer, X_OK) != 0) Die(std::string(kSftpServer) + " is missing: run tools/install-deps");
  caps::ssh::testutil::BridgeNoDelay = true;
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}});
  if (!n.ok()) Die("cannot start the SSH node");
  caps::ssh::testutil::TempDir local;
  PartSftp(n, mib, local.path());
  fflush(stdout);
  PartRoundTrips(n, rounds, local.path());
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) { return zelk::bench::Main(argc, argv); }
