// What the tool says: results on standard output, one-line errors and the
// progress line on standard error. The progress line is drawn only on a
// terminal and is cleared before anything else is written. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Strings.h"

namespace quillop::cli {

// A result line (or lines) on standard output.
void PrintOut(std::string_view utf8);
// "quillop: <what>: <file>" on standard error.
void PrintError(std::string_view what, const String& file);
// A usage error: the message, then where to find help.
void PrintUsageError(std::string_view message, std::string_view command);

// Text made safe to show: control characters (C0, DEL, C1) appear as \xNN, so a
// hostile name cannot drive the terminal.
std::string Display(const String& text);
// The words for an engine status, without a closing full stop.
std::string StatusMessage(uint32_t status);

// "512 B", "12.3 KiB", "4.0 MiB", "1.2 GiB".
std::string FormatBytes(uint64_t bytes);
// One progress line: label, percentage, bar, bytes done and total, rate and time
// left, fitted into `columns` characters. `seconds` is the time since the phase began.
std::string FormatProgressLine(std::string_view label, uint64_t done, uint64_t total,
                               double seconds, int columns);

class TProgressBar {
 public:
  // A disabled bar draws nothing: -q was given or standard error is no terminal.
  explicit TProgressBar(bool enabled);
  ~TProgressBar();
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  // Redraws at most ten times a second, and always when done reaches total. A new
  // label starts a new phase: its rate is measured from then on.
  void Update(std::string_view label, uint64_t done, uint64_t total);

 private:
  using Clock = std::chrono::steady_clock;
  bool FEnabled;
  std::string FLabel;
  Clock::time_point FPhaseStart;
  Clock::time_point FLastDraw;
};

}  // namespace quillop::cli
