// Small helpers every benchmark binary uses to time and report a run.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace zelk::bench
