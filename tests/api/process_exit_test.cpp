// A program that ends while a real-time device plays, without ORFA_Free, ends with its
// own exit status: the host stops its update threads at exit.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ProcessExit, WhilePlayingWithoutFree) {
  struct Case {
    const char *how;
    int status;
  };
  for (const Case &c : {Case{"return", 0}, Case{"exit", 3}}) {
    for (int run = 0; run < 5; run++) {
      const std::string cmd = std::string(PENDREL_BIN_DIR) + "/exit_while_playing " + c.how;
      const int rc = std::system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(rc)) << c.how << ": ended by signal " << WTERMSIG(rc);
      EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.how;
    }
  }
}

}  // namespace
