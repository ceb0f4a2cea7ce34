// main() of every test executable that has none of its own.
#include "tests/support/gate.h"

int main(int argc, char **argv) { return ts::RunAllTests(argc, argv); }
