// Helpers shared by the policy package's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "policy/hosts.h"
#include "policy/rule.h"

namespace zelk::policy::testing {

// Rules from a rule text that must parse.
inline Rules R(const char* text) {
  Rules rules;
  EXPECT_FALSE(rules.Set(text)) << text;
  return rules;
}

// A hosts table from hosts-file text that must parse.
inline std::shared_ptr<const Hosts> hostsOf(const std::string& text) {
  std::istringstream in(text);
  auto hosts = ParseHosts(in);
  EXPECT_TRUE(hosts.ok()) << hosts.error();
  return std::make_shared<const Hosts>(hosts.value_or(Hosts()));
}

}  // namespace zelk::policy::testing
