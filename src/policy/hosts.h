// The hosts table: names given addresses by a hosts file, consulted before
// the system resolver by the policy's dialer and resolver.
//
// Read-only after loading; safe to share between threads.
#ifndef ZELK_POLICY_HOSTS_H_
#define ZELK_POLICY_HOSTS_H_

#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "policy/netip.h"

namespace zelk::policy {

class Hosts {
 public:
  Hosts() = default;

  // The addresses given for `host` (any case, one trailing dot ignored) in
  // file order, and whether the host is listed. A network ending in "4"
  // keeps only IPv4 (and IPv4-mapped) addresses, one ending in "6" drops
  // them; the host still counts as listed when that leaves nothing.
  std::pair<std::vector<Addr>, bool> Lookup(std::string_view network, std::string_view host) const;

 private:
  friend base::Result<Hosts> ParseHosts(std::istream& in);
  std::unordered_map<std::string, std::vector<Addr>> names_;
};

// Lines of "address name...", "#" starting a comment. Any bad line fails
// the whole table with "hosts file line N: ..."; a line longer than 1 MiB
// or a read failure with "hosts file: ...".
base::Result<Hosts> ParseHosts(std::istream& in);
// Opens and parses a hosts file; "hosts file: <cause>" when it cannot be
// opened.
base::Result<Hosts> LoadHosts(const std::string& path);

// The key a name is looked up by: one trailing "." removed, lower case.
std::string hostKey(std::string_view name);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_HOSTS_H_
