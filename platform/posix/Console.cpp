// Console facilities over POSIX calls: arguments are UTF-8 already.
#include "platform/Console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Errors.h"

namespace quillop {

namespace {

std::atomic<int> Interrupted{0};  // the signal taken, 0 before one
std::atomic<bool> Installed{false};
std::atomic<int64_t> NextAskMs{0};  // on the coarse monotonic clock

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, number);
  return set;
}

int64_t CoarseMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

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
  // A request to stop (kill, timeout, a closed terminal) ends the work like Ctrl-C,
  // so that no temporary file is left behind. No handler catches it: it is blocked
  // here and in every thread started later, and stays pending until a poll takes
  // it. A handler's return reloads the thread's segment registers, and a 32-bit
  // program under qemu-user then finds the thread-local storage of the last thread
  // started in place of its own (lost events, crashes).
  const sigset_t signals = InterruptSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Installed.store(true);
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

bool InterruptRequested() {
  if (Interrupted.load(std::memory_order_relaxed) != 0) return true;
  if (!Installed.load(std::memory_order_relaxed)) return false;
  // Taking a pending signal costs a system call, and a check polls every 8 KiB: the
  // kernel is asked at most every 10 ms (the coarse clock is read without a call).
  const int64_t now = CoarseMilliseconds();
  if (now < NextAskMs.load(std::memory_order_relaxed)) return false;
  NextAskMs.store(now + 10, std::memory_order_relaxed);
  const sigset_t signals = InterruptSignals();
  const timespec none{};
  if (const int number = ::sigtimedwait(&signals, nullptr, &none); number > 0) {
    int first = 0;
    Interrupted.compare_exchange_strong(first, number);  // the first signal counts
  }
  return Interrupted.load() != 0;
}

int InterruptSignal() { return Interrupted.load(); }

}  // namespace quillop
