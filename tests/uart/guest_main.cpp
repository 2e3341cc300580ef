// The guest's test program. It drives /dev/ttyS1 and the 8250's registers
// directly, which on any other machine would be a real serial port: it runs
// only when the guest's /init says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2 || std::strcmp(argv[1], "--in-guest") != 0) {
    std::fprintf(stderr,
                 "uart_guest_tests: runs inside the test guest only, where it owns /dev/ttyS1 "
                 "(make test-uart boots it)\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
