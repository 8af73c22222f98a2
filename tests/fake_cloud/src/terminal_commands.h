// The commands a person trying the client types into the fake-cloud
// program's terminal: pushes on the notification channel, sign-ins, slowed
// requests and shares. Every line gets an answer.
#pragma once

#include <string>
#include <string_view>

#include "parlaneo/fake_cloud/fake_cloud.h"

namespace parlaneo::fake_cloud {

// The commands and what each does, one a line.
extern const std::string_view kTerminalCommands;

// Runs one line typed on the terminal; the answer to print, one or more lines
// (none for a blank line).
std::string run_terminal_command(FakeCloud& cloud, std::string_view line);

}  // namespace parlaneo::fake_cloud
