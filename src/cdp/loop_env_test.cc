// The DevTools client's test binaries stop the default loop at their end.
#include "testkit/stop_loop.h"
