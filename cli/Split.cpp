// split: the entries of a wrapped file written into a folder, each through a
// temporary file that is renamed into place, so no partial file is ever seen.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Commands.h"
#include "cli/Names.h"
#include "engine/MP3Splitter.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/SafeFiles.h"
#include "platform/Stream.h"

namespace quillop::cli {

namespace {

std::string EntryLabel(int position) { return "entry " + std::to_string(position); }

// "cannot write dir/a.mp3: No space left on device", or without the reason when
// none is known.
void SayCannotWrite(const String& target, const std::string& reason) {
  PrintMessage("cannot write " + Display(target) + (reason.empty() ? "" : ": " + reason));
}

// What became of one piece, said as it happens: its name on standard output once it
// is written, else why not.
void SayPieceResult(const String& file, const String& folder, const TSplitPiece& piece,
                    const TPieceResult& result) {
  const auto reason = [&] { return result.Reason.empty() ? "" : ": " + result.Reason; };
  switch (result.Step) {
    case TPieceStep::None:
      if (result.Outcome == TPieceOutcome::Written) PrintOut(Display(piece.Target) + "\n");
      break;
    case TPieceStep::Exists:
      PrintError("file exists (--force overwrites it)", piece.Target);
      break;
    case TPieceStep::IsSource:
      PrintError("is the file being split, not replaced", piece.Target);
      break;
    case TPieceStep::CreateTemp:
      PrintMessage("cannot create a file in folder " + Display(folder) + reason());
      break;
    case TPieceStep::Read:
      PrintMessage("cannot read " + EntryLabel(piece.Position) + " of " + Display(file) + reason());
      break;
    case TPieceStep::Write:
      SayCannotWrite(piece.Target, result.Reason);
      break;
  }
}

// split --no-check of a file that the check refuses: what is wrong with it, then each
// piece written all the same, none of them verified.
void SayUnverified(const String& file, const TMP3WrapInfo& info, const TWholeCheck& whole,
                   const std::vector<String>& written) {
  if (written.empty()) return;
  std::string what;
  switch (whole.Verdict) {
    case TWholeVerdict::BadCrc:
      what = "stored CRC " + CrcText(info.StoredCrc()) + " failed";
      break;
    case TWholeVerdict::Unreadable:
      what = "cannot read it to check its CRC" +
             (whole.Reason.empty() ? "" : " (" + whole.Reason + ")");
      break;
    default:
      what = CheckFaultText(info);
      break;
  }
  PrintWarning(file, what + ": " + Counted(written.size(), "piece", "pieces") +
                         " written without a verified CRC");
  for (const String& target : written) PrintWarning(target, "written without a verified CRC");
}

// A position as the user types it: 1, 2, ... in decimal; 0 when it is none.
int ParsePosition(const String& text) {
  if (text.empty() || text.size() > 9) return 0;
  int value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
  }
  return value;
}

}  // namespace

int RunSplit(const TParsedArgs& args) {
  const String& file = args.Operands[0];
  const String folder = args.Value("dir") != nullptr ? *args.Value("dir") : String(u".");
  const bool force = args.Has("force");

  std::vector<int> positions;
  for (size_t i = 1; i < args.Operands.size(); ++i) {
    positions.push_back(ParsePosition(args.Operands[i]));
    if (positions.back() == 0) {
      PrintUsageError("not an entry position (1 is the first): '" + Display(args.Operands[i]) + "'",
                      "split");
      return ExitUsage;
    }
  }

  TMP3WrapInfo info;
  if (!ReadIndex(file, info)) return ExitFailed;
  // None given: all of them.
  std::vector<bool> wanted(info.FilesCount(), positions.empty());
  for (const int position : positions) {
    if (position > info.FilesCount()) {
      PrintUsageError("no entry " + std::to_string(position) + " in " + Display(file) +
                          ", which holds " + std::to_string(info.FilesCount()),
                      "split");
      return ExitUsage;
    }
    wanted[position - 1] = true;
  }

  TProgressBar bar;
  bool failed = false;
  const bool check = !args.Has("no-check");
  TWholeCheck whole;
  if (check) {
    switch (VerifyWhole(file, info, bar)) {
      case TCrcVerdict::Intact:
      case TCrcVerdict::NoCrc:
        break;
      case TCrcVerdict::Cancelled:
        return ExitCancelled();
      case TCrcVerdict::Damaged:
        PrintMessage("'quillop split --no-check " + Display(file) +
                     "' writes the entries that lie wholly in it all the same");
        return ExitFailed;
      case TCrcVerdict::Unreadable:
        return ExitFailed;
    }
  } else {
    // Not a reason to refuse, but the pieces written are told of at the end when the
    // check would have refused them.
    whole = CheckWhole(file, info, DrawnOn(bar, "checking"));
    if (whole.Verdict == TWholeVerdict::Cancelled) {
      PrintError("cancelled", file);
      return ExitCancelled();
    }
  }

  const PathKind folderKind = GetPathKind(folder);
  std::string why;
  if (folderKind == PathKind::Missing ? !ForceDirectories(folder, &why)
                                      : folderKind != PathKind::Folder) {
    PrintError(folderKind == PathKind::Missing ? "cannot create folder" : "not a folder", folder,
               why);
    return ExitFailed;
  }
  std::unique_ptr<TFileStream> input;
  try {
    input = std::make_unique<TFileStream>(file, TFileStream::Mode::OpenRead);
  } catch (const EStreamError& error) {
    PrintError("cannot open", file, error.Reason());
    return ExitFailed;
  }

  // Every name is settled before anything is written, so what is said of them comes
  // first.
  std::vector<TSplitPiece> pieces;
  for (TSplitPiece& piece : PlanSplit(info, folder, input->Size())) {
    const int i = piece.Position - 1;
    if (!wanted[i]) continue;
    if (piece.Outside) {
      PrintError(EntryLabel(piece.Position) + ": lies outside the file, not written",
                 piece.Entry.FileName);
      failed = true;
      continue;
    }
    // -q: not even a renamed entry is told of.
    if (piece.Renamed && !args.Has("quiet"))
      PrintError(EntryLabel(piece.Position) + ": name not usable here, written as " +
                     Display(piece.Target),
                 piece.Entry.FileName);
    pieces.push_back(std::move(piece));
  }

  size_t reported = 0;
  std::vector<String> written;
  const TPieceOutcome outcome =
      WritePieces(*input, file, folder, pieces, force, DrawnOn(bar, "writing"),
                  [&](const TSplitPiece& piece, const TPieceResult& result) {
                    ++reported;
                    SayPieceResult(file, folder, piece, result);
                    if (result.Outcome == TPieceOutcome::Written) written.push_back(piece.Target);
                  });
  if (!check && !whole.Sound()) SayUnverified(file, info, whole, written);
  switch (outcome) {
    case TPieceOutcome::Written:
      break;
    case TPieceOutcome::Failed:
      failed = true;
      break;
    case TPieceOutcome::Stopped: {
      // The piece that stopped the split is not written either.
      const size_t left = pieces.size() - reported + 1;
      PrintError("split stopped, " + Counted(left, "entry", "entries") + " not written", file);
      return ExitFailed;
    }
    case TPieceOutcome::Cancelled:
      PrintError("cancelled", file);
      return ExitCancelled();
  }
  return failed ? ExitFailed : ExitOk;
}

}  // namespace quillop::cli
