// Where tests that open sockets may run.
#pragma once

namespace ordalis::test {

// True when this process sits in a network namespace without any interface but loopback
// (scripts/test.sh runs the suites in one). /proc/self/net follows the namespace of the
// process; sysfs would show the host's interfaces.
bool InPrivateNetwork();

}  // namespace ordalis::test
