// Ports for the servers and program processes a test starts on a port of its choosing.
#pragma once

namespace zv::testkit {

// A base port with `n` consecutive ports that nothing is bound to now, reserved for this test
// process until it ends (a lock file per port under /tmp/zv-test-ports), so two tests running at
// once never get the same one. They lie below the kernel's ephemeral range: a port found free
// there can be taken by any outgoing connection on the machine before the program binds it, and
// a program that binds late (after a start-up check of seconds) then fails with EADDRINUSE. They
// also lie below the range the emulator fixtures pick from (20000-31999). Throws when none is
// found, so the test fails at once rather than start a server on a port of the OS's choosing.
int unused_ports(int n);
inline int unused_port() { return unused_ports(1); }

}  // namespace zv::testkit
