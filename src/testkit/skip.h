// ZELK_REQUIRE_CHROMIUM(): skips the current GoogleTest test, with the reason,
// when Debian's chromium is not installed.
#pragma once

#include <gtest/gtest.h>

#include "testkit/chromium.h"

#define ZELK_REQUIRE_CHROMIUM()                                                         \
  do {                                                                                  \
    if (!::zelk::testkit::ChromiumInstalled()) {                                        \
      GTEST_SKIP() << "chromium is not installed at " << ::zelk::testkit::kChromiumPath \
                   << " (tools/install-deps installs it)";                              \
    }                                                                                   \
  } while (0)
