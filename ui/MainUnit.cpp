#include "ui/MainUnit.h"

#include <commdlg.h>

#include <algorithm>
#include <utility>

#include "engine/AudioProbe.h"
#include "platform/FileSystem.h"
#include "ui/AboutUnit.h"
#include "ui/SplitUnit.h"

namespace quillop::ui {

using enum TControlKind;

const TFormLayout QuillopFormLayout = {
    .ClassName = L"TQuillopForm",
    .Caption = L"Quillop",
    .ClientWidth = 576,
    .ClientHeight = 356,
    .BorderStyle = TBorderStyle::Single,
    .Position = TPosition::DesktopCenter,
    .FontName = L"Tahoma",
    .FontHeight = -11,
};

// clang-format off
const std::array<TControlLayout, 14> QuillopFormControls = {{
//  Name                      Kind         Left  Top  Width Height Caption                                                                                        Tab
  {"StaticText1",             StaticText,  16,   16,  413,  17,    L"1. Browse and select the forst mp3 file to join  with the mp3 file selected in the step 2",   0},
  {"StaticText2",             StaticText,  16,   88,  435,  17,    L"2. Browse and select the second mp3 file to join with the mp3 file selected in step 1 above", 1},
  {"StaticText3",             StaticText,  16,   160, 248,  17,    L"3. Input  a name for the resulting mp3 after joining",                                        2},
  {"StaticText4",             StaticText,  16,   233, 14,   17,    L"4.",                                                                                          3},
  {"StaticText5",             StaticText,  16,   304, 282,  17,    L"5. Output file is located in same folder as the second  mp3",                                 4},
  {"BrowseButton1",           Button,      471,  37,  75,   25,    L"Browse...",                                                                                   5},
  {"BrowseButton2",           Button,      471,  109, 75,   25,    L"Browse...",                                                                                   6},
  {"JoinButton",              Button,      28,   225, 61,   25,    L"Join",                                                                                        7},
  {"AboutButton",             Button,      486,  296, 75,   25,    L"About",                                                                                       8},
  {"OpenOutputFolderButton",  Button,      360,  296, 120,  25,    L"Open Output folder...",                                                                       9},
  {"Edit1",                   Edit,        16,   39,  449,  21,    L"",                                                                                            10},
  {"Edit2",                   Edit,        16,   111, 449,  21,    L"",                                                                                            11},
  {"Edit3",                   Edit,        8,    183, 449,  21,    L"",                                                                                            12},
  {"ProgressBar1",            ProgressBar, 95,   225, 466,  25,    L"",                                                                                            13},
}};
// clang-format on

namespace {

constexpr std::wstring_view Mp3Filter = L"MPEG 3 Layer Audio (*.mp3)|*.mp3|All Files (*.*)|*.*";

// The controls that feed the source list: off while a join uses it.
constexpr std::array<std::string_view, 6> InputControls = {
    "JoinButton", "BrowseButton1", "BrowseButton2", "Edit1", "Edit2", "Edit3"};

}  // namespace

const std::u16string_view ErrorMessageFormat = u"Error occurred\r\n%s\r\nProblem file = %s";

String PlaybackWarnings(const String& dest, std::span<const String> sources) {
  const auto look = ProbeJoinLook(dest, sources);
  if (!look) return {};
  const std::vector<TJoinPart>* parts = &look->Parts;
  // Only sources are faulted; they follow the entries an existing destination holds.
  const size_t existing = parts->size() - sources.size();
  String text;
  for (const TJoinHazard& hazard : JoinHazards(look->Layout())) {
    if (!hazard.BreaksPlayback()) continue;
    if (hazard.PlayerFindsNothing()) {
      const auto name = [&](size_t part) {
        return ToUtf8(part < existing ? dest : sources[part - existing]);
      };
      // The tool's sentence, begun as a sentence is.
      std::string sentence = PlayerHazardText(hazard, look->Layout(), name, ToUtf8(dest));
      sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
      if (!text.empty()) text += u"\r\n\r\n";
      text += FromUtf8(sentence) + u".";
      continue;
    }
    const String where =
        hazard.StartSeconds
            ? u"at " + FromUtf8(FormatDuration(*hazard.StartSeconds)) + u", where it starts"
            : String(u"where it starts");
    const String& file = sources[hazard.Part - existing];
    if (!text.empty()) text += u"\r\n\r\n";
    if (hazard.Kind == TJoinHazardKind::NoAudio) {
      text += Format(
          u"The file holds no MPEG audio: players skip it or stop %s.\r\n"
          u"Problem file = %s",
          {where, file});
      continue;
    }
    const audio::TAudioInfo& head = (*parts)[hazard.Part].Audio.Head;
    const audio::TAudioInfo& first = (*parts)[hazard.Reference].Audio.Head;
    const auto [layer, speed] = FormatChange(head, first);
    text += Format(
        u"The file is %s, unlike the start of the joined file (%s): many players "
        u"stop %s, or %s.\r\nProblem file = %s",
        {FromUtf8(FormatAudio(head, layer)), FromUtf8(FormatAudio(first, layer)), where,
         speed ? u"play it at the wrong speed" : u"play noise", file});
  }
  return text;
}

TQuillopForm::TQuillopForm()
    : TForm(QuillopFormLayout, QuillopFormControls),
      OpenDialog1{.DefaultExt = L"mp3",
                  .Filter = Mp3Filter,
                  .Options = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_DONTADDTORECENT,
                  .Title = L"Add mp3 file",
                  .FileName = {}},
      OpenDialog2{.DefaultExt = L"mp3",
                  .Filter = Mp3Filter,
                  .Options = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST,
                  .Title = L"Add mp3 file",
                  .FileName = {}} {
  OnClick("BrowseButton1", [this] { BrowseButton1Click(); });
  OnClick("BrowseButton2", [this] { BrowseButton2Click(); });
  OnClick("JoinButton", [this] { JoinButtonClick(); });
  OnClick("AboutButton", [this] { AboutButtonClick(); });
  OnClick("OpenOutputFolderButton", [this] { OpenOutputFolderButtonClick(); });
  OnDropFiles([this](const std::vector<String>& paths, std::string_view target) {
    FilesDropped(paths, target);
  });
  if (Handle()) FormCreate();
}

TQuillopForm::~TQuillopForm() { DestroyHandle(); }

void TQuillopForm::FormCreate() {
  FileList.clear();
  FEvents = TEventQueue::ForCurrentThread();
  HWND window = Handle();
  // Runs on the worker's thread, only when an event lands in an empty queue.
  FEvents->SetWakeup([window] { PostMessageW(window, WM_WRAPEVENTS, 0, 0); });
  MP3Wrapper1 = std::make_unique<TMP3Wrapper>();
  MP3WrapInfo1 = std::make_unique<TMP3WrapInfo>();
}

void TQuillopForm::FormClose() {
  // A running join stops now rather than when the window has gone: taking the window
  // down can take a moment, and its result must not appear meanwhile. Its remaining
  // events are of no interest any more.
  FClosing = true;
  if (MP3Wrapper1) MP3Wrapper1->Terminate();
}

void TQuillopForm::FormDestroy() {
  // Cancels a running join and waits for its end; its undelivered events are dropped.
  MP3Wrapper1.reset();
  MP3WrapInfo1.reset();
  FileList.clear();
  StopEventTimer();
  if (FEvents) FEvents->SetWakeup(nullptr);
}

bool TQuillopForm::WndProc(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  if (message == WM_WRAPEVENTS) {
    const bool soonAfterLast = GetTickCount64() - FLastDelivery < EventTimerMs;
    if (!(FTimerRunning && soonAfterLast)) DeliverEvents();
    result = 0;
    return true;
  }
  if (message == WM_TIMER && wParam == EventTimerId) {
    DeliverEvents();
    result = 0;
    return true;
  }
  // Enter and Esc, as the dialog manager reports them (no control has these ids). Enter
  // in the name field is a click on Join; Esc and Enter elsewhere do nothing.
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    if (LOWORD(wParam) == IDOK && GetFocus() == Control("Edit3") && !FJoining) JoinButtonClick();
    result = 0;
    return true;
  }
  return false;
}

