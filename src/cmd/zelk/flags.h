// Flag values that several commands share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flag/flag.h"
#include "policy/hosts.h"

namespace zelk::cmd {

// A repeatable text flag: each use appends its value as it is (no comma
// splitting); shown joined by ",". Used for --mount and --cdp where each
// value names one thing.
class StringList : public flag::Value {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// The same behaviour as StringList under the name the browser-choosing
// flags use (--browser, --cdp, --origin, --cdp-extra).
class Multi : public StringList {};

// --hosts: the file is loaded the moment the parser reads the flag, so a
// bad file is a flag error; a failed load keeps the earlier value.
class HostsFlag : public flag::Value {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override { return path_; }
  const std::string& path() const { return path_; }
  // Null until a file loaded.
  const std::shared_ptr<const policy::Hosts>& hosts() const { return hosts_; }

 private:
  std::string path_;
  std::shared_ptr<const policy::Hosts> hosts_;
};

}  // namespace zelk::cmd
