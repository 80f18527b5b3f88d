// File transfer through the "sftp" subsystem with OpenSSH's sftp and scp,
// and raw requests OpenSSH's client cannot make, through a link stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <stdio.h>
#include <fcntl.h>

#include <atomic>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#define WITH_SERVER 1
#include <libssh/sftp.h>

#include "fence/fence_set.h"
#include "caps/ssh/testutil_test.h"
#include "sshd/sftp.h"

namespace zelk::caps::ssh {
namespace {

using namespace std::chrono_literals;
using testutil::Run;
using testutil::SSHNode;

sshd::Config WithFence(const std::vector<std::string>& fenced) {
  sshd::Config cfg{.runner = {"/bin/sh", "-c"}};
  cfg.fence = std::make_shared<fence::FenceSet>(fence::newFence(fenced));
  return cfg;
}

void WriteRandom(const std::string& path, size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Sum(const std::string& path) {
  // Output files of its own: test binaries run side by side.
  testutil::TempDir out;
  return testutil::Shell(out.path(), "sha256sum < " + path).out;
}

// Runs an sftp batch (one command a line) in `n`'s folder.
Run Batch(SSHNode& n, const std::string& commands, const std::string& extra = "") {
  std::ofstream(n.dir() + "/.batch") << commands;
  return testutil::Shell(n.dir(), n.Client("sftp", extra) + "-b " + n.dir() + "/.batch zelk@127.0.0.1");
}

TEST(SftpTest, SftpAndScpTransfersArriveWhole) {
  SSHNode n(WithFence({}));
  ASSERT_TRUE(n.ok());
  testutil::TempDir local;
  std::string src = local.path() + "/src.bin";
  WriteRandom(src, 5 * 1024 * 1024 + 123, 1);

  auto r = Batch(n, "mkdir up\nput " + src + " up/a.bin\nget up/a.bin " + local.path() + "/back.bin\nls -l up\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sum(n.dir() + "/up/a.bin"), Sum(src));
  EXPECT_EQ(Sum(local.path() + "/back.bin"), Sum(src));
  EXPECT_NE(r.out.find("a.bin"), std::string::npos) << r.out;
  // A smaller file put over a larger one leaves nothing of the old one.
  std::ofstream(local.path() + "/small") << "small";
  r = Batch(n, "put " + local.path() + "/small up/a.bin\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(n.dir() + "/up/a.bin"), "small");

  // scp speaks SFTP too; -p carries the mode and times through SETSTAT.
  ::chmod(src.c_str(), 0640);
  r = testutil::Shell(n.dir(), n.Client("scp", "-p") + src + " zelk@127.0.0.1:scp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sum(n.dir() + "/scp.bin"), Sum(src));
  struct stat st {};
  ASSERT_EQ(::stat((n.dir() + "/scp.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  r = testutil::Shell(n.dir(), n.Client("scp") + "zelk@127.0.0.1:scp.bin " + local.path() + "/scp-back.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sum(local.path() + "/scp-back.bin"), Sum(src));

  // Removals, and errors that name the cause.
  r = Batch(n, "rm up/a.bin\nrmdir up\n-get missing.bin " + local.path() + "/x\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(n.dir() + "/up"));
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST(SftpTest, RenamesAndHardLinksThroughTheExtensions) {
  SSHNode n(WithFence({}));
  ASSERT_TRUE(n.ok());
  std::ofstream(n.dir() + "/a") << "first";
  std::ofstream(n.dir() + "/b") << "second";
  std::ofstream(n.dir() + "/c") << "third";
  // posix-rename replaces an existing target; the protocol's own rename
  // (-l: legacy) never does; ln without -s is a hard link.
  auto r = Batch(n, "rename a b\n-rename -l c b\nln b linked\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(n.dir() + "/a"));
  EXPECT_EQ(testutil::ReadFile(n.dir() + "/b"), "first");
  EXPECT_EQ(testutil::ReadFile(n.dir() + "/c"), "third");
  struct stat b {
  }, linked{};
  ASSERT_EQ(::stat((n.dir() + "/b").c_str(), &b), 0);
  ASSERT_EQ(::stat((n.dir() + "/linked").c_str(), &linked), 0);
  EXPECT_EQ(b.st_ino, linked.st_ino);
  EXPECT_EQ(b.st_nlink, 2u);
}

TEST(SftpTest, FencedPathsAreNeverServed) {
  testutil::TempDir outside;
  std::string secret = outside.path() + "/secret";
  std::filesystem::create_directories(secret + "/inner");
  std::ofstream(secret + "/key") << "private";
  SSHNode n(WithFence({secret}));
  ASSERT_TRUE(n.ok());
  std::filesystem::create_directory_symlink(secret, n.dir() + "/door");
  std::filesystem::create_directory(n.dir() + "/holder");
  testutil::TempDir local;
  std::ofstream(local.path() + "/up") << "upload";

  // Listings show nothing of the fenced folder; every other request fails.
  struct Case {
    std::string command;
    bool listing = false;
  } cases[] = {
      {"get " + secret + "/key " + local.path() + "/k1"},            // the fenced path itself
      {"get " + secret + "/../secret/key " + local.path() + "/k2"},  // spelled otherwise
      {"get door/key " + local.path() + "/k3"},                      // through a link
      {"ls -l " + secret, true},
      {"ls -l door/", true},
      {"put " + local.path() + "/up " + secret + "/new"},
      {"mkdir " + secret + "/made"},
      {"rename " + secret + " " + n.dir() + "/taken"},
      {"rm door/key"},
      {"rmdir " + secret + "/inner"},
      {"ln " + secret + "/key " + n.dir() + "/hard"},
      {"chmod 777 door/key"},
  };
  for (const auto& c : cases) {
    auto r = Batch(n, c.command + "\n");
    if (c.listing) {
      EXPECT_EQ(r.out.find("key"), std::string::npos) << c.command << ": " << r.out;
      EXPECT_EQ(r.out.find("inner"), std::string::npos) << c.command << ": " << r.out;
    } else {
      EXPECT_NE(r.code, 0) << c.command << ": " << r.out;
    }
  }
  for (const char* k : {"/k1", "/k2", "/k3"}) EXPECT_FALSE(std::filesystem::exists(local.path() + k)) << k;
  EXPECT_FALSE(std::filesystem::exists(n.dir() + "/taken"));
  EXPECT_EQ(testutil::ReadFile(secret + "/key"), "private");
  EXPECT_TRUE(std::filesystem::exists(secret + "/inner"));
  EXPECT_FALSE(std::filesystem::exists(secret + "/new"));
  EXPECT_FALSE(std::filesystem::exists(n.dir() + "/hard"));
  EXPECT_EQ(std::filesystem::status(secret + "/key").permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);

  // A folder that holds a fenced one is not moved, and its listing leaves
  // the fenced entry out.
  SSHNode around(WithFence({outside.path() + "/holder/secret"}));
  ASSERT_TRUE(around.ok());
  std::filesystem::create_directories(outside.path() + "/holder/secret");
  std::filesystem::create_directories(outside.path() + "/holder/open");
  auto r = Batch(
      around, "-rename " + outside.path() + "/holder " + outside.path() + "/moved\nls " + outside.path() + "/holder\n");
  EXPECT_TRUE(std::filesystem::exists(outside.path() + "/holder/secret"));
  EXPECT_NE(r.err.find("denied"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("open"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// Links whose targets lie in a fenced folder: nothing is made there, and the
// client hears of no fenced path, not even through REALPATH.
TEST(SftpTest, LinksIntoTheFenceAreResolvedBeforeAnythingIsMade) {
  testutil::TempDir outside;
  std::string secret = outside.path() + "/secret";
  std::filesystem::create_directories(secret + "/sub");
  SSHNode n(WithFence({secret}));
  ASSERT_TRUE(n.ok());
  std::filesystem::create_symlink(secret + "/planted", n.dir() + "/dangling");
  std::filesystem::create_symlink(secret + "/sub/deeper", n.dir() + "/deep");
  std::filesystem::create_symlink("dangling", n.dir() + "/chain");
  std::filesystem::create_directory_symlink(secret, n.dir() + "/door");
  testutil::TempDir local;
  std::ofstream(local.path() + "/f") << "upload";

  for (const char* target : {"dangling", "deep", "chain"}) {
    auto r = Batch(n, "put " + local.path() + "/f " + target + "\n");
    EXPECT_NE(r.code, 0) << target << ": " << r.out;
    EXPECT_NE(r.err.find("denied"), std::string::npos) << target << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(secret + "/planted"));
  EXPECT_FALSE(std::filesystem::exists(secret + "/sub/deeper"));

  auto r = Batch(n, "cd door\npwd\n");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;

  // A link whose target lies outside the fence is followed as before.
  std::filesystem::create_symlink(outside.path() + "/made", n.dir() + "/elsewhere");
  r = Batch(n, "put " + local.path() + "/f elsewhere\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(outside.path() + "/made"), "upload");
}

TEST(SftpTest, TheProgramsOwnKeysAreNeverServedByDefault) {
  // The process's fence, built on first use from the environment: the
  // configuration folder holds the host key.
  testutil::TempDir config;
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  std::filesystem::create_directories(config.path() + "/zelk");
  std::ofstream(config.path() + "/zelk/ssh_host_ed25519_key") << "not for the page";
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}});
  ASSERT_TRUE(n.ok());
  testutil::TempDir local;
  auto r = Batch(n, "get " + config.path() + "/zelk/ssh_host_ed25519_key " + local.path() + "/key\n");
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(std::filesystem::exists(local.path() + "/key"));
}

TEST(SftpTest, NoSftpRefusesTheSubsystem) {
  SSHNode n(sshd::Config{.runner = {"/bin/sh", "-c"}, .noSFTP = true});
  ASSERT_TRUE(n.ok());
  auto r = Batch(n, "ls\n");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("subsystem request failed"), std::string::npos) << r.err;
}

// A raw SFTP session over libssh's client: packets are built by hand.
struct RawSftp : testutil::ClientSession {
  bool Open(uint16_t port) {
    return Connect(port) && ssh_channel_open_session(ch) == SSH_OK &&
           ssh_channel_request_subsystem(ch, "sftp") == SSH_OK;
  }
  static void U32(std::string& out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
  }
  static void Str(std::string& out, std::string_view v) {
    U32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
  }
  bool Send(uint8_t type, const std::string& body) {
    std::string p;
    U32(p, static_cast<uint32_t>(body.size() + 1));
    p += static_cast<char>(type);
    p += body;
    return ssh_channel_write(ch, p.data(), static_cast<uint32_t>(p.size())) == static_cast<int>(p.size());
  }
  bool ReadN(std::string& out, size_t n) {
    char buf[65536];
    while (out.size() < n) {
      int r = ssh_channel_read_timeout(ch, buf, static_cast<uint32_t>(std::min(sizeof buf, n - out.size())), 0, 20000);
      if (r <= 0) return false;
      out.append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  // One reply: its type and body; type 0 when the session ended.
  std::pair<uint8_t, std::string> Reply() {
    std::string head;
    if (!ReadN(head, 4)) return {0, {}};
    uint32_t len = ntohl(*reinterpret_cast<const uint32_t*>(head.data()));
    std::string body;
    if (len == 0 || !ReadN(body, len)) return {0, {}};
    return {static_cast<uint8_t>(body[0]), body.substr(1)};
  }
  static uint32_t At(const std::string& body, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, body.data() + at, sizeof v);  // at any offset, aligned or not
    return ntohl(v);
  }
  bool Init() {
    std::string b;
    U32(b, 3);
    return Send(SSH_FXP_INIT, b) && Reply().first == SSH_FXP_VERSION;
  }
  // The handle of an opened file, empty on failure.
  std::string OpenFile(const std::string& path, uint32_t flags = SSH_FXF_READ) {
    std::string b;
    U32(b, 1);
    Str(b, path);
    U32(b, flags);
    U32(b, 0);
    if (!Send(SSH_FXP_OPEN, b)) return {};
    auto [type, body] = Reply();
    if (type != SSH_FXP_HANDLE) return {};
    return body.substr(8, At(body, 4));
  }
};

TEST(SftpTest, ReadsAreClampedToWhatTheClientAccepts) {
  SSHNode n(WithFence({}));
  ASSERT_TRUE(n.ok());
  WriteRandom(n.dir() + "/big.bin", 1024 * 1024, 2);

  // OpenSSH's client asking for 256 KiB a read still gets the whole file
  // (it would drop the session on a reply that large).
  testutil::TempDir local;
  auto r = Batch(n, "get big.bin " + local.path() + "/big.bin\n", "-B 262144");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sum(local.path() + "/big.bin"), Sum(n.dir() + "/big.bin"));

  RawSftp c;
  ASSERT_TRUE(c.Open(n.port()));
  ASSERT_TRUE(c.Init());
  std::string h = c.OpenFile("big.bin");
  ASSERT_FALSE(h.empty());
  for (uint32_t id = 2; id < 4; ++id) {
    std::string b;
    RawSftp::U32(b, id);
    RawSftp::Str(b, h);
    RawSftp::U32(b, 0);
    RawSftp::U32(b, 0);  // offset 0
    RawSftp::U32(b, 256 * 1024);
    ASSERT_TRUE(c.Send(SSH_FXP_READ, b));
    auto [type, body] = c.Reply();
    ASSERT_EQ(type, SSH_FXP_DATA);
    EXPECT_EQ(RawSftp::At(body, 0), id);
    EXPECT_EQ(RawSftp::At(body, 4), sshd::Sftp::kMaxRead);
  }
}

TEST(SftpTest, CraftedRequestsAreRefusedCleanly) {
  SSHNode n(WithFence({}));
  ASSERT_TRUE(n.ok());
  std::ofstream(n.dir() + "/f") << "x";
  RawSftp c;
  ASSERT_TRUE(c.Open(n.port()));
  ASSERT_TRUE(c.Init());
  ASSERT_FALSE(c.OpenFile("f").empty());
  // Handles the server never gave: short, one past a table of 256, a stale
  // generation of a real slot.
  std::string slot0(8, '\0');
  std::string past(8, '\0');
  past[1] = 1;  // index 256
  for (const std::string& bad : {std::string("\0\1\0\0", 4), past, slot0}) {
    std::string b;
    RawSftp::U32(b, 9);
    RawSftp::Str(b, bad);
    ASSERT_TRUE(c.Send(SSH_FXP_CLOSE, b));
    auto [type, body] = c.Reply();
    ASSERT_EQ(type, SSH_FXP_STATUS);
    EXPECT_EQ(RawSftp::At(body, 4), static_cast<uint32_t>(SSH_FX_INVALID_HANDLE));
  }
  // A FIFO is not opened: reading it would hold the connection's worker.
  ASSERT_EQ(::mkfifo((n.dir() + "/fifo").c_str(), 0600), 0);
  EXPECT_TRUE(c.OpenFile("fifo").empty());

  // A read whose handle claims more bytes than the request holds: refused
  // by the parser (the session ends), nothing written past the request.
  {
    RawSftp d;
    ASSERT_TRUE(d.Open(n.port()));
    ASSERT_TRUE(d.Init());
    std::string b;
    RawSftp::U32(b, 5);
    RawSftp::U32(b, 2);  // handle length 2, then only 1 byte and no more
    b += 'x';
    ASSERT_TRUE(d.Send(SSH_FXP_READ, b));
    EXPECT_EQ(d.Reply().first, 0);
  }

  // A request larger than the limit ends the session instead of being
  // buffered.
  std::string huge;
  RawSftp::U32(huge, 64 * 1024 * 1024);
  huge += static_cast<char>(SSH_FXP_WRITE);
  ASSERT_EQ(ssh_channel_write(c.ch, huge.data(), static_cast<uint32_t>(huge.size())), static_cast<int>(huge.size()));
  EXPECT_EQ(c.Reply().first, 0);
  EXPECT_EQ(ssh_channel_get_exit_status(c.ch), 1);
}

// Every extension the server names in its version is answered: a client
// that sees one offered (disk space, say) relies on it.
TEST(SftpTest, OffersOnlyExtensionsItAnswers) {
  SSHNode n(WithFence({}));
  ASSERT_TRUE(n.ok());
  RawSftp c;
  ASSERT_TRUE(c.Open(n.port()));
  std::string init;
  RawSftp::U32(init, 3);
  ASSERT_TRUE(c.Send(SSH_FXP_INIT, init));
  auto [type, version] = c.Reply();
  ASSERT_EQ(type, SSH_FXP_VERSION);
  std::vector<std::string> offered;
  for (size_t at = 4; at + 4 <= version.size();) {
    uint32_t len = RawSftp::At(version, at);
    offered.push_back(version.substr(at + 4, len));
    at += 4 + len;
    at += 4 + RawSftp::At(version, at);  // the extension's data
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"posix-rename@openssh.com", "hardlink@openssh.com"}));
  uint32_t id = 10;
  for (const auto& name : offered) {
    std::ofstream(n.dir() + "/" + name) << "x";
    std::string b;
    RawSftp::U32(b, ++id);
    RawSftp::Str(b, name);
    RawSftp::Str(b, name);
    RawSftp::Str(b, name + ".done");
    ASSERT_TRUE(c.Send(SSH_FXP_EXTENDED, b));
    auto [t, body] = c.Reply();
    ASSERT_EQ(t, SSH_FXP_STATUS) << name;
    EXPECT_EQ(RawSftp::At(body, 4), static_cast<uint32_t>(SSH_FX_OK)) << name;
  }
  // What is not offered is refused cleanly.
  std::string b;
  RawSftp::U32(b, ++id);
  RawSftp::Str(b, "statvfs@openssh.com");
  RawSftp::Str(b, ".");
  ASSERT_TRUE(c.Send(SSH_FXP_EXTENDED, b));
  auto [t, body] = c.Reply();
  ASSERT_EQ(t, SSH_FXP_STATUS);
  EXPECT_EQ(RawSftp::At(body, 4), static_cast<uint32_t>(SSH_FX_OP_UNSUPPORTED));
}

// Another program swaps a folder for a link into a fenced folder, again and
// again, while the client creates files in it: nothing is ever made in the
// fenced folder.
TEST(SftpTest, AFolderSwappedForALinkIntoTheFenceGetsNothingMade) {
  testutil::TempDir outside;
  std::string secret = outside.path() + "/secret";
  std::filesystem::create_directories(secret);
  SSHNode n(WithFence({secret}));
  ASSERT_TRUE(n.ok());
  std::filesystem::create_directories(n.dir() + "/d");
  std::filesystem::create_directory_symlink(secret, n.dir() + "/swap");
  RawSftp c;
  ASSERT_TRUE(c.Open(n.port()));
  ASSERT_TRUE(c.Init());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string d = n.dir() + "/d", swap = n.dir() + "/swap";
    while (!stop.load()) ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  int made = 0;
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
    std::string h = c.OpenFile("d/planted" + std::to_string(i % 50), SSH_FXF_WRITE | SSH_FXF_CREAT);
    if (h.empty()) continue;
    ++made;
    std::string b;
    RawSftp::U32(b, 2);
    RawSftp::Str(b, h);
    ASSERT_TRUE(c.Send(SSH_FXP_CLOSE, b));
    ASSERT_EQ(c.Reply().first, SSH_FXP_STATUS);
    if (!std::filesystem::is_empty(secret)) break;
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(std::filesystem::is_empty(secret));
  EXPECT_GT(made, 0);
}

}  // namespace
}  // namespace zelk::caps::ssh