void TQuillopForm::FilesDropped(const std::vector<String>& paths, std::string_view target) {
  if (FJoining || FAsking) return;
  std::vector<String> files;
  for (const String& path : paths)
    if (FileExists(path)) files.push_back(path);  // no folders, nothing that is not a file
  if (files.empty()) return;
  if (files.size() >= 2) {
    SetText("Edit1", files[0]);
    SetText("Edit2", files[1]);
    return;
  }
  std::string_view field;
  if (target == "Edit1" || target == "BrowseButton1") {
    field = "Edit1";
  } else if (target == "Edit2" || target == "BrowseButton2") {
    field = "Edit2";
  } else if (Text("Edit1").empty()) {
    field = "Edit1";
  } else if (Text("Edit2").empty()) {
    field = "Edit2";
  }
  if (!field.empty()) SetText(field, files[0]);
}

void TQuillopForm::StartEventTimer() {
  FTimerRunning = SetTimer(Handle(), EventTimerId, EventTimerMs, nullptr) != 0;
}

void TQuillopForm::StopEventTimer() {
  if (FTimerRunning) KillTimer(Handle(), EventTimerId);
  FTimerRunning = false;
}

void TQuillopForm::DeliverEvents() {
  if (FClosing) return;
  // A handler's modal loop (the message box) can bring a wake-up in here again. Running
  // the newer events then would put them before the rest of the current batch; they
  // wait for the end of this batch instead.
  if (FDelivering) {
    FDeliverAgain = true;
    return;
  }
  struct Guard {
    bool& Flag;
    ~Guard() { Flag = false; }
  } guard{FDelivering};
  FDelivering = true;
  const auto deadline = std::chrono::steady_clock::now() + DeliveryBudget;
  bool drained = true;
  do {
    FDeliverAgain = false;
    if (FEvents) drained = FEvents->ProcessUntil(deadline);
  } while (FDeliverAgain && drained);
  FLastDelivery = GetTickCount64();
  ShowProgress();
  // Without the timer nothing else would come back for what the budget left.
  if (!drained && !FTimerRunning && !FClosing) PostMessageW(Handle(), WM_WRAPEVENTS, 0, 0);
}

