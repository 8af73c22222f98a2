/*
 * Turns one typed line into a call on the fake cloud and returns the text to show for it. The line
 * is split into a verb, a first word and the rest, and the verb selects a branch that checks its
 * arguments before touching the cloud. Mistakes come back as text too, usually the command's
 * usage, so the caller has a single result to print. Nothing is kept between lines here; lasting
 * effects are in the FakeCloud passed in.
 */
#include "terminal_commands.h"

#include <chrono>
#include <sstream>

namespace parlaneo::fake_cloud {

// Shown by "help" and after an unknown verb. It is plain text, so a new branch in
// run_terminal_command needs its own entry here.
const std::string_view kTerminalCommands =
    "  push EMAIL TEXT          sends TEXT to the account's open channels\n"
    "  push-device DEVICE TEXT  sends TEXT to the open channels of one device\n"
    "  close-ws EMAIL           ends the account's channels with a close frame\n"
    "  confirm-qr EMAIL         confirms the waiting QR sign-in for that account\n"
    "                           (an unknown address gets a new account)\n"
    "  slow METHOD PATH MS      every matching request (PATH ending in '*' is a\n"
    "                           prefix) waits MS milliseconds before its answer\n"
    "  clear-faults             ends every slow-down\n"
    "  expire-share CODE        makes the share link with that code expired\n"
    "  help                     prints this list";

namespace {

// Wants exactly one '@' with something on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
// do not.
bool is_address(std::string_view email) {
  const auto at = email.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string_view::npos;
}

std::string no_address(std::string_view verb, std::string_view email) {
  if (email.empty())
    return std::string(verb) + " needs an e-mail address: " + std::string(verb) + " EMAIL";
  return std::string(verb) + ": \"" + std::string(email) + "\" is not an e-mail address";
}

std::string channels(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " open channel" : " open channels");
}

}  // namespace

std::string run_terminal_command(FakeCloud& cloud, std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string verb, first, rest;
  words >> verb >> first;
  // Skips the blanks before the third part but keeps those inside it, so "push a@b hi  you" sends
  // "hi  you" with both spaces.
  std::getline(words >> std::ws, rest);
  if (verb.empty()) return {};

  if (verb == "help") return "the commands are:\n" + std::string(kTerminalCommands);

  if (verb == "push-device") {
    if (first.empty() || rest.empty()) return "push-device DEVICE TEXT";
    return "sent to " + channels(cloud.push_to_device(first, rest)) + " of device " + first;
  }
  if (verb == "slow") {
    std::istringstream args(rest);
    std::string path, tail;
    long long ms = -1;
    // Refuses a missing or negative number and anything after it. "200ms" fails as well, because
    // 200 is read as the number and "ms" is left as the tail.
    if (first.empty() || !(args >> path >> ms) || ms < 0 || (args >> tail))
      return "slow METHOD PATH MS";
    FakeCloud::Fault fault;
    fault.kind = FakeCloud::Fault::slow;
    fault.delay = std::chrono::milliseconds(ms);
    // Zero means no limit: take_fault counts down only values above zero, so the delay lasts until
    // the faults are cleared.
    fault.times = 0;
    cloud.inject(first, path, fault);
    return first + " " + path + " answers after " + std::to_string(ms) + " ms";
  }
  if (verb == "clear-faults") {
    cloud.clear_faults();
    return "every slow-down ended";
  }
  if (verb == "expire-share") {
    if (first.empty()) return "expire-share CODE";
    if (cloud.expire_share(first)) return "share " + first + " expired";
    return "no share with the code " + first;
  }
  if (verb == "confirm-qr") {
    if (!is_address(first)) return no_address(verb, first);
    // Looked up before the account, so no account is created when there is no sign-in to confirm.
    auto qr_id = cloud.waiting_qr_id();
    if (!qr_id) return "no QR sign-in is pending";
    auto* account = cloud.find_account(first);
    if (!account) account = &cloud.add_account(first, "");
    cloud.confirm_qr(*qr_id, account->id);
    return "QR sign-in confirmed for " + first;
  }
  // Both verbs need an existing account; unlike confirm-qr, an unknown address is reported and not
  // added.
  if (verb == "push" || verb == "close-ws") {
    if (!is_address(first)) return no_address(verb, first);
    if (verb == "push" && rest.empty()) return "push EMAIL TEXT";
    auto* account = cloud.find_account(first);
    if (!account) return "no account " + first;
    if (verb == "close-ws") {
      cloud.close_ws(account->id);
      return "channels of " + first + " closed";
    }
    return "sent to " + channels(cloud.push(account->id, rest)) + " of " + first;
  }
  return "unknown command \"" + verb + "\"; the commands are:\n" + std::string(kTerminalCommands);
}

}  // namespace parlaneo::fake_cloud
