// The command-line tool's entry: one call runs one command and gives the
// process's exit status. Main thread only.
#pragma once

#include <vector>

#include "platform/Strings.h"

namespace quillop::cli {

inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;
// After a signal asked the tool to stop: 128 + its number, as shells report it
// (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).
int ExitCancelled();

// args: the arguments after the program's name.
int Run(const std::vector<String>& args);

}  // namespace quillop::cli