void TQuillopForm::SetInputsEnabled(bool enabled) {
  for (std::string_view name : InputControls) SetEnabled(name, enabled);
}

void TQuillopForm::BrowseButton1Click() {
  if (OpenDialog1.Execute(Handle())) SetText("Edit1", OpenDialog1.FileName);
}

void TQuillopForm::BrowseButton2Click() {
  if (OpenDialog2.Execute(Handle())) SetText("Edit2", OpenDialog2.FileName);
}

void TQuillopForm::JoinButtonClick() {
  // Full paths, as the open dialog gives them: a bare name in the second field would
  // otherwise give no folder, and the result would land at the root of the drive.
  const std::array<String, 2> sources = {ExpandFileName(Text("Edit1")),
                                         ExpandFileName(Text("Edit2"))};
  const String dest = ExtractFilePath(sources[1]) + u"\\" + Text("Edit3");
  if (!JoinAnyway(dest, sources)) return;
  SetInputsEnabled(false);
  FileList.clear();
  FileList.push_back(sources[0]);
  FileList.push_back(sources[1]);
  MP3Wrapper1->SetOnWrapComplete([this](TObject* Sender) { MP3Wrapper1WrapComplete(Sender); });
  MP3Wrapper1->SetOnProgress([this](TObject* Sender, uint32_t Pos, uint32_t Max, uint16_t OpCode) {
    MP3Wrapper1Progress(Sender, Pos, Max, OpCode);
  });
  FJoining = true;
  FJoinStart = GetTickCount64();
  // Asked for at each join: a taskbar that restarted since then has a new one.
  FTaskbar = TaskbarList();
  FTaskbarShown = 0;
  FNextProgressFrame = {};
  if (FTaskbar) FTaskbar.Get()->SetProgressState(Handle(), TBPF_NORMAL);
  StartEventTimer();
  MP3Wrapper1->Wrap(dest, FileList);
}

bool TQuillopForm::JoinAnyway(const String& dest, std::span<const String> sources) {
  // A look at the first bytes of each file (and at the index of an existing
  // destination): quick enough on this thread for files on a local disk.
  const String warnings = PlaybackWarnings(dest, sources);
  if (warnings.empty()) return true;
  FAsking = true;
  // No is the default: Enter pressed out of habit must not make a file that stops.
  const int answer = ShowMessageBox(Handle(), warnings + u"\r\n\r\nJoin anyway?", u"Warning",
                                    MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  FAsking = false;
  // The window may have been closed meanwhile: then nothing is joined.
  return answer == IDYES && Handle() != nullptr && !FClosing;
}

void TQuillopForm::MP3Wrapper1Progress(TObject*, uint32_t Pos, uint32_t Max, uint16_t) {
  // Kept for the next frame (ShowProgress): one event per chunk is far more than a
  // person can see, and the bar's redraw is what costs.
  FProgressToShow = TProgressSeen{Pos, Max};
}

void TQuillopForm::ShowProgress() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  if (!FProgressToShow || start < FNextProgressFrame) return;
  const TProgressSeen seen = *std::exchange(FProgressToShow, std::nullopt);
  SetProgressMax(Control("ProgressBar1"), seen.Max);
  SetProgressPosition(Control("ProgressBar1"), seen.Pos);
  ShowTaskbarProgress(seen.Pos, seen.Max);
  const Clock::time_point end = Clock::now();
  FNextProgressFrame =
      end + std::max<Clock::duration>(ProgressFrame, ProgressFrameShare * (end - start));
}

