// Our small form toolkit over plain Win32: a form built from a layout table (its
// controls' names, kinds, places, captions and tab order), the file-open dialog,
// the message box and the shell's "open". Everything here runs on the thread that
// made the form, the user-interface thread.
#pragma once

#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <shobjidl.h>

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

struct TDropTraits {
  using Type = HDROP;
  static Type Invalid() { return nullptr; }
  static void Close(Type drop) { DragFinish(drop); }
};
using TUniqueDrop = TUniqueHandle<TDropTraits>;

// A COM interface pointer: one reference, released with the owner.
template <typename Interface>
struct TComTraits {
  using Type = Interface*;
  static Type Invalid() { return nullptr; }
  static void Close(Type object) { object->Release(); }
};
template <typename Interface>
using TComPtr = TUniqueHandle<TComTraits<Interface>>;

// COM on the calling thread, as a single-threaded apartment, for the owner's lifetime.
class TComApartment {
 public:
  TComApartment() : FResult(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~TComApartment() {
    if (SUCCEEDED(FResult)) CoUninitialize();
  }
  TComApartment(const TComApartment&) = delete;
  TComApartment& operator=(const TComApartment&) = delete;

 private:
  HRESULT FResult;
};

// ReadOnlyEdit: an edit that shows a text whole however long (it scrolls), not for typing.
// ListView: a list of rows in columns (report view), one row selected at a time.
enum class TControlKind {
  StaticText,
  Button,
  Edit,
  ProgressBar,
  LinkLabel,
  ReadOnlyEdit,
  ListView
};

// One row of a form's layout: where a control sits in the client area and what it shows,
// in pixels at 96 DPI. The tab order is also the controls' z-order, which is what Tab walks.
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
  int FontHeight;  // negative: character height in pixels (at 96 DPI, as every figure here)
};

// The layout tables' figures are pixels at this DPI; a form shows them at its window's
// DPI, each figure scaled as MulDiv rounds, so that at 96 DPI they are the table's own.
constexpr int DesignDpi = 96;
int ScaleForDpi(int value, int dpi);
RECT ScaledRect(const TControlLayout& control, int dpi);
// The DPI `window` is shown at (the system's where Windows cannot tell a window's own).
int DpiOfWindow(HWND window);
// The frame around a client area of `width` x `height` at `dpi`.
SIZE FrameSize(TBorderStyle border, int width, int height, int dpi);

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

  // The DPI the form is laid out at.
  int Dpi() const { return FDpi; }

  // The application's main form: its end ends the message loop.
  void SetMainForm(bool isMain) { FIsMainForm = isMain; }
  // True for a top-level window made by a TForm.
  static bool IsForm(HWND window);

 protected:
  void OnClick(std::string_view name, Handler handler);
  void OnLinkClick(std::string_view name, Handler handler);
  // Files dropped from the file browser onto the form: their paths in the order given and
  // the control under the drop point (empty when none).
  using DropHandler =
      std::function<void(const std::vector<String>& paths, std::string_view target)>;
  void OnDropFiles(DropHandler handler);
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
    TControlLayout Layout;
    HWND Window;  // belongs to the form's window
    Handler Click;
  };
  static LRESULT CALLBACK StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(std::span<const TControlLayout> controls);
  // Places the window's client area, the controls and the font at `dpi`; the window keeps
  // its top-left corner.
  void LayOut(int dpi);
  // The controls' rectangles at `dpi` with `font`, in the order of FControls.
  std::vector<RECT> Arrange(int dpi, HFONT font) const;
  void DropFiles(HDROP drop);
  TControlEntry* Find(std::string_view name);
  const TControlEntry* Find(std::string_view name) const;
  TControlEntry* FindById(int id);

  TFormLayout FLayout;
  int FDpi = DesignDpi;
  SIZE FWindowSize{};  // the size LayOut gives the window, frame included
  TUniqueFont FFont;
  TUniqueWindow FWindow;
  DropHandler FDrop;
  std::vector<TControlEntry> FControls;
  HWND FOwner = nullptr;  // not owned: the owner outlives its owned windows
  // The control that had the focus when the window was last deactivated, by name.
  std::string_view FFocusedControl;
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
// The shell's folder browser, starting at `folder`; true when the user chose one, which
// is then in `folder`. COM must be initialised on the thread.
bool BrowseForFolder(HWND owner, const String& title, String& folder);
// The shell's "open" verb on a folder or an address, shown in a normal window.
void ShellOpen(HWND parent, const String& target);
// Tests replace the shell so that nothing is launched; null restores it.
void SetShellOpenForTesting(std::function<void(HWND, const String&)> handler);

// The taskbar's button of a window: its progress (ITaskbarList3), where the shell offers it.
// Null when it does not.
TComPtr<ITaskbarList3> TaskbarList();
// Tests hand in their own object (or none); an empty function restores the shell's.
void SetTaskbarListForTesting(std::function<TComPtr<ITaskbarList3>()> factory);

// "%s" in `format` replaced by the arguments in turn.
String Format(std::u16string_view format, std::initializer_list<String> args);

}  // namespace quillop::ui
