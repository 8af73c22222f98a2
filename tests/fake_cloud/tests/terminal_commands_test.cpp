// Every line typed on the fake-cloud program's terminal gets an answer: the
// command's outcome, what is wrong with it, or the list of commands.
#include "terminal_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clients.h"

namespace parlaneo::fake_cloud {
namespace {

using namespace testing;

// Leaves one QR sign-in waiting on the server. The code in the answer is not kept, because
// `confirm-qr` is given an address alone. A failed ASSERT leaves this function but not the calling
// test; the step that follows would then find nothing pending.
void start_qr_sign_in(const FakeCloud& cloud) {
  const Json device = {{"id", "0d000000-0000-4000-8000-00000000000d"},
                       {"name", "desk"},
                       {"platform", "linux"},
                       {"pub_key", nullptr}};
  auto answer = post(cloud, "/api/v1/auth/qr/code", {{"device", device}, {"remember_me", false}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
}

// The steps run in order on one server, each on what the ones before left.
TEST(TerminalCommands, EveryLineIsAnswered) {
  FakeCloud cloud;
  cloud.add_account("ann@example.com", "pw");
  const std::string list = "the commands are:\n" + std::string(kTerminalCommands);
  const std::string unknown = "unknown command \"hello\"; " + list;
  // One typed line and its exact answer. `before` prepares the server for that one step and is
  // empty for most. Order matters: each confirmation uses up the pending sign-in, so the same
  // command right after it finds none. A delay that is missing, negative or followed by another
  // word brings back the usage line.
  struct Step {
    const char* line;
    std::string answer;
    std::function<void()> before = {};
  } steps[] = {
      {"", ""},
      {"   ", ""},
      {"hello", unknown},
      {"hello ann@example.com text", unknown},
      {"help", list},
      {"  help  ", list},
      {"confirm-qr", "confirm-qr needs an e-mail address: confirm-qr EMAIL"},
      {"confirm-qr bob", "confirm-qr: \"bob\" is not an e-mail address"},
      {"confirm-qr bob@", "confirm-qr: \"bob@\" is not an e-mail address"},
      {"confirm-qr ann@example.com", "no QR sign-in is pending"},
      {"confirm-qr ann@example.com", "QR sign-in confirmed for ann@example.com",
       [&] { start_qr_sign_in(cloud); }},
      // Confirmed already: nobody waits any more.
      {"confirm-qr ann@example.com", "no QR sign-in is pending"},
      {"confirm-qr new@example.com", "QR sign-in confirmed for new@example.com",
       [&] { start_qr_sign_in(cloud); }},
      {"push bob hello", "push: \"bob\" is not an e-mail address"},
      {"push ann@example.com", "push EMAIL TEXT"},
      {"push zed@example.com hello", "no account zed@example.com"},
      {"push ann@example.com hello there", "sent to 0 open channels of ann@example.com"},
      {"push-device d-1", "push-device DEVICE TEXT"},
      {"push-device d-1 hello", "sent to 0 open channels of device d-1"},
      {"close-ws bob", "close-ws: \"bob\" is not an e-mail address"},
      {"close-ws ann@example.com", "channels of ann@example.com closed"},
      {"slow GET /x", "slow METHOD PATH MS"},
      {"slow GET /x -5", "slow METHOD PATH MS"},
      {"slow GET /x 10 20", "slow METHOD PATH MS"},
      {"slow GET /api/v1/* 10", "GET /api/v1/* answers after 10 ms"},
      {"clear-faults", "every slow-down ended"},
      {"expire-share", "expire-share CODE"},
      {"expire-share nope", "no share with the code nope"},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.line);
    // Runs right before its command, so that the sign-in is not yet pending for the step ahead of
    // it. An empty function must not be called: it would throw.
    if (step.before) step.before();
    EXPECT_EQ(run_terminal_command(cloud, step.line), step.answer);
  }
  ASSERT_NE(cloud.find_account("new@example.com"), nullptr);
}

}  // namespace
}  // namespace parlaneo::fake_cloud
