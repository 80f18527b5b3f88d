// Small helpers every benchmark binary uses to time and report a run.
#pragma once

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace zelk::bench
