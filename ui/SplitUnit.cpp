/*
 * Shows a wrapped file's entries and its check, and splits it into a folder on a worker. The
 * constructor reads the index through FInfo, fills one list row per entry, and starts the
 * splitter's look at the file. The worker's events wait in a TEventQueue tied to this thread, and
 * a posted WM_SPLITEVENTS lets DeliverEvents hand them to the handlers here. Checked stores FCheck
 * and enables the inputs, after which SplitButtonClick may start a split. PieceDone counts the
 * pieces and gathers failures for SplitDone's closing message, and FormClose and FormDestroy stop
 * the worker before the window goes.
 */
#include "ui/SplitUnit.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "engine/AudioProbe.h"
#include "engine/CheckText.h"
#include "engine/EntryNames.h"
#include "engine/Types.h"
#include "platform/FileSystem.h"

namespace quillop::ui {

using enum TControlKind;

const TFormLayout SplitFormLayout = {
    .ClassName = L"TSplitForm",
    .Caption = L"Quillop",
    .ClientWidth = 576,
    .ClientHeight = 388,
    .BorderStyle = TBorderStyle::Single,
    .Position = TPosition::DesktopCenter,
    .FontName = L"Tahoma",
    .FontHeight = -11,
};

// clang-format off
const std::array<TControlLayout, 10> SplitFormControls = {{
//  Name             Kind          Left  Top  Width Height Caption                     Tab
  {"FileLabel",      StaticText,   16,   16,  120,  17,    L"Wrapped file:",           0},
  {"CheckText",      StaticText,   16,   264, 544,  17,    L"",                        1},
  {"FolderLabel",    StaticText,   16,   292, 200,  17,    L"Split into the folder:",  2},
  {"FileEdit",       ReadOnlyEdit, 16,   36,  544,  21,    L"",                        3},
  {"EntryList",      ListView,     16,   66,  544,  190,   L"",                        4},
  {"FolderEdit",     Edit,         16,   312, 449,  21,    L"",                        5},
  {"BrowseButton",   Button,       471,  310, 75,   25,    L"Browse...",               6},
  {"SplitButton",    Button,       16,   348, 75,   25,    L"Split",                   7},
  {"CloseButton",    Button,       485,  348, 75,   25,    L"Close",                   8},
  {"ProgressBar1",   ProgressBar,  97,   348, 380,  25,    L"",                        9},
}};
// clang-format on

namespace {

// The list's columns: heading and width at 96 DPI.
struct TColumn {
  const wchar_t* Heading;
  int Width;
  // Right-aligns the column; the number and length columns use it.
  bool Right;
};
// The order gives the subitem indexes that SetCell is called with: 0 the number, 1 the name, 2 the
// length, 3 the title.
constexpr TColumn Columns[] = {
    {L"#", 36, true}, {L"Name", 260, false}, {L"Length", 64, true}, {L"Title", 160, false}};

// Sets the text of one cell in a row that already exists; `wide` outlives the call because
// SendMessageW returns only after the list has handled it.
void SetCell(HWND list, int row, int column, const String& text) {
  std::wstring wide = ToWide(text);
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = wide.data();
  SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

}  // namespace

// The name is what follows the folder part, without its extension; if that leaves nothing, the
// folder is called "pieces" instead.
String DefaultSplitFolder(const String& file) {
  const String folder = ExtractFilePath(file);
  const String name = WithoutExtension(file.substr(folder.size()));
  return folder + (name.empty() ? String(u"pieces") : name);
}

// Skips argv[0], the program itself; if CommandLineToArgvW fails, argv holds nullptr and the
// result is empty. TUniqueHandle frees the array with LocalFree.
std::vector<String> CommandLineArguments() {
  int count = 0;
  struct TArgvTraits {
    using Type = LPWSTR*;
    static Type Invalid() { return nullptr; }
    static void Close(Type argv) { LocalFree(argv); }
  };
  const TUniqueHandle<TArgvTraits> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<String> args;
  for (int i = 1; argv && i < count; ++i) args.push_back(FromWide(argv.Get()[i]));
  return args;
}

TSplitForm::TSplitForm(const String& file)
    : TForm(SplitFormLayout, SplitFormControls), FFile(ExpandFileName(file)) {
  OnClick("BrowseButton", [this] { BrowseButtonClick(); });
  OnClick("SplitButton", [this] { SplitButtonClick(); });
  OnClick("CloseButton", [this] { Close(); });
  // Without a window nothing else is set up: FEvents and FSplitter stay null, as FormDestroy and
  // DeliverEvents check, and FCheck stays empty, so Idle stays false and Split does nothing.
  if (!Handle()) return;
  SetText("FileEdit", FFile);
  SetText("FolderEdit", DefaultSplitFolder(FFile));

  HWND list = Control("EntryList");
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT);
  for (int i = 0; i < static_cast<int>(std::size(Columns)); ++i) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    column.fmt = Columns[i].Right ? LVCFMT_RIGHT : LVCFMT_LEFT;
    // Widths are given at 96 DPI and scaled to the window's DPI here.
    column.cx = ScaleForDpi(Columns[i].Width, Dpi());
    column.pszText = const_cast<wchar_t*>(Columns[i].Heading);
    column.iSubItem = i;
    SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i),
                 reinterpret_cast<LPARAM>(&column));
  }

  // The queue belongs to this user-interface thread; events the worker adds are handed out by
  // DeliverEvents.
  FEvents = TEventQueue::ForCurrentThread();
  HWND window = Handle();
  // Runs on the worker's thread, only when an event lands in an empty queue.
  FEvents->SetWakeup([window] { PostMessageW(window, WM_SPLITEVENTS, 0, 0); });
  FSplitter = std::make_unique<TMP3Splitter>();
  FSplitter->SetEvents({
      .EntryRead = [this](int i, const TEntryContents& c) { EntryRead(i, c); },
      .Checked = [this](const TWholeCheck& check) { Checked(check); },
      .Progress = [this](uint64_t done, uint64_t total) { Progress(done, total); },
      .PieceDone = [this](const TSplitPiece& p, const TPieceResult& r) { PieceDone(p, r); },
      .SplitDone = [this](TPieceOutcome o, const std::string& reason) { SplitDone(o, reason); },
  });

  // The inputs stay off until Checked reports a verdict that allows a split.
  SetInputsEnabled(false);
  FInfo.SetFileName(FFile);
  FInfo.GetWrapInfo();
  // With no index, no worker is started: FCheck is set to Unreadable right away, so Idle becomes
  // true and the inputs stay off.
  if (FInfo.CompletedStatus() != StatusOk) {
    // Nothing to look at or split: said as check says it.
    SetText("CheckText", FromUtf8(StatusMessage(FInfo.CompletedStatus())));
    FCheck = TWholeCheck{TWholeVerdict::Unreadable, {}};
    return;
  }
  // Rows are numbered from 1; EntryRead later fills the length and title of the row with the same
  // index.
  for (int i = 0; i < FInfo.FilesCount(); ++i) {
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = i;
    std::wstring number = std::to_wstring(i + 1);
    item.pszText = number.data();
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    SetCell(list, i, 1, FInfo.Files(i).FileName);
  }
  SetText("CheckText", u"Checking...");
  FSplitter->Inspect(FFile, FInfo);
}

