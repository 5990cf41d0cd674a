// What the tool says: results on standard output, one-line errors and the
// progress line on standard error. The progress line is drawn only on a
// terminal and is cleared before anything else is written. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/AudioProbe.h"
#include "engine/CheckText.h"
#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Strings.h"

namespace quillop::cli {

// A result line (or lines) on standard output. Once standard output has failed,
// or under -q, nothing is sent to it.
void PrintOut(std::string_view utf8);
// While `sink` is set, results go into it instead (unless -q); nullptr ends that.
void CaptureOut(std::string* sink);
// -q: from now on no results, no progress and no notes; warnings and errors still
// go to standard error. Each command starts loud.
void SetQuiet(bool quiet);
// --no-warnings: from now on no warnings either. Each command starts with them.
void SetWarnings(bool shown);
// Forgets an earlier failure of standard output: each command starts afresh.
void ResetOutput();
// The exit status of a command that ended with `status`, given what became of its
// results: when standard output could not take them, says why and gives 1 (a
// failure status stays). A reader that went away (quillop list f | head -1) is
// no error worth a word: the status stays.
int FinishOutput(int status);
// "quillop: <what>: <file>" on standard error, then ": <reason>" when there is
// one (the system's words, "Permission denied"). A <what> that says what could not
// be done takes the file as its object: "cannot open <file>: <reason>".
void PrintError(std::string_view what, const String& file, std::string_view reason = {});
// The <what> of the latest PrintError and its reason, for results that repeat it
// (check --json).
const std::string& LastErrorWhat();
// "quillop: <text>" on standard error, for lines that name their file elsewhere.
// After Ctrl-C on a terminal the line starts at the left edge, not after the ^C
// the terminal echoed.
void PrintMessage(std::string_view text);
// "quillop: warning: <file>: <text>" on standard error, unless --no-warnings was
// given: every warning of the tool goes through here.
void PrintWarning(const String& file, std::string_view text);
// "quillop: note: <file>: <text>", unless -q was given: for what is worth knowing but
// breaks nothing.
void PrintNote(const String& file, std::string_view text);
// The warning that a player finds no audio in `file` (a join's result, or a wrapped file
// listed): the file it names, the one whose tag causes it or `file` itself where its index
// alone does, and the text after that name. `name` gives a part's file.
std::pair<String, std::string> PlayerWarning(const TJoinHazard& hazard, const TFileLayout& layout,
                                             const std::function<String(size_t part)>& name,
                                             const String& file);
// A usage error: the message, then where to find help.
void PrintUsageError(std::string_view message, std::string_view command);

// Text made safe to show: control characters (C0, DEL, C1) appear as \xNN, so a
// hostile name cannot drive the terminal; so do, on POSIX, the bytes of a name that
// is no UTF-8 ("w\xE9.mp3"). Any other lone surrogate appears as \uXXXX.
std::string Display(const String& text);
// The line (without "quillop: ") that tells why a join failed: the step and the
// system's reason when the engine knows them ("cannot write out.mp3: No space
// left on device"), else the status's words and the file. A destination that did
// not exist before the join (`created`) could not be created, not rewritten.
std::string JoinFailureText(uint32_t status, const TFailure& failure, const String& file,
                            bool created = false);

// "512 B", "12.3 KiB", "4.0 MiB", "1.2 GiB".
std::string FormatBytes(uint64_t bytes);
// "1 entry", "3 entries": the count, grouped, and the word that goes with it.
std::string Counted(uint64_t count, std::string_view one, std::string_view many);
// "1 byte", "99,052 bytes": every byte count in the tool's sentences is written so.
std::string ByteCount(uint64_t bytes);
// One progress line: label, percentage, bar, bytes done and total, rate and time
// left ("finishing" once all bytes are done), and the item the phase works on
// when there is one ("2 of 5: b.mp3", cut to 22 bytes), in at most `columns` - 2
// characters. Every field keeps its width through a phase, so the line does not
// jump as the numbers change. A narrow terminal loses the bar first, then the
// rate, then the bytes, then the item, then the label; the percentage and the
// time left stay. `seconds` is the time since the phase began.
std::string FormatProgressLine(std::string_view label, std::string_view item, uint64_t done,
                               uint64_t total, double seconds, int columns);

class TProgressBar {
 public:
  // Draws nothing under -q or when standard error is no terminal.
  TProgressBar();
  ~TProgressBar();
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  // Redraws at most ten times a second, and always when done reaches total. A new
  // label starts a new phase: its rate is measured from then on.
  void Update(std::string_view label, uint64_t done, uint64_t total);
  // What the following updates work on, shown after the figures; it starts a new
  // phase, timed from its own start.
  void SetItem(std::string item);
  // False when nothing will be drawn: then nobody need report progress to it.
  bool Enabled() const { return FEnabled; }

 private:
  using Clock = std::chrono::steady_clock;
  bool FEnabled;
  std::string FLabel;
  std::string FItem;
  Clock::time_point FPhaseStart;
  Clock::time_point FLastDraw;
};

}  // namespace quillop::cli
