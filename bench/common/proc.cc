#include "bench/common/proc.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace zelk::bench {
namespace {

// The fields of a /proc/<pid>/stat after the command, which may hold
// spaces: state ppid pgrp ... (utime and stime at 11 and 12); empty when
// unreadable.
std::vector<std::string> StatFields(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  return f;
}

double Ticks(const std::vector<std::string>& f) { return std::atof(f[11].c_str()) + std::atof(f[12].c_str()); }

// The name in a comm file of /proc ("" when unreadable).
std::string Comm(const std::filesystem::path& comm) {
  std::ifstream in(comm);
  std::string line;
  std::getline(in, line);
  return line;
}

// The value of `--name=` in a /proc cmdline file ("" when absent). A
// process that rewrote its title has one argument with spaces in it.
std::string Flag(const std::filesystem::path& cmdline, const std::string& name) {
  std::ifstream in(cmdline);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(all.begin(), all.end(), '\0', ' ');
  std::istringstream args(all);
  const std::string prefix = "--" + name + "=";
  for (std::string arg; args >> arg;) {
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return "";
}

}  // namespace

long Status(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  auto f = StatFields(fmt::format("/proc/{}/stat", pid));
  if (f.size() < 13) return -1;
  return Ticks(f) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double GroupCpuSeconds(pid_t group) {
  double ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto f = StatFields(entry.path() / "stat");
    if (f.size() < 13 || std::atol(f[2].c_str()) != group) continue;
    ticks += Ticks(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::map<std::string, double> GroupThreadCpuSeconds(pid_t group) {
  std::map<std::string, double> out;
  const double perTick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto f = StatFields(entry.path() / "stat");
    if (f.size() < 13 || std::atol(f[2].c_str()) != group) continue;
    // Chromium's processes share one name and differ in their --type.
    std::string process = Comm(entry.path() / "comm");
    std::string type = Flag(entry.path() / "cmdline", "type");
    if (type == "utility") type = Flag(entry.path() / "cmdline", "utility-sub-type");
    if (!type.empty()) process += "[" + type + "]";
    std::error_code tec;
    for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", tec)) {
      auto t = StatFields(task.path() / "stat");
      if (t.size() < 13) continue;
      out[process + "/" + Comm(task.path() / "comm")] += Ticks(t) * perTick;
    }
  }
  return out;
}

}  // namespace zelk::bench
