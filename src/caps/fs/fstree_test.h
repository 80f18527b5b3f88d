// Real file trees for the folder tests: a temporary folder (by its final
// path) removed with everything in it at the end, and small helpers that
// fail the test when the tree cannot be built.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"
#include "caps/fs/errno.h"
#include "caps/fs/root.h"
#include "caps/fs/sys.h"

namespace zelk::caps::fs::testing {

class Tree {
 public:
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-fs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~Tree() {
    // Folders a test made read-only still go.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void File(std::string_view rel, std::string_view content = "", mode_t mode = 0644) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  void Dir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  void Link(std::string_view target, std::string_view rel) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    ASSERT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0) << p;
  }
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }
  std::string Read(std::string_view rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The folder `rel` ("" for the tree) opened as a shared folder's root.
  std::shared_ptr<const Root> Held(std::string_view rel = "") const {
    auto held = Root::Open(rel.empty() ? path_ : *this / rel);
    if (!held.ok()) ADD_FAILURE() << "hold " << rel << ": " << held.error();
    return held.ok() ? *held : nullptr;
  }
  struct stat Lstat(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat((*this / rel).c_str(), &st), 0) << rel;
    return st;
  }

 private:
  std::string path_;
};

// The ways of resolving beneath a folder this machine offers: in the
// kernel where it can, and always one name at a time.
inline std::vector<bool> BeneathModes() {
  static const bool kernel = KernelBeneath();
  return kernel ? std::vector<bool>{true, false} : std::vector<bool>{false};
}

// Resolves in the kernel (true) or one name at a time for its life.
class BeneathMode {
 public:
  explicit BeneathMode(bool kernel) : saved_(KernelBeneath()) { SetKernelBeneath(kernel); }
  ~BeneathMode() { SetKernelBeneath(saved_); }
  BeneathMode(const BeneathMode&) = delete;
  BeneathMode& operator=(const BeneathMode&) = delete;

 private:
  bool saved_;
};

// Another program changing the tree: runs `step` again and again on a
// thread of its own until it is stopped or destroyed.
class Meddler {
 public:
  explicit Meddler(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!stop_.load()) step();
        }) {}
  ~Meddler() { Stop(); }
  Meddler(const Meddler&) = delete;
  Meddler& operator=(const Meddler&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reply text, or the failure as the page reads it ("CODE: message").
inline std::string Outcome(const base::Result<std::string>& r) { return r.ok() ? *r : Reason(r.error()); }
inline std::string Outcome(const base::Error& err) { return err ? Reason(err) : "ok"; }

// A shell command's standard output.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace zelk::caps::fs::testing