// The handle is destroyed while the members that FormDestroy touches still exist.
TSplitForm::~TSplitForm() { DestroyHandle(); }

void TSplitForm::FormClose() {
  // A running look or split stops now; a split leaves only the pieces it finished.
  FClosing = true;
  // FClosing is set first, so DeliverEvents stops handing out events even before the worker has
  // stopped.
  if (FSplitter) FSplitter->Terminate();
}

void TSplitForm::FormDestroy() {
  // Waits for the worker's end; its undelivered events are dropped.
  FSplitter.reset();
  // Cleared only after the worker has ended, so no wake-up is posted to a window that is gone.
  if (FEvents) FEvents->SetWakeup(nullptr);
}

bool TSplitForm::WndProc(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  if (message == WM_SPLITEVENTS) {
    DeliverEvents();
    result = 0;
    return true;
  }
  // Enter, as the dialog manager reports it, splits as the Split button does; Esc closes
  // the window, cancelling what runs.
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    // Enter splits only while the Split button is enabled, that is, after a usable check and with
    // no split running.
    if (LOWORD(wParam) == IDCANCEL)
      Close();
    else if (IsWindowEnabled(Control("SplitButton")))
      SplitButtonClick();
    result = 0;
    return true;
  }
  return false;
}

void TSplitForm::DeliverEvents() {
  if (FClosing || !FEvents) return;
  // False means events remain. Because the wake-up fires only when the queue was empty, the rest
  // would wait for a new event without this repost.
  const bool drained = FEvents->ProcessUntil(std::chrono::steady_clock::now() + DeliveryBudget);
  if (!drained && !FClosing && Handle()) PostMessageW(Handle(), WM_SPLITEVENTS, 0, 0);
}