void TQuillopForm::ShowTaskbarProgress(uint32_t Pos, uint32_t Max) {
  if (!FTaskbar || Max == 0) return;
  // Each call reaches the shell's process: only steps of a thousandth, and the end.
  const uint64_t thousandths = uint64_t{Pos} * 1000 / Max;
  if (thousandths == FTaskbarShown && Pos != Max) return;
  FTaskbarShown = thousandths;
  FTaskbar.Get()->SetProgressValue(Handle(), Pos, Max);
}

void TQuillopForm::MP3Wrapper1WrapComplete(TObject*) {
  StopEventTimer();
  FJoining = false;
  FProgressToShow.reset();
  // The taskbar keeps the failure red while its message is shown.
  TComPtr<ITaskbarList3> taskbar = std::move(FTaskbar);
  const uint32_t status = MP3Wrapper1->CompletedStatus();
  if (taskbar)
    taskbar.Get()->SetProgressState(Handle(), status != StatusOk ? TBPF_ERROR : TBPF_NOPROGRESS);
  if (GetTickCount64() - FJoinStart >= LongJoinMs &&
      GetAncestor(GetForegroundWindow(), GA_ROOTOWNER) != Handle()) {
    FLASHWINFO flash{sizeof(flash), Handle(), FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&flash);
  }
  SetProgressMax(Control("ProgressBar1"), 100);
  SetProgressPosition(Control("ProgressBar1"), 0);
  SetInputsEnabled(true);
  // Disabling the clicked button took the focus away; give the keyboard a place again.
  if (GetFocus() == nullptr && GetActiveWindow() == Handle()) SetFocus(Control("JoinButton"));

  // The box belongs to the window in front: the About box, when the join ended while it
  // was shown, so that closing the message does not free the main window under it.
  HWND owner = GetLastActivePopup(Handle());
  if (status != StatusOk) {
    const String text = Format(ErrorMessageFormat,
                               {TMP3Wrapper::GetErrorString(status), MP3Wrapper1->ProblemFile()});
    ShowMessageBox(owner, text, u"Error", MB_ICONERROR);
    if (taskbar && Handle()) taskbar.Get()->SetProgressState(Handle(), TBPF_NOPROGRESS);
  } else {
    ShowMessageBox(owner, u"Completed", u"Info", MB_OK);
  }
}

void TQuillopForm::OpenOutputFolderButtonClick() {
  // No second file names no folder: the shell, handed an empty path, would run something.
  const String folder = ExtractFilePath(ExpandFileName(Text("Edit2")));
  if (!folder.empty()) ShellOpen(Handle(), folder);
}

void TQuillopForm::AboutButtonClick() {
  TAboutForm AboutForm(Handle());
  AboutForm.ShowModal();
}

namespace {

void ReportNoWindow() {
  // Under Wine without an X display no window can be made; say how to get one.
  static const char text[] =
      "Quillop could not open its window: no display is available.\n"
      "On Linux, run it under Wine with an X display, for example:\n"
      "  xvfb-run -a wine Quillop.exe        (a virtual display)\n"
      "or set DISPLAY to a running X server (export DISPLAY=:0).\n";
  DWORD written = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE)
    WriteFile(err, text, sizeof(text) - 1, &written, nullptr);
}

}  // namespace

int RunQuillop() {
  // Started with a file ("Open with", "Split with Quillop"): the wrapped-file window.
  const std::vector<String> args = CommandLineArguments();
  std::unique_ptr<TForm> form;
  if (args.empty())
    form = std::make_unique<TQuillopForm>();
  else
    form = std::make_unique<TSplitForm>(args[0]);
  if (!form->Handle()) {
    ReportNoWindow();
    return 1;
  }
  return Run(*form);
}

}  // namespace quillop::ui
