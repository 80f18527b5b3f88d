// How the program's own HTTPS clients (the release host, the telemetry
// collector) check the servers they talk to.
//
// Thread-safety: reads the environment; safe from any thread while nobody
// changes it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "curl/driver.h"

namespace zelk::curl {

// Turns peer and host name verification on for `easy`. The roots are the
// system's: the PEM file named by SSL_CERT_FILE when that is set and not
// empty (the variable OpenSSL's own default paths read, which libcurl built
// with a fixed bundle does not), else libcurl's bundle. A non-empty
// `caPem` replaces them with the PEM certificates it holds.
base::Error VerifyServers(Easy& easy, std::string_view caPem = {});

}  // namespace zelk::curl
