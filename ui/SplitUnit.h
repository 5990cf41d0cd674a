// The wrapped-file window: the program started with a file (Explorer's "Open with", or
// the verb "Split with Quillop") shows what the file holds and whether it is intact, and
// splits it back into its pieces in a folder, with the split engine the tool uses. The
// look at the file and the split run on a worker; closing the window cancels them.
// User-interface thread only.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/MP3Splitter.h"
#include "engine/MP3WrapInfo.h"
#include "platform/EventQueue.h"
#include "ui/Forms.h"

namespace quillop::ui {

extern const TFormLayout SplitFormLayout;
extern const std::array<TControlLayout, 10> SplitFormControls;

// Where the pieces of `file` go unless the user picks another folder: a new folder beside
// the file, named after it without its extension ("C:\Music\mix.mp3": "C:\Music\mix").
String DefaultSplitFolder(const String& file);

class TSplitForm : public TForm {
 public:
  // The split component's events are waiting in the thread's queue.
  static constexpr UINT WM_SPLITEVENTS = WM_APP + 2;
  // One delivery of events runs this long at most; the rest comes back in a message of
  // its own, so that input and painting come in between.
  static constexpr std::chrono::milliseconds DeliveryBudget{8};

  // Reads the file's index now and starts the look at its entries and its check.
  explicit TSplitForm(const String& file);
  ~TSplitForm() override;

  // True once the look at the file has ended (or could not start) and no split runs.
  bool Idle() const { return FCheck.has_value() && !FSplitting; }

 protected:
  void FormClose() override;
  void FormDestroy() override;
  bool WndProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void BrowseButtonClick();
  void SplitButtonClick();
  void EntryRead(int index, const TEntryContents& contents);
  void Checked(const TWholeCheck& check);
  void Progress(uint64_t done, uint64_t total);
  void PieceDone(const TSplitPiece& piece, const TPieceResult& result);
  void SplitDone(TPieceOutcome outcome, const std::string& reason);
  void SetInputsEnabled(bool enabled);
  void DeliverEvents();

  TComApartment FCom;  // the folder browser needs it
  String FFile;
  TMP3WrapInfo FInfo;
  std::shared_ptr<TEventQueue> FEvents;
  std::unique_ptr<TMP3Splitter> FSplitter;
  std::optional<TWholeCheck> FCheck;  // set once the look has ended
  bool FSplitting = false;
  bool FClosing = false;
  String FFolder;    // the folder of the split under way
  int FWritten = 0;  // pieces of the split under way written so far
  String FFailures;  // what became of the pieces not written, a line each
};

// The arguments the program was started with, without its own name.
std::vector<String> CommandLineArguments();

}  // namespace quillop::ui
