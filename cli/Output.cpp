#include "cli/Output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "cli/Cli.h"
#include "engine/AudioProbe.h"
#include "engine/MP3Wrapper.h"
#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Console.h"

namespace quillop::cli {

namespace {

#ifdef _WIN32
constexpr bool OnWindows = true;
#else
constexpr bool OnWindows = false;
#endif

size_t StatusLineWidth = 0;       // characters of the progress line now on the terminal
bool Quiet = false;               // -q
bool Warnings = true;             // no --no-warnings
std::string* Captured = nullptr;  // where results go instead of standard output, if set
bool OutFailed = false;           // standard output refused a write; the first failure follows
TWriteFailure OutFailure;
std::string LastWhat;

// The cursor is left at the start of the progress line, never behind it. Should
// the terminal narrow, one that rewraps its lines (tmux, VTE, kitty, Windows
// Terminal) spreads the line over several rows and keeps the cursor at its start;
// one that does not (xterm, the Linux console) cuts it and keeps the cursor where
// it was. Either way the next draw starts where the line starts, and erasing from
// the end of the new text to the end of the screen takes what is left of the old
// one: below the progress line there is nothing, it being the last thing written.
// The leading CR also goes back over an echoed ^C. A console without escapes
// (before Windows 10) gets spaces over the old line instead.
void DrawStatusLine(const std::string& line) {
  if (TerminalUnderstandsEscapes(StdStream::Err)) {
    WriteText(StdStream::Err, "\r" + line + "\x1b[J\r");
  } else {
    std::string text = "\r" + line;
    if (line.size() < StatusLineWidth) text.append(StatusLineWidth - line.size(), ' ');
    WriteText(StdStream::Err, text + "\r");
  }
  StatusLineWidth = line.size();
}

void ClearStatusLine() {
  if (StatusLineWidth != 0) DrawStatusLine({});
}

}  // namespace

void PrintOut(std::string_view utf8) {
  if (Quiet) return;
  if (Captured != nullptr) {
    Captured->append(utf8);
    return;
  }
  ClearStatusLine();
  if (!OutFailed) OutFailed = !WriteText(StdStream::Out, utf8, &OutFailure);
}

void SetQuiet(bool quiet) { Quiet = quiet; }

void SetWarnings(bool shown) { Warnings = shown; }

void CaptureOut(std::string* sink) { Captured = sink; }

void ResetOutput() {
  Quiet = false;
  Warnings = true;
  OutFailed = false;
  OutFailure = {};
  LastWhat.clear();
}

int FinishOutput(int status) {
  if (!OutFailed || OutFailure.Closed) return status;
  PrintMessage("cannot write standard output: " + OutFailure.Reason);
  return status == ExitOk ? ExitFailed : status;
}

void PrintError(std::string_view what, const String& file, std::string_view reason) {
  const std::string because = reason.empty() ? "" : ": " + std::string(reason);
  LastWhat = std::string(what) + because;
  PrintMessage(std::string(what) + (what.starts_with("cannot ") ? " " : ": ") + Display(file) +
               because);
}

const std::string& LastErrorWhat() { return LastWhat; }

static void PrintAbout(std::string_view level, const String& file, std::string_view text) {
  PrintMessage(std::string(level) + ": " + Display(file) + ": " + std::string(text));
}

void PrintWarning(const String& file, std::string_view text) {
  if (Warnings) PrintAbout("warning", file, text);
}

void PrintNote(const String& file, std::string_view text) {
  if (!Quiet) PrintAbout("note", file, text);
}

std::pair<String, std::string> PlayerWarning(const TJoinHazard& hazard, const TFileLayout& layout,
                                             const std::function<String(size_t part)>& name,
                                             const String& file) {
  return {IndexAlonePasses(hazard, layout) ? file : name(hazard.Part),
          PlayerHazardText(
              hazard, layout, [&](size_t part) { return Display(name(part)); }, Display(file))};
}

void PrintMessage(std::string_view text) {
  ClearStatusLine();
  // The terminal echoed ^C where the cursor was, at the start of a line: the
  // message goes over it. With a progress line up, clearing it did that already.
  const bool afterCtrlC =
      StatusLineWidth == 0 && InterruptSignal() != 0 && IsTerminal(StdStream::Err);
  WriteText(StdStream::Err, (afterCtrlC ? "\rquillop: " : "quillop: ") + std::string(text) + "\n");
}

void PrintUsageError(std::string_view message, std::string_view command) {
  ClearStatusLine();
  std::string help =
      command.empty() ? "quillop --help" : "quillop " + std::string(command) + " --help";
  WriteText(StdStream::Err,
            "quillop: " + std::string(message) + "\nTry '" + help + "' for more information.\n");
}

std::string Display(const String& text) {
  static constexpr char16_t Hex[] = u"0123456789ABCDEF";
  String safe;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (SurrogatePairAt(text, i)) {
      safe += text.substr(i++, 2);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (!OnWindows && c >= 0xDC80 && c <= 0xDCFF)) {
      // On POSIX a lone U+DC80..U+DCFF is a byte of a name that is no UTF-8.
      const unsigned byte = c & 0xFF;
      safe += u"\\x";
      safe += Hex[byte >> 4];
      safe += Hex[byte & 0xF];
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      safe += u"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) safe += Hex[(c >> shift) & 0xF];
    } else {
      safe += c;
    }
  }
  return ToUtf8(safe);
}

