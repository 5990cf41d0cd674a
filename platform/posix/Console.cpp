// Console facilities over POSIX calls: arguments are UTF-8 already.
#include "platform/Console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/Errors.h"

namespace quillop {

namespace {

std::atomic<bool> Interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void OnInterrupt(int) { Interrupted.store(true); }

int Descriptor(StdStream stream) {
  return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

std::vector<String> CommandLineArguments(int argc, char** argv) {
  std::vector<String> args;
  for (int i = 1; i < argc; ++i) args.push_back(FromNativePath(argv[i]));
  return args;
}

bool IsTerminal(StdStream stream) { return ::isatty(Descriptor(stream)) == 1; }

int TerminalColumns(StdStream stream) {
  struct winsize size {};
  if (::ioctl(Descriptor(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool TerminalUnderstandsEscapes(StdStream stream) {
  const char* term = std::getenv("TERM");
  return IsTerminal(stream) && (term == nullptr || std::string_view(term) != "dumb");
}

bool WriteText(StdStream stream, std::string_view utf8, TWriteFailure* failure) {
  const int fd = Descriptor(stream);
  while (!utf8.empty()) {
    const ssize_t written = ::write(fd, utf8.data(), utf8.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (failure != nullptr) *failure = {errno == EPIPE, ErrorText(errno)};
      return false;
    }
    utf8.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A request to stop (kill, timeout, a closed terminal) ends the work like Ctrl-C,
  // so that no temporary file is left behind.
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
  // A write past the file-size limit (ulimit -f) would end the process by default and
  // leave its temporary file behind; ignored, the write fails with EFBIG and the join
  // cleans up like after any other failed write.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  // The same for a reader that went away (quillop list f | head -1): the write
  // fails with EPIPE and the tool decides what follows.
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool InterruptRequested() { return Interrupted.load(); }

}  // namespace quillop
