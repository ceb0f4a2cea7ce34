// The test executables' entry: GoogleTest as usual, except that with
// NVRUPD_TEST_NO_SKIP=1 in the environment (the gate sets it) a skipped test
// fails the run, named with its reason. A developer's own run may still skip
// what the machine cannot do (no tftpd, not root, no u-boot tools).
#pragma once

namespace ts {

// Initialises GoogleTest with argc/argv and runs every test; the exit status.
int RunAllTests(int argc, char **argv);

// True when skips count as failures in this run.
bool SkipsAreFailures();

} // namespace ts
