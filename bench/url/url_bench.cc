// URL parsing throughput: every input of the conformance data (with its
// base, parsed each time as Node does), many rounds, ours and Node's URL
// class in the same run. Usage: url_bench [rounds]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"
#include "zelk_paths.h"

// Measures URL parsing throughput of zelk::url::Parse against Node's URL class on the same inputs.
// main loads the conformance data into Cases plus a matching JSON request, filters a second set of
// inputs that parse, and passes each set to Measure. Measure takes the best of five timed Loop
// runs, then writes the request to a temporary file and runs a Node script through RunNode. It
// turns the script's JSON reply into a rate and a ratio. environ is handed to posix_spawnp so node
// inherits this process's environment.
extern char** environ;

namespace {

namespace json = boost::json;

// base is empty when the data's base field is not a string.
struct Case {
  std::string input;
  std::optional<std::string> base;
};

// The base is parsed again on every round, so its cost is counted. sink adds each href length, or
// 1 per failure, so the work has a visible result; a failing base adds 1 and skips its input.
std::size_t Loop(const std::vector<Case>& cases, int rounds) {
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const Case& c : cases) {
      if (c.base) {
        auto base = zelk::url::Parse(*c.base);
        if (!base.ok()) {
          sink += 1;
          continue;
        }
        auto u = zelk::url::Parse(c.input, &*base);
        sink += u.ok() ? u->Href().size() : 1;
      } else {
        auto u = zelk::url::Parse(c.input);
        sink += u.ok() ? u->Href().size() : 1;
      }
    }
  }
  return sink;
}

// Runs node on the script and returns its standard output.
std::optional<std::string> RunNode(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end before reading; otherwise read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reading to end of file before waitpid keeps node from blocking on a full pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal or a non-zero exit also yields nullopt, which Measure reports as node not available.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

void Measure(const char* name, const std::vector<Case>& cases, const json::array& request, int rounds) {
  Loop(cases, std::max(1, rounds / 8));  // warm-up
  // Best of five trials: the machine is shared, and the best trial is the
  // one least disturbed. Node's script does the same.
  double ours = 1e300;
  std::size_t sink = 0;
  for (int t = 0; t < 5; ++t) {
    auto start = std::chrono::steady_clock::now();
    sink += Loop(cases, rounds);
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // For example, 200 rounds of 500 cases with a best trial of 0.1 s gives 1,000,000 URLs/s.
  double oursRate = static_cast<double>(rounds) * cases.size() / ours;
  std::printf("%s: %zu inputs (checksum %zu)\n", name, cases.size(), sink);
  std::printf("  zelk::url::Parse  %12.0f URLs/s\n", oursRate);

  // The process id in the name keeps concurrent runs from sharing a file.
  std::filesystem::path in =
      std::filesystem::temp_directory_path() / ("zelk-url-bench-" + std::to_string(getpid()) + ".json");
  {
    std::ofstream f(in, std::ios::binary);
    f << json::serialize(request);
  }
  auto out = RunNode(
      {"node", std::string(ZELK_SOURCE_DIR) + "/bench/url/node_url_bench.js", in.string(), std::to_string(rounds)});
  std::filesystem::remove(in);
  if (!out) {
    std::printf("  node new URL()    (node not available: no comparison)\n");
    return;
  }
  json::value r = json::parse(*out);
  // The reply must be an object with urls and seconds; at throws if either is absent.
  double nodeRate = r.at("urls").to_number<double>() / r.at("seconds").to_number<double>();
  std::printf("  node new URL()    %12.0f URLs/s\n", nodeRate);
  std::printf("  ratio (ours/node) %12.2f\n", oursRate / nodeRate);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  // atoi returns 0 for non-numeric text, so that case and negative values fall back to 200.
  if (rounds <= 0) rounds = 200;
  std::string path = std::string(ZELK_TESTDATA_DIR) + "/url/urltestdata.json";
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  json::value data;
  try {
    data = json::parse(ss.str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "url_bench: read %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  std::vector<Case> cases;
  json::array request;
  // Entries that are not objects are skipped.
  for (const json::value& v : data.as_array()) {
    if (!v.is_object()) continue;
    Case c{std::string(v.at("input").as_string()), std::nullopt};
    if (v.at("base").is_string()) c.base = std::string(v.at("base").as_string());
    // Each request entry is an [input, base or null] pair, in the same order as cases.
    request.push_back(json::array{json::string(c.input), c.base ? json::value(json::string(*c.base)) : nullptr});
    cases.push_back(std::move(c));
  }

  // Failing inputs make Node throw, which costs it far more than a parse;
  // the second set keeps only inputs that parse.
  std::vector<Case> valid;
  json::array validRequest;
  for (const Case& c : cases) {
    std::optional<zelk::url::Url> base;
    if (c.base) {
      auto b = zelk::url::Parse(*c.base);
      if (!b.ok()) continue;
      base = *b;
    }
    // The same base-then-input order as Loop, so a case whose base fails is left out.
    if (!zelk::url::Parse(c.input, base ? &*base : nullptr).ok()) continue;
    valid.push_back(c);
    validRequest.push_back(json::array{json::string(c.input), c.base ? json::value(json::string(*c.base)) : nullptr});
  }
  std::printf("rounds: %d\n", rounds);
  Measure("all conformance inputs", cases, request, rounds);
  Measure("inputs that parse", valid, validRequest, rounds);
  return 0;
}
