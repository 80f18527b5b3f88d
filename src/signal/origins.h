// The page origins signaling is accepted from: wendle's own origins plus the
// extra origins given on the command line.
//
// Thread-safety: immutable after construction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::signal {

class Origins {
 public:
  // Wendle's own origins alone.
  Origins() = default;

  // Whether `origin` is one of wendle's own or one of the extra origins.
  bool Allowed(std::string_view origin) const;
  // Whether the origin of `url` is allowed; false when it has none.
  bool AllowedURL(std::string_view url) const;

  const std::vector<std::string>& Extra() const { return extra_; }

 private:
  friend base::Result<Origins> NewOrigins(const std::vector<std::string>& list);
  std::vector<std::string> extra_;
};

// Normalises each origin and keeps them in order. The first that is not of
// the form scheme://host[:port] fails the call, quoting the text given.
base::Result<Origins> NewOrigins(const std::vector<std::string>& list);

}  // namespace zelk::signal
