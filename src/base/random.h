// Cryptographically secure random bytes from the operating system.
//
// Fails with an error rather than ever returning weaker bytes. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace zelk::base {

// n random bytes.
Result<std::string> RandomBytes(size_t n);

// Fills [data, data + n) with random bytes.
Error FillRandom(void* data, size_t n);

}  // namespace zelk::base
