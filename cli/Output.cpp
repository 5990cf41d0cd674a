#include "cli/Output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "cli/Cli.h"
#include "engine/MP3Wrapper.h"
#include "engine/Types.h"
#include "format/Wrap.h"
#include "platform/Console.h"

namespace quillop::cli {

namespace {

size_t StatusLineWidth = 0;  // characters of the progress line now on the terminal
bool OutFailed = false;      // standard output refused a write; the first failure follows
TWriteFailure OutFailure;

void ClearStatusLine() {
  if (StatusLineWidth == 0) return;
  WriteText(StdStream::Err, "\r" + std::string(StatusLineWidth, ' ') + "\r");
  StatusLineWidth = 0;
}

void ShowStatusLine(const std::string& line) {
  std::string text = "\r" + line;
  if (line.size() < StatusLineWidth) text.append(StatusLineWidth - line.size(), ' ');
  WriteText(StdStream::Err, text);
  StatusLineWidth = line.size();
}

std::string FormatDuration(double seconds) {
  const auto total = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", total / 3600,
                  static_cast<unsigned>(total / 60 % 60), static_cast<unsigned>(total % 60));
  else
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(total / 60),
                  static_cast<unsigned>(total % 60));
  return text;
}

}  // namespace

void PrintOut(std::string_view utf8) {
  ClearStatusLine();
  if (!OutFailed) OutFailed = !WriteText(StdStream::Out, utf8, &OutFailure);
}

void ResetOutput() {
  OutFailed = false;
  OutFailure = {};
}

int FinishOutput(int status) {
  if (!OutFailed || OutFailure.Closed) return status;
  PrintMessage("cannot write standard output: " + OutFailure.Reason);
  return status == ExitOk ? ExitFailed : status;
}

void PrintError(std::string_view what, const String& file) {
  PrintMessage(std::string(what) + ": " + Display(file));
}

void PrintMessage(std::string_view text) {
  ClearStatusLine();
  WriteText(StdStream::Err, "quillop: " + std::string(text) + "\n");
}

void PrintUsageError(std::string_view message, std::string_view command) {
  ClearStatusLine();
  std::string help =
      command.empty() ? "quillop --help" : "quillop " + std::string(command) + " --help";
  WriteText(StdStream::Err,
            "quillop: " + std::string(message) + "\nTry '" + help + "' for more information.\n");
}

std::string Display(const String& text) {
  String safe;
  for (const char16_t c : text) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      static constexpr char16_t Hex[] = u"0123456789ABCDEF";
      safe += u"\\x";
      safe += Hex[c >> 4];
      safe += Hex[c & 0xF];
    } else {
      safe += c;
    }
  }
  return ToUtf8(safe);
}

std::string StatusMessage(uint32_t status) {
  std::string text = ToUtf8(TMP3Wrapper::GetErrorString(status));
  if (text.empty()) {
    // Statuses whose message the window leaves blank still need words here.
    switch (status) {
      case StatusNotWrapped:
        return "not a wrapped file";
      case StatusTooManyFiles:
        return "too many files: a wrapped file holds at most " + std::to_string(MaxWrappedFiles);
      default: {
        char code[32];
        std::snprintf(code, sizeof code, "error 0x%08" PRIX32, status);
        return code;
      }
    }
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string JoinFailureText(uint32_t status, const TFailure& failure, const String& file) {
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
  std::string what = StatusMessage(status);
  // Mid-line after "quillop: ", the status's words start in lower case, as the tool's own do.
  if (!reason.empty() && what.size() > 1 && what[0] >= 'A' && what[0] <= 'Z' && what[1] >= 'a')
    what[0] = static_cast<char>(what[0] - 'A' + 'a');
  return what + ": " + Display(named) + reason;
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

std::string FormatProgressLine(std::string_view label, uint64_t done, uint64_t total,
                               double seconds, int columns) {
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
  char head[16];
  std::snprintf(head, sizeof head, "%-9.9s", std::string(label).c_str());
  const std::string tail =
      " " + FormatBytes(done) + " / " + FormatBytes(total) + "  " + rate + "/s  " + left + " left";

  // The bar takes what is left of the line, up to 30 characters; a narrow terminal gets none.
  const int text = static_cast<int>(std::string_view(head).size() + 4 + tail.size());
  const int room = std::min(30, columns - 1 - text - 3);
  std::string line = std::string(head) + percent;
  if (room >= 5) {
    const int filled = static_cast<int>(fraction * room);
    line += " [" + std::string(filled, '#') + std::string(room - filled, '-') + "]";
  }
  line += tail;
  if (static_cast<int>(line.size()) > columns - 1) line.resize(std::max(columns - 1, 0));
  return line;
}

TProgressBar::TProgressBar(bool enabled) : FEnabled(enabled && IsTerminal(StdStream::Err)) {}

TProgressBar::~TProgressBar() {
  if (FEnabled) ClearStatusLine();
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
  ShowStatusLine(FormatProgressLine(label, done, total, seconds, TerminalColumns(StdStream::Err)));
}

}  // namespace quillop::cli
