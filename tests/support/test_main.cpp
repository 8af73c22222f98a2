// The entry point of the test programs. Detached tasks of the client may still
// be at work on the runtime's threads when the last test ends, so the process
// ends at once instead of destroying shared libraries' state under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