void TSplitForm::SetInputsEnabled(bool enabled) {
  for (std::string_view name : {"FolderEdit", "BrowseButton", "SplitButton"})
    SetEnabled(name, enabled);
}

void TSplitForm::EntryRead(int index, const TEntryContents& contents) {
  HWND list = Control("EntryList");
  SetCell(list, index, 2,
          contents.Audio.HasAudio ? FromUtf8(FormatDuration(contents.Audio.Seconds)) : u"-");
  SetCell(list, index, 3, contents.Tags.Title);
}

void TSplitForm::Checked(const TWholeCheck& check) {
  FCheck = check;
  SetText("CheckText", FromUtf8(CheckOutcomeText(check, FInfo)));
  // After the look, the bar is reset to 0 of 100 until a split reports progress.
  SetProgressMax(Control("ProgressBar1"), 100);
  SetProgressPosition(Control("ProgressBar1"), 0);
  // A damaged file still enables the inputs; SplitButtonClick then asks before splitting it.
  SetInputsEnabled(check.Verdict != TWholeVerdict::Unreadable &&
                   check.Verdict != TWholeVerdict::Cancelled);
}

void TSplitForm::Progress(uint64_t done, uint64_t total) {
  // In thousandths: the bar's range is 32-bit, a file's bytes need not be.
  SetProgressMax(Control("ProgressBar1"), 1000);
  // Thousandths of the bytes: 3 GiB done of 4 GiB gives 750, and a total of 0 shows a full bar.
  SetProgressPosition(Control("ProgressBar1"),
                      total == 0 ? 1000 : static_cast<uint32_t>(done * 1000 / total));
}

void TSplitForm::BrowseButtonClick() {
  String folder = Text("FolderEdit");
  if (BrowseForFolder(Handle(), u"Split into the folder", folder)) SetText("FolderEdit", folder);
}

