// What the command-line tool needs from the process and its console: the
// arguments as text, whether a standard stream is a terminal, output of UTF-8
// text, and the user's interrupt request (Ctrl-C). Main thread, except
// InterruptRequested, which any thread may poll.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Strings.h"

namespace quillop {

enum class StdStream { Out, Err };

// The program's arguments after its own name. On Windows they are taken from the
// UTF-16 command line, so that every path survives; argc and argv are then unused.
// On POSIX they are taken as FromNativePath takes a name: bytes that are no UTF-8
// survive too.
std::vector<String> CommandLineArguments(int argc, char** argv);

// True when the stream is an interactive terminal (a console on Windows).
bool IsTerminal(StdStream stream);
// The terminal's width in characters, or 80 when it cannot be told. Asked anew
// each time: the user may resize the terminal at any moment.
int TerminalColumns(StdStream stream);
// True when the stream is a terminal that acts on ANSI escapes (erase to the end of
// the line, cursor up): any POSIX terminal but TERM=dumb; on Windows a console
// that takes them once asked to (Windows 10 and later), which this call does.
bool TerminalUnderstandsEscapes(StdStream stream);
// Why a write to a standard stream failed: the reader of a pipe went away
// (Closed), or the system's words for any other failure ("No space left on device").
struct TWriteFailure {
  bool Closed = false;
  std::string Reason;
};
// Writes UTF-8 text as it stands; a console on Windows gets it as UTF-16. False,
// with `failure` filled in when given, when the stream did not take all of it.
bool WriteText(StdStream stream, std::string_view utf8, TWriteFailure* failure = nullptr);

// From now on Ctrl-C (SIGINT; on Windows also Ctrl-Break) no longer ends the
// process; it sets the flag that InterruptRequested reports. On POSIX systems so do
// SIGTERM and SIGHUP, and a write beyond the file-size limit (SIGXFSZ) or into a
// pipe nobody reads any more (SIGPIPE) fails instead of ending the process: the
// operation in progress can clean up. On POSIX systems the three signals are
// blocked, in the calling thread and every thread started after it, and taken when
// InterruptRequested is polled: call this before any other thread starts.
void InstallInterruptHandler();
bool InterruptRequested();
// The number of the signal that asked to stop, once InterruptRequested has seen it
// (SIGINT 2, SIGTERM 15, SIGHUP 1; Ctrl-C and Ctrl-Break on Windows count as SIGINT);
// 0 before. Asks nothing of the system.
int InterruptSignal();

}  // namespace quillop
