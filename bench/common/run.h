// Small helpers every benchmark binary uses to time and report a run.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace zelk::bench {

using Clock = std::chrono::steady_clock;

// Ends the run: "<program>: <what>" on stderr, exit status 1.
[[noreturn]] inline void Die(const std::string& what) {
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Ms(Clock::duration d) { return Seconds(d) * 1000; }
inline double Mib(size_t bytes) { return bytes / (1024.0 * 1024.0); }

struct Percentiles {
  double median = 0, p99 = 0;
};

// The median and 99th percentile of `ms`; zeros when empty.
inline Percentiles Of(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99)};
}

// A part of a benchmark that cannot go on; RunPart prints it as
// "FAILED: <part>: <what>" and the run goes on with the next part. Throw it
// only where no thread of the part is still running.
struct Failed {
  std::string what;
};

[[noreturn]] inline void Fail(const std::string& what) { throw Failed{what}; }

inline void RunPart(const char* name, const std::function<void()>& part) {
  try {
    part();
  } catch (const Failed& f) {
    printf("FAILED: %s: %s\n", name, f.what.c_str());
  }
  fflush(stdout);
}

}  // namespace zelk::bench