void TSplitForm::SplitButtonClick() {
  // No FCheck means the look is still running.
  if (!FCheck || FSplitting) return;
  const String folder = ExpandFileName(Text("FolderEdit"));
  if (folder.empty()) {
    ShowMessageBox(Handle(), u"Choose a folder for the pieces.", u"Split", MB_ICONWARNING);
    return;
  }
  if (!FCheck->Sound()) {
    // Refused, with what is wrong; the entries that lie wholly in the file can still be
    // had, unverified, as the tool's split --no-check writes them.
    const String question =
        u"The file is damaged: " + FromUtf8(CheckOutcomeText(*FCheck, FInfo)) +
        u".\r\n\r\nSplit it all the same? The entries that lie wholly in it are written, "
        u"but none of them is verified.";
    // The message box runs its own message loop, so the window may have been closed while it was
    // shown; hence the second check.
    if (ShowMessageBox(Handle(), question, u"Damaged file",
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES ||
        !Handle() || FClosing)
      return;
  }
  FFolder = folder;
  FWritten = 0;
  FFailures.clear();
  // Entries reaching past the stream's end are listed as failures before the split starts.
  for (int i = 0; i < FInfo.FilesCount(); ++i)
    if (!LiesInFile(FInfo.Files(i), FInfo.StreamSize()))
      FFailures +=
          u"\r\nentry " + FromUtf8(std::to_string(i + 1)) + u": lies outside the file, not written";
  // Blocks a second split and makes Idle false until SplitDone.
  FSplitting = true;
  SetInputsEnabled(false);
  FSplitter->Split(FFile, FInfo, folder);
}

void TSplitForm::PieceDone(const TSplitPiece& piece, const TPieceResult& result) {
  // The ": " is added only when there is a reason to follow it.
  const String reason = result.Reason.empty() ? String() : u": " + FromUtf8(result.Reason);
  switch (result.Step) {
    // Only a piece whose outcome is Written is counted; any other outcome of this step adds
    // nothing.
    case TPieceStep::None:
      if (result.Outcome == TPieceOutcome::Written) ++FWritten;
      return;
    case TPieceStep::Exists:
      FFailures += u"\r\nfile exists, not replaced: " + piece.Target;
      return;
    case TPieceStep::IsSource:
      FFailures += u"\r\nis the file being split, not replaced: " + piece.Target;
      return;
    case TPieceStep::CreateTemp:
      FFailures += u"\r\ncannot create a file in the folder" + reason;
      return;
    case TPieceStep::Read:
      FFailures += u"\r\ncannot read entry " + FromUtf8(std::to_string(piece.Position)) + reason;
      return;
    case TPieceStep::Write:
      FFailures += u"\r\ncannot write " + piece.Target + reason;
      return;
  }
}

void TSplitForm::SplitDone(TPieceOutcome outcome, const std::string& reason) {
  FSplitting = false;
  SetProgressMax(Control("ProgressBar1"), 100);
  SetProgressPosition(Control("ProgressBar1"), 0);
  SetInputsEnabled(true);
  // Disabling the field or button that had the focus took it away; give the keyboard a
  // place again.
  HWND focus = GetFocus();
  if ((focus == nullptr || focus == Handle()) && GetActiveWindow() == Handle())
    SetFocus(Control("SplitButton"));
  // A cancelled split reports nothing.
  if (outcome == TPieceOutcome::Cancelled) return;
  // Nothing written and a reason given means the split failed as a whole, so the folder error is
  // shown instead of the piece list.
  if (FWritten == 0 && !reason.empty()) {
    ShowMessageBox(Handle(),
                   u"Cannot split into the folder\r\n" + FFolder + u"\r\n" + FromUtf8(reason),
                   u"Error", MB_ICONERROR);
    return;
  }
  String text = FromUtf8(std::to_string(FWritten)) + (FWritten == 1 ? u" piece" : u" pieces") +
                u" written to the folder\r\n" + FFolder;
  // FCheck is set here, because SplitButtonClick returns early without it.
  if (!FCheck->Sound() && FWritten > 0)
    text +=
        u"\r\n\r\nNone of them is verified: " + FromUtf8(CheckOutcomeText(*FCheck, FInfo)) + u".";
  if (!FFailures.empty()) text += u"\r\n" + FFailures;
  text += u"\r\n\r\nOpen the folder?";
  // The information icon is used only when every piece was written and the check found the file
  // sound.
  const bool clean = outcome == TPieceOutcome::Written && FCheck->Sound();
  if (ShowMessageBox(Handle(), text, u"Split",
                     MB_YESNO | (clean ? MB_ICONINFORMATION : MB_ICONWARNING)) == IDYES)
    ShellOpen(Handle(), FFolder);
}

}  // namespace quillop::ui
