// Name lookups for the connections the program makes for itself (DevTools
// endpoints, the browsers it closes): in the program's own lookup lane, so
// that the page's lookups never delay them, and with no policy, as the page
// has no say in where they go.
//
// Thread-safety: safe from any loop task.
#ifndef ZELK_POLICY_OWN_LOOKUP_H_
#define ZELK_POLICY_OWN_LOOKUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/result.h"
#include "loop/task.h"

namespace zelk::policy {

// The addresses of `host` (an IP literal answers itself) with `port`, in
// the resolver's order. Fails as AsyncLookup does ("lookup <host>: ...").
loop::Task<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> ResolveTCP(base::Context ctx, std::string host,
                                                                                 std::uint16_t port);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_OWN_LOOKUP_H_
