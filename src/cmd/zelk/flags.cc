/*
 * Implements the shared flag values: a list that keeps each use in order and prints them joined by
 * commas, and a hosts flag that loads its file when set.
 */
#include "cmd/zelk/flags.h"

namespace zelk::cmd {

base::Error StringList::Set(std::string_view text) {
  values_.emplace_back(text);
  return {};
}

std::string StringList::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i) out += ",";
    out += values_[i];
  }
  return out;
}

base::Error HostsFlag::Set(std::string_view text) {
  auto loaded = policy::LoadHosts(std::string(text));
  if (!loaded.ok()) return loaded.error();
  path_ = std::string(text);
  hosts_ = std::make_shared<const policy::Hosts>(std::move(*loaded));
  return {};
}

}  // namespace zelk::cmd
