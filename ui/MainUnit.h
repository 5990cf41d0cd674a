// The main window: five numbered steps that turn two chosen MP3 files and a typed
// name into one join, with a progress bar and a message at the end. Also the
// program's main block. User-interface thread only.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "engine/MP3WrapInfo.h"
#include "engine/MP3Wrapper.h"
#include "platform/EventQueue.h"
#include "ui/Forms.h"

namespace quillop::ui {

extern const TFormLayout QuillopFormLayout;
extern const std::array<TControlLayout, 14> QuillopFormControls;

// "Error occurred", the status's message, the problem file; with CR LF between them.
extern const std::u16string_view ErrorMessageFormat;

// What a listener will get from the file that joining `sources` into `dest` makes, a
// paragraph for each source that many players stop at; empty when nothing stops them.
// A length that only a player's clock shows wrong is not said. A file that cannot be
// read, or a destination that is no wrapped file, is left to the join.
String PlaybackWarnings(const String& dest, std::span<const String> sources);

class TQuillopForm : public TForm {
 public:
  // The join component's events are waiting in the thread's queue.
  static constexpr UINT WM_WRAPEVENTS = WM_APP + 1;
  // While a join runs a timer drains the queue too. A wake-up that could not be posted
  // (a full message queue) then delays events instead of stalling them. And when the
  // events come faster than the window handles them, wake-ups that follow a delivery
  // closely are left to the timer: timer messages yield to input and painting, a flood
  // of posted messages would not, and the window would freeze until the join's end.
  static constexpr UINT_PTR EventTimerId = 1;
  static constexpr UINT EventTimerMs = 20;
  // One delivery of events runs this long at most; the rest waits for the timer, so that
  // input and painting come in between however fast the worker reports.
  static constexpr std::chrono::milliseconds DeliveryBudget{8};
  // The bar and the taskbar show the latest progress at most this often: a join reports
  // every 8 KiB, and each redraw of the bar is paid on this thread. Where a redraw is slow
  // (some displays take 14 ms), the next one waits ProgressFrameShare times as long as the
  // last took, so that drawing takes a sixth of the thread's time at most.
  static constexpr std::chrono::milliseconds ProgressFrame{40};
  static constexpr int ProgressFrameShare = 5;
  // A join that took this long flashes the taskbar button at its end when the user has
  // gone to another window meanwhile.
  static constexpr ULONGLONG LongJoinMs = 3000;

  TQuillopForm();
  ~TQuillopForm() override;

  TOpenDialog OpenDialog1;
  TOpenDialog OpenDialog2;

 protected:
  void FormCreate() override;
  void FormClose() override;
  void FormDestroy() override;
  bool WndProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void BrowseButton1Click();
  void BrowseButton2Click();
  void JoinButtonClick();
  // Before a join whose result will not play right: asks whether to join anyway.
  bool JoinAnyway(const String& dest, std::span<const String> sources);
  void AboutButtonClick();
  void OpenOutputFolderButtonClick();
  void MP3Wrapper1Progress(TObject* Sender, uint32_t Pos, uint32_t Max, uint16_t OpCode);
  void MP3Wrapper1WrapComplete(TObject* Sender);

  void FilesDropped(const std::vector<String>& paths, std::string_view target);
  void ShowProgress();
  void ShowTaskbarProgress(uint32_t Pos, uint32_t Max);
  void SetInputsEnabled(bool enabled);
  void DeliverEvents();
  void StartEventTimer();
  void StopEventTimer();

  TComApartment FCom;  // first made, last gone: the taskbar object needs it
  TStringList FileList;
  std::unique_ptr<TMP3Wrapper> MP3Wrapper1;
  std::unique_ptr<TMP3WrapInfo> MP3WrapInfo1;
  std::shared_ptr<TEventQueue> FEvents;
  bool FDelivering = false;
  bool FDeliverAgain = false;
  bool FTimerRunning = false;
  bool FClosing = false;
  bool FJoining = false;
  bool FAsking = false;             // the question before a join is shown
  TComPtr<ITaskbarList3> FTaskbar;  // during a join, where the shell offers one
  ULONGLONG FJoinStart = 0;
  uint64_t FTaskbarShown = 0;   // the thousandths last shown on the taskbar
  ULONGLONG FLastDelivery = 0;  // GetTickCount64 at the end of the last delivery
  // The latest progress event not shown yet, and when the bar may show it.
  struct TProgressSeen {
    uint32_t Pos = 0;
    uint32_t Max = 0;
  };
  std::optional<TProgressSeen> FProgressToShow;
  std::chrono::steady_clock::time_point FNextProgressFrame{};
};

// The program's main block: the main window and the message loop until it closes.
int RunQuillop();

}  // namespace quillop::ui
