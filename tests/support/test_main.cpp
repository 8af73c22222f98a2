// The entry point of the test programs. Detached tasks of the client may still
// be at work on the runtime's threads when the last test ends, so the process
// ends at once instead of destroying shared libraries' state under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer checks at exit, which _Exit skips: the check runs here, and a leak
  // fails the program.
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 1;
#endif
  std::fflush(nullptr);
  std::_Exit(result);
}
