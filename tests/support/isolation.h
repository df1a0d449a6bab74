#pragma once

// When running as root, moves this process (and whatever it starts later)
// into a new network namespace with only its loopback interface up. Returns
// false when running as root and that failed; true otherwise.
bool isolateNetwork();