std::string JoinFailureText(uint32_t status, const TFailure& failure, const String& file,
                            bool created) {
  const String& named = failure.File.empty() ? file : failure.File;
  const std::string reason = failure.Reason.empty() ? "" : ": " + Display(failure.Reason);
  switch (failure.Step) {
    case TFailedStep::Open:
      return "cannot open " + Display(named) + reason;
    case TFailedStep::Read:
      return "cannot read " + Display(named) + reason;
    case TFailedStep::Write:
      return "cannot write " + Display(named) + reason;
    case TFailedStep::None:
    case TFailedStep::Destination:
    case TFailedStep::Replace:
      break;
  }
  if (status == StatusCannotRewrite)
    return (created ? "cannot create " : "cannot rewrite ") + Display(named) + reason;
  return StatusMessage(status) + ": " + Display(named) + reason;
}

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* Units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, Units[unit]);
  return text;
}

std::string Counted(uint64_t count, std::string_view one, std::string_view many) {
  return FormatCount(count) + " " + std::string(count == 1 ? one : many);
}

std::string ByteCount(uint64_t bytes) { return Counted(bytes, "byte", "bytes"); }

namespace {

// text right-aligned in `width` characters.
std::string PadLeft(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// The first `width` bytes of UTF-8 text, cut between whole characters.
std::string CutUtf8(std::string_view text, size_t width) {
  if (text.size() <= width) return std::string(text);
  while (width > 0 && (static_cast<unsigned char>(text[width]) & 0xC0) == 0x80) --width;
  return std::string(text.substr(0, width));
}

}  // namespace

std::string FormatProgressLine(std::string_view label, std::string_view item, uint64_t done,
                               uint64_t total, double seconds, int columns) {
  done = std::min(done, total);
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));

  std::string rate = "--", left = "--:--";
  if (seconds >= 0.2 && done > 0) {
    const double perSecond = static_cast<double>(done) / seconds;
    rate = FormatBytes(static_cast<uint64_t>(perSecond));
    left = FormatDuration(static_cast<double>(total - done) / perSecond);
  }
  // Every field has a width of its own for the whole phase, so that the line, and
  // with it the bar, keeps its length as the numbers change.
  std::string head(label);
  if (head.size() < 9) head.resize(9, ' ');
  head += percent;
  const size_t doneWidth = total < 1024 ? FormatBytes(total).size() : 10;  // "1023.9 KiB"
  const std::string bytes =
      " " + PadLeft(FormatBytes(done), doneWidth) + " / " + FormatBytes(total);
  const std::string speed = "  " + PadLeft(rate, 10) + "/s";
  // All bytes through, the rest is the result's flush and rename: no time to tell.
  const std::string finishing = total > 0 && done == total ? "finishing" : "";
  const std::string timeLeft = "  " + PadLeft(finishing.empty() ? left + " left" : finishing, 13);
  const std::string shownItem = item.empty() ? "" : "  " + CutUtf8(item, 22);
  const size_t itemRoom = item.empty() ? 0 : 24;

  // Two columns stay free, so that a ^C the terminal echoes does not wrap onto a
  // row of its own.
  const size_t width = static_cast<size_t>(std::max(columns - 2, 0));
  const std::string withoutBar = bytes + speed + timeLeft;
  const int room =
      std::min<int>(30, static_cast<int>(width) -
                            static_cast<int>(head.size() + withoutBar.size() + itemRoom) - 3);
  if (room >= 5) {
    const int filled = static_cast<int>(fraction * room);
    return head + " [" + std::string(filled, '#') + std::string(room - filled, '-') + "]" +
           withoutBar + shownItem;
  }
  const std::string bare =
      std::string(percent).substr(std::string_view(percent).find_first_not_of(' '));
  const std::string shortLeft = finishing.empty() ? PadLeft(left, 8) : finishing;
  for (const std::string& line :
       {head + withoutBar + shownItem, head + bytes + timeLeft + shownItem,
        head + timeLeft + shownItem, head + withoutBar, head + bytes + timeLeft, head + timeLeft,
        bare + " " + shortLeft + (finishing.empty() ? " left" : ""), bare + " " + shortLeft})
    if (line.size() <= width) return line;
  return bare.substr(0, width);
}

TProgressBar::TProgressBar() : FEnabled(!Quiet && IsTerminal(StdStream::Err)) {}

TProgressBar::~TProgressBar() {
  if (FEnabled) ClearStatusLine();
}

void TProgressBar::SetItem(std::string item) {
  FItem = std::move(item);
  FLabel.clear();
}

void TProgressBar::Update(std::string_view label, uint64_t done, uint64_t total) {
  if (!FEnabled) return;
  const Clock::time_point now = Clock::now();
  if (label != FLabel) {
    FLabel = label;
    FPhaseStart = now;
  } else if (done < total && now - FLastDraw < std::chrono::milliseconds(100)) {
    return;
  }
  FLastDraw = now;
  const double seconds = std::chrono::duration<double>(now - FPhaseStart).count();
  // The width is asked each time: the terminal may have been resized since.
  DrawStatusLine(
      FormatProgressLine(label, FItem, done, total, seconds, TerminalColumns(StdStream::Err)));
}

}  // namespace quillop::cli
