// Our small form toolkit over plain Win32: a form built from a layout table (its
// controls' names, kinds, places, captions and tab order), the file-open dialog,
// the message box and the shell's "open". Everything here runs on the thread that
// made the form, the user-interface thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Strings.h"
#include "platform/UniqueHandle.h"

namespace quillop::ui {

struct TFontTraits {
  using Type = HFONT;
  static Type Invalid() { return nullptr; }
  static void Close(Type font) { DeleteObject(font); }
};
using TUniqueFont = TUniqueHandle<TFontTraits>;

struct TWindowTraits {
  using Type = HWND;
  static Type Invalid() { return nullptr; }
  static void Close(Type window) { DestroyWindow(window); }
};
using TUniqueWindow = TUniqueHandle<TWindowTraits>;

enum class TControlKind { StaticText, Button, Edit, ProgressBar, LinkLabel };

// One row of a form's layout: where a control sits in the client area and what it shows.
// The tab order is also the controls' z-order, which is what Tab walks.
struct TControlLayout {
  std::string_view Name;
  TControlKind Kind;
  int Left, Top, Width, Height;
  std::wstring_view Caption;
  int TabOrder;
};

enum class TBorderStyle {
  Single,  // fixed frame; system menu and minimise box
  Dialog,  // dialog frame; system menu only
};
enum class TPosition {
  DesktopCenter,
  OwnerFormCenter,
};

struct TFormLayout {
  std::wstring_view ClassName;  // the window class, named after the form's type
  std::wstring_view Caption;
  int ClientWidth, ClientHeight;
  TBorderStyle BorderStyle;
  TPosition Position;
  std::wstring_view FontName;
  int FontHeight;  // negative: character height in pixels
};

// The window styles a border style stands for.
DWORD StyleOf(TBorderStyle border);
DWORD ExStyleOf(TBorderStyle border);

// A window made from a layout. The object owns its window; the controls belong to
// the window and go with it. The window can end first (the user closes it): the
// object then stays valid with no window.
class TForm {
 public:
  using Handler = std::function<void()>;

  TForm(const TFormLayout& layout, std::span<const TControlLayout> controls, HWND owner = nullptr);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  HWND Handle() const { return FWindow.Get(); }
  void Show();
  // The control named in the layout; null when there is none or the window is gone.
  HWND Control(std::string_view name) const;

  String Text(std::string_view name) const;
  void SetText(std::string_view name, const String& text);
  void SetEnabled(std::string_view name, bool enabled);

  // Shows the form modally: its owner is disabled until the form closes. Returns the
  // modal result (IDOK, IDCANCEL); the window is gone afterwards.
  int ShowModal();
  // Ends a modal showing with `result`; closes a modeless form.
  void Close(int result = IDCANCEL);

  // The application's main form: its end ends the message loop.
  void SetMainForm(bool isMain) { FIsMainForm = isMain; }
  // True for a top-level window made by a TForm.
  static bool IsForm(HWND window);

 protected:
  void OnClick(std::string_view name, Handler handler);
  void OnLinkClick(std::string_view name, Handler handler);
  // Destroys the window now, while the derived object's handlers still exist. A form
  // whose FormDestroy releases its own members calls it from its destructor.
  void DestroyHandle();

  // Called by the derived form's constructor once it is complete: a base constructor
  // cannot reach the derived handlers.
  virtual void FormCreate() {}
  // The user asked to close the window; its destruction follows.
  virtual void FormClose() {}
  virtual void FormDestroy() {}
  // Messages the layer does not handle itself; return true when handled.
  virtual bool WndProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  struct TControlEntry {
    std::string_view Name;
    HWND Window;  // belongs to the form's window
    Handler Click;
  };
  static LRESULT CALLBACK StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(std::span<const TControlLayout> controls);
  TControlEntry* Find(std::string_view name);
  const TControlEntry* Find(std::string_view name) const;
  TControlEntry* FindById(int id);

  TUniqueFont FFont;
  TUniqueWindow FWindow;
  std::vector<TControlEntry> FControls;
  HWND FOwner = nullptr;  // not owned: the owner outlives its owned windows
  int FModalResult = 0;
  bool FModal = false;
  bool FIsMainForm = false;
};

// Reads a message and hands it on, with Tab and Shift+Tab moving between the controls
// of the form it is for. False when the loop should end (WM_QUIT).
bool HandleMessage(int& exitCode);
// Handles every message waiting, without blocking.
void ProcessMessages();
// The program's main loop: runs until the main form's window has gone.
int Run(TForm& mainForm);

// A progress bar whose range is a 32-bit unsigned byte count. The control holds
// signed 32-bit values, so counts beyond those are halved, range and position alike.
void SetProgressMax(HWND bar, uint32_t max);
void SetProgressPosition(HWND bar, uint32_t position);

// The file-open dialog. Filter in the toolkit's form: "Text|*.ext|Text|*.*".
struct TOpenDialog {
  std::wstring_view DefaultExt;
  std::wstring_view Filter;
  DWORD Options;  // OFN_* flags
  std::wstring_view Title;
  String FileName;  // the last file chosen; the next showing starts from it

  // True when the user confirmed a file; FileName then holds its full path.
  bool Execute(HWND owner);
};

int ShowMessageBox(HWND owner, const String& text, const String& caption, UINT flags);
// The shell's "open" verb on a folder or an address, shown in a normal window.
void ShellOpen(HWND parent, const String& target);
// Tests replace the shell so that nothing is launched; null restores it.
void SetShellOpenForTesting(std::function<void(HWND, const String&)> handler);

// "%s" in `format` replaced by the arguments in turn.
String Format(std::u16string_view format, std::initializer_list<String> args);

}  // namespace quillop::ui
