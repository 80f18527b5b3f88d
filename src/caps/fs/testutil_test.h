// Folders, a folder server over an in-memory link pair and the page's side
// of "fs" requests, for the fs tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/signal.h"
#include "caps/fs/server.h"
#include "caps/tcp/testutil_test.h"
#include "link/reset_error.h"
#include "link/testing/link_pair.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace zelk::caps::fs::testutil {

using namespace std::chrono_literals;

// A fresh folder below the system's temporary folder, removed with the
// object. Its path is final (no link on the way).
// One folder per test (see testkit/temp_dir.h).
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("zelk-fs") {}
};

inline void WriteFile(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the program's own folders at a fresh folder before anything asks
// for them, so that the fence names a folder the tests can use.
class OwnFolders {
 public:
  OwnFolders() {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(v, base_.path().c_str(), 1);
    }
    std::filesystem::create_directories(base_ / "zelk");
  }
  std::string Config() const { return base_ / "zelk"; }

 private:
  TempDir base_;
};

// The one set of own folders of a test program.
inline const OwnFolders& Own() {
  static const OwnFolders folders;
  return folders;
}

inline Mount MountOf(const std::string& name, const std::string& root, bool readOnly = false) {
  return Mount{.Name = name, .Root = root, .ReadOnly = readOnly, .Capabilities = {.MaxIO = kMaxIO}};
}

// What the page saw of one request.
struct Reply {
  std::string opened;  // the OPENED payload; empty when refused
  std::string body;    // the bytes before END or the reset
  std::string reset;   // the reset reason; empty after a clean END
};

inline std::string reasonOf(const base::Error& err) {
  const auto* r = base::As<link::ResetError>(err);
  return r ? r->Reason() : "<not a reset: " + err.Text() + ">";
}

// Reads a stream to its END or reset.
inline void ReadAll(link::Stream& s, Reply& out) {
  // The largest read crosses the link a window at a time: minutes on a
  // loaded machine under a sanitizer.
  s.SetReadDeadline(std::chrono::steady_clock::now() + 2 * testkit::kWait);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = s.Read(buf);
    out.body.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) out.reset = reasonOf(r.err);
      return;
    }
  }
}

class ServerFixture : public ::testing::Test {
 protected:
  void Serve(std::vector<Mount> mounts, Server::Options opts = {}) {
    opts.Logf = logs.Func();
    server = Server::New(mounts, std::move(opts));
    Link();
  }
  // A new link pair to the same server.
  void Link(link::Options page = {}) {
    link::Options node;
    node.Hello.Caps = {"fs"};
    node.Handlers["fs"] = [running = running, h = server->Handler()](
                              base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      running->fetch_add(1);
      co_await h(ctx, std::move(s));
      running->fetch_sub(1);
    };
    auto p = link::testing::NewMemoryLinkPair(std::move(node), std::move(page));
    ASSERT_TRUE(p.ok()) << p.error();
    pair = std::move(*p);
  }
  void TearDown() override {
    { link::testing::LinkPair ended = std::move(pair); }
    if (server) server->Close();
    ASSERT_TRUE(testkit::WaitUntil([&] { return running->load() == 0; }, "the stream handlers to end"));
    // A link's session closes its files on the loop after the link has
    // gone; the next test counts the process's share from nothing.
    ASSERT_TRUE(
        testkit::WaitUntil([] { return link::DescriptorsTaken() == 0; }, "the folders' descriptors to be given back"));
  }

  // Sends one request; `data` is written and ENDed after the accept.
  Reply Do(const std::string& payload, std::optional<std::string> data = std::nullopt) {
    Reply out;
    auto s = pair.page->Open(base::Context::Background(), payload);
    if (!s.ok()) {
      out.reset = reasonOf(s.error());
      return out;
    }
    out.opened = (*s)->OpenedPayload();
    if (data) {
      (void)(*s)->Write(*data);
      (void)(*s)->CloseWrite();
    } else {
      (void)(*s)->CloseWrite();
    }
    ReadAll(**s, out);
    return out;
  }
  // Opens a handle and returns its number, or -1.
  int64_t OpenFh(const std::string& mount, const std::string& path, const std::string& extra = "") {
    auto r = Do(R"({"kind":"fs","op":"open","mount":")" + mount + R"(","path":")" + path + "\"" + extra + "}");
    auto at = r.opened.find("\"fh\":");
    if (!r.reset.empty() || at == std::string::npos) {
      ADD_FAILURE() << "open " << path << ": " << r.reset;
      return -1;
    }
    return std::stoll(r.opened.substr(at + 5));
  }

  tcp::testutil::Lines logs;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Server> server;
  link::testing::LinkPair pair;
};

}  // namespace zelk::caps::fs::testutil
