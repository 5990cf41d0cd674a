#include "ui/Forms.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string>

namespace quillop::ui {

namespace {

// Control identifiers start above the dialog manager's IDOK and IDCANCEL, so that
// Enter and Esc in a form never look like a click on one of its controls.
constexpr int FirstControlId = 100;

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

void InitCommonControls() {
  static const bool done = [] {
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_PROGRESS_CLASS | ICC_LINK_CLASS | ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES;
    return InitCommonControlsEx(&icc) != FALSE;
  }();
  (void)done;
}

void RegisterFormClass(const std::wstring& className, WNDPROC proc, bool withIcon) {
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  if (GetClassInfoExW(Instance(), className.c_str(), &existing)) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = Instance();
  // The program's main icon is resource 1; a program without it gets Windows' default.
  // A dialog border shows no icon.
  if (withIcon) {
    wc.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
    wc.hIconSm = static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  }
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = className.c_str();
  RegisterClassExW(&wc);
}

struct TControlClass {
  const wchar_t* ClassName;
  DWORD Style;
  DWORD ExStyle;
};

TControlClass ClassOf(TControlKind kind) {
  switch (kind) {
    case TControlKind::StaticText:
      return {L"Static", SS_LEFTNOWORDWRAP | SS_NOTIFY, 0};
    case TControlKind::Button:
      return {L"Button", BS_PUSHBUTTON | WS_TABSTOP, 0};
    case TControlKind::Edit:
      return {L"Edit", ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE};
    case TControlKind::ProgressBar:
      return {PROGRESS_CLASSW, 0, 0};
    case TControlKind::LinkLabel:
      return {WC_LINK, WS_TABSTOP, 0};
    case TControlKind::ReadOnlyEdit:
      return {L"Edit", ES_LEFT | ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP, WS_EX_CLIENTEDGE};
    case TControlKind::ListView:
      return {WC_LISTVIEWW,
              LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_TABSTOP,
              WS_EX_CLIENTEDGE};
  }
  return {L"Static", 0, 0};
}

// Windows 10's per-window DPI calls, looked up at run time: the program also runs on
// Windows 7 and 8, where every window has the system's DPI.
struct TDpiCalls {
  UINT(WINAPI* GetDpiForWindow)(HWND) = nullptr;
  BOOL(WINAPI* AdjustWindowRectExForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
};

template <typename Function>
void LookUp(HMODULE module, const char* name, Function& function) {
  // Through void(*)(): the one pointer type a function pointer may be cast from cleanly.
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const TDpiCalls& DpiCalls() {
  static const TDpiCalls calls = [] {
    TDpiCalls c;
    if (HMODULE user = GetModuleHandleW(L"user32.dll")) {
      LookUp(user, "GetDpiForWindow", c.GetDpiForWindow);
      LookUp(user, "AdjustWindowRectExForDpi", c.AdjustWindowRectExForDpi);
    }
    return c;
  }();
  return calls;
}

int SystemDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : DesignDpi;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : DesignDpi;
}

// A link label's height when `width` pixels wide (LM_GETIDEALSIZE, the same message with a
// size to fill).
int LinkHeightAt(HWND link, int width) {
  SIZE ideal{};
  return static_cast<int>(SendMessageW(link, LM_GETIDEALHEIGHT, static_cast<WPARAM>(width),
                                       reinterpret_cast<LPARAM>(&ideal)));
}

// The width `text` takes on one line in `font`, as `window` measures it.
int TextWidthIn(HWND window, HFONT font, std::wstring_view text) {
  SIZE extent{};
  HDC dc = GetDC(window);
  HGDIOBJ old = SelectObject(dc, font);
  GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &extent);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return static_cast<int>(extent.cx);
}

// The width a link label's text takes on one line with `font`: the caption without its
// markup, measured; widened while the control would still break it (its own measure).
int LinkTextWidth(HWND link, HFONT font, std::wstring_view caption) {
  std::wstring shown;
  bool inTag = false;
  for (wchar_t c : caption) {
    if (c == L'<') inTag = true;
    if (!inTag) shown.push_back(c);
    if (c == L'>') inTag = false;
  }
  int width = TextWidthIn(link, font, shown);
  const int oneLine = LinkHeightAt(link, 0x7FFF);
  for (int extra = 0; extra < 64 && LinkHeightAt(link, width) > oneLine; ++extra) ++width;
  return width;
}

}  // namespace

int ScaleForDpi(int value, int dpi) { return MulDiv(value, dpi, DesignDpi); }

RECT ScaledRect(const TControlLayout& c, int dpi) {
  const int left = ScaleForDpi(c.Left, dpi), top = ScaleForDpi(c.Top, dpi);
  return {left, top, left + ScaleForDpi(c.Width, dpi), top + ScaleForDpi(c.Height, dpi)};
}

int DpiOfWindow(HWND window) {
  if (window && DpiCalls().GetDpiForWindow) {
    if (const UINT dpi = DpiCalls().GetDpiForWindow(window); dpi != 0) return static_cast<int>(dpi);
  }
  return SystemDpi();
}

SIZE FrameSize(TBorderStyle border, int width, int height, int dpi) {
  RECT frame{0, 0, width, height};
  if (DpiCalls().AdjustWindowRectExForDpi) {
    DpiCalls().AdjustWindowRectExForDpi(&frame, StyleOf(border), FALSE, ExStyleOf(border),
                                        static_cast<UINT>(dpi));
  } else {
    AdjustWindowRectEx(&frame, StyleOf(border), FALSE, ExStyleOf(border));
  }
  return {frame.right - frame.left, frame.bottom - frame.top};
}

DWORD StyleOf(TBorderStyle border) {
  switch (border) {
    case TBorderStyle::Single:
      return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    case TBorderStyle::Dialog:
      return WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  }
  return WS_OVERLAPPEDWINDOW;
}

DWORD ExStyleOf(TBorderStyle border) {
  switch (border) {
    case TBorderStyle::Single:
      return WS_EX_WINDOWEDGE;
    case TBorderStyle::Dialog:
      return WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;
  }
  return 0;
}

TForm::TForm(const TFormLayout& layout, std::span<const TControlLayout> controls, HWND owner)
    : FLayout(layout), FOwner(owner) {
  InitCommonControls();
  const std::wstring className(layout.ClassName);
  RegisterFormClass(className, &TForm::StaticWndProc, layout.BorderStyle != TBorderStyle::Dialog);

  // Made first, then laid out at the DPI of the window Windows made: only the window
  // knows the DPI it is shown at.
  const std::wstring caption(layout.Caption);
  // WM_NCCREATE takes ownership of the handle (see StaticWndProc).
  CreateWindowExW(ExStyleOf(layout.BorderStyle), className.c_str(), caption.c_str(),
                  StyleOf(layout.BorderStyle), 0, 0, 0, 0, owner, nullptr, Instance(), this);
  if (!Handle()) return;
  CreateControls(controls);
  LayOut(DpiOfWindow(Handle()));

  RECT frame{}, area{};
  GetWindowRect(Handle(), &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // The work area of the owner's monitor, wherever that lies (left of or above
  // the primary monitor its coordinates are negative); for a form of its own, the
  // primary monitor's.
  RECT screen{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
  if (layout.Position == TPosition::OwnerFormCenter && owner != nullptr) {
    GetWindowRect(owner, &area);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor))
      screen = monitor.rcWork;
  } else {
    area = screen;
  }
  // Centred, then moved into the work area; a window larger than it keeps its
  // title bar on it.
  const auto place = [](LONG start, LONG span, int size, LONG low, LONG high) {
    const int centred = start + (span - size) / 2;
    return std::max<int>(std::min<int>(centred, high - size), low);
  };
  const int left = place(area.left, area.right - area.left, width, screen.left, screen.right);
  const int top = place(area.top, area.bottom - area.top, height, screen.top, screen.bottom);
  SetWindowPos(Handle(), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TForm::~TForm() {
  // The derived parts are gone: the window must not reach them while it goes.
  if (Handle()) SetWindowLongPtrW(Handle(), GWLP_USERDATA, 0);
  FWindow.Reset();
}

void TForm::DestroyHandle() {
  // WM_NCDESTROY lets go of the handle; until then the form's handlers can use it.
  if (Handle()) DestroyWindow(Handle());
}

void TForm::Show() {
  if (!Handle()) return;
  ShowWindow(Handle(), SW_SHOW);
  UpdateWindow(Handle());
  // Like a dialog, the form starts with the first control of its tab order focused.
  if (HWND first = GetNextDlgTabItem(Handle(), nullptr, FALSE)) SetFocus(first);
}

void TForm::CreateControls(std::span<const TControlLayout> controls) {
  std::vector<TControlLayout> ordered(controls.begin(), controls.end());
  // Children are created in tab order: the z-order they get is the order Tab follows.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.TabOrder < b.TabOrder; });
  int id = FirstControlId;
  for (const TControlLayout& c : ordered) {
    const TControlClass cls = ClassOf(c.Kind);
    const std::wstring caption(c.Caption);
    // Placed by LayOut.
    HWND window = CreateWindowExW(cls.ExStyle, cls.ClassName, caption.c_str(),
                                  WS_CHILD | WS_VISIBLE | cls.Style, 0, 0, 0, 0, Handle(),
                                  reinterpret_cast<HMENU>(INT_PTR{id}), Instance(), nullptr);
    if (c.Kind == TControlKind::ProgressBar) SetProgressMax(window, 100);
    FControls.push_back({c, window, nullptr});
    ++id;
  }
}

std::vector<RECT> TForm::Arrange(int dpi, HFONT font) const {
  std::vector<RECT> rects;
  for (const TControlEntry& c : FControls) rects.push_back(ScaledRect(c.Layout, dpi));
  const auto sameRow = [](const RECT& a, const RECT& b) {
    return a.top < b.bottom && b.top < a.bottom;
  };
  const int gap = ScaleForDpi(8, dpi);
  // The table's captions fit their controls at 96 DPI. Text does not grow in proportion with
  // the font (glyphs are fitted to whole pixels, and how differs between systems), so
  // elsewhere a button too narrow for its caption widens, away from a neighbour on its row...
  if (dpi != DesignDpi) {
    for (size_t i = 0; i < FControls.size(); ++i) {
      if (FControls[i].Layout.Kind != TControlKind::Button) continue;
      RECT& r = rects[i];
      const int need = TextWidthIn(FControls[i].Window, font, FControls[i].Layout.Caption) +
                       2 * ScaleForDpi(8, dpi);
      if (need <= r.right - r.left) continue;
      const LONG grow = need - (r.right - r.left);
      bool blockedRight = false;
      for (const RECT& o : rects)
        blockedRight |=
            &o != &r && sameRow(o, r) && o.left >= r.right && o.left < r.right + grow + gap;
      if (blockedRight)
        r.left -= grow;
      else
        r.right += grow;
    }
    // ...and a label takes the free room on its row.
    const int clientWidth = ScaleForDpi(FLayout.ClientWidth, dpi);
    for (size_t i = 0; i < FControls.size(); ++i) {
      if (FControls[i].Layout.Kind != TControlKind::StaticText) continue;
      RECT& r = rects[i];
      LONG right = clientWidth - r.left;  // the label's own margin on the right too
      for (const RECT& o : rects)
        if (&o != &r && sameRow(o, r) && o.left > r.left)
          right = std::min<LONG>(right, o.left - gap);
      r.right = std::max(r.right, right);
    }
  }
  // A link label is as wide as its text, as the toolkits' link labels size themselves: its
  // address must show on one line whatever the font measures.
  for (size_t i = 0; i < FControls.size(); ++i)
    if (FControls[i].Layout.Kind == TControlKind::LinkLabel)
      rects[i].right =
          rects[i].left + LinkTextWidth(FControls[i].Window, font, FControls[i].Layout.Caption);
  return rects;
}

void TForm::LayOut(int dpi) {
  FDpi = dpi;
  const std::wstring fontName(FLayout.FontName);
  TUniqueFont font(CreateFontW(ScaleForDpi(FLayout.FontHeight, dpi), 0, 0, 0, FW_NORMAL, FALSE,
                               FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                               fontName.c_str()));
  const bool visible = IsWindowVisible(Handle()) != FALSE;
  for (const TControlEntry& c : FControls)
    SendMessageW(c.Window, WM_SETFONT, reinterpret_cast<WPARAM>(font.Get()), visible);
  const std::vector<RECT> rects = Arrange(dpi, font.Get());
  for (size_t i = 0; i < FControls.size(); ++i) {
    const RECT& r = rects[i];
    SetWindowPos(FControls[i].Window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  FFont = std::move(font);  // the controls have let go of the old one

  const int clientWidth = ScaleForDpi(FLayout.ClientWidth, dpi);
  const int clientHeight = ScaleForDpi(FLayout.ClientHeight, dpi);
  FWindowSize = FrameSize(FLayout.BorderStyle, clientWidth, clientHeight, dpi);
  SetWindowPos(Handle(), nullptr, 0, 0, FWindowSize.cx, FWindowSize.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The frame Windows draws can differ from the one computed for `dpi` (Wine draws every
  // frame at the system's DPI): the client area is what must come out exact.
  RECT client{};
  GetClientRect(Handle(), &client);
  if (client.right != clientWidth || client.bottom != clientHeight) {
    FWindowSize.cx += clientWidth - client.right;
    FWindowSize.cy += clientHeight - client.bottom;
    SetWindowPos(Handle(), nullptr, 0, 0, FWindowSize.cx, FWindowSize.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

TForm::TControlEntry* TForm::Find(std::string_view name) {
  for (auto& c : FControls)
    if (c.Layout.Name == name) return &c;
  return nullptr;
}

const TForm::TControlEntry* TForm::Find(std::string_view name) const {
  return const_cast<TForm*>(this)->Find(name);
}

TForm::TControlEntry* TForm::FindById(int id) {
  const int index = id - FirstControlId;
  if (index < 0 || index >= static_cast<int>(FControls.size())) return nullptr;
  return &FControls[index];
}

HWND TForm::Control(std::string_view name) const {
  const TControlEntry* c = Find(name);
  return c ? c->Window : nullptr;
}

String TForm::Text(std::string_view name) const {
  HWND window = Control(name);
  if (!window) return {};
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return FromWide(text);
}

void TForm::SetText(std::string_view name, const String& text) {
  if (HWND window = Control(name)) SetWindowTextW(window, ToWide(text).c_str());
}

void TForm::SetEnabled(std::string_view name, bool enabled) {
  if (HWND window = Control(name)) EnableWindow(window, enabled ? TRUE : FALSE);
}

void TForm::OnClick(std::string_view name, Handler handler) {
  if (TControlEntry* c = Find(name)) c->Click = std::move(handler);
}

void TForm::OnLinkClick(std::string_view name, Handler handler) {
  OnClick(name, std::move(handler));
}

void TForm::OnDropFiles(DropHandler handler) {
  FDrop = std::move(handler);
  if (Handle()) DragAcceptFiles(Handle(), FDrop ? TRUE : FALSE);
}

void TForm::DropFiles(HDROP dropped) {
  const TUniqueDrop drop(dropped);
  if (!FDrop) return;
  std::vector<String> paths;
  const UINT count = DragQueryFileW(drop.Get(), 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    std::wstring path(DragQueryFileW(drop.Get(), i, nullptr, 0) + 1, L'\0');
    path.resize(DragQueryFileW(drop.Get(), i, path.data(), static_cast<UINT>(path.size())));
    paths.push_back(FromWide(path));
  }
  POINT at{};
  std::string_view target;
  if (DragQueryPoint(drop.Get(), &at)) {  // in the client area
    HWND child = ChildWindowFromPointEx(Handle(), at, CWP_SKIPINVISIBLE | CWP_SKIPTRANSPARENT);
    for (const TControlEntry& c : FControls)
      if (c.Window == child) target = c.Layout.Name;
  }
  FDrop(paths, target);
}

int TForm::ShowModal() {
  if (!Handle()) return IDCANCEL;
  const bool ownerWasEnabled = FOwner && IsWindowEnabled(FOwner);
  if (ownerWasEnabled) EnableWindow(FOwner, FALSE);
  FModal = true;
  FModalResult = 0;
  Show();
  int exitCode = 0;
  bool quit = false;
  while (FModalResult == 0 && Handle()) {
    if (!HandleMessage(exitCode)) {
      quit = true;
      break;
    }
  }
  FModal = false;
  // The owner comes back before this window goes, so that it is the one activated.
  if (ownerWasEnabled) EnableWindow(FOwner, TRUE);
  DestroyHandle();
  if (quit) PostQuitMessage(exitCode);  // the outer loop must see it too
  return FModalResult != 0 ? FModalResult : IDCANCEL;
}

void TForm::Close(int result) {
  if (FModal) {
    FModalResult = result;
  } else if (Handle()) {
    SendMessageW(Handle(), WM_CLOSE, 0, 0);
  }
}

bool TForm::WndProc(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

LRESULT CALLBACK TForm::StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    form->FWindow.Reset(window);
  }
  auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  try {
    return form->Dispatch(window, message, wParam, lParam);
  } catch (const std::exception& e) {
    // Nothing may unwind through Windows' frames: report and carry on, like a toolkit would.
    const std::string what = e.what();
    ShowMessageBox(window, FromUtf8(what), u"Error", MB_OK | MB_ICONERROR);
  } catch (...) {
    ShowMessageBox(window, u"Unexpected error", u"Error", MB_OK | MB_ICONERROR);
  }
  return 0;
}

LRESULT TForm::Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (WndProc(message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (lParam != 0 && HIWORD(wParam) == BN_CLICKED) {
        if (TControlEntry* c = FindById(id); c && c->Click) {
          Handler handler = c->Click;  // the handler may change the table
          handler();
          return 0;
        }
      }
      // Enter and Esc, as the dialog manager reports them.
      if (FModal && (id == IDOK || id == IDCANCEL)) {
        Close(id);
        return 0;
      }
      break;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->code == NM_CLICK || header->code == NM_RETURN) {
        if (TControlEntry* c = FindById(static_cast<int>(header->idFrom)); c && c->Click) {
          Handler handler = c->Click;
          handler();
          return 0;
        }
      }
      break;
    }
    case WM_DROPFILES:
      DropFiles(reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_ACTIVATE: {
      // As a dialog box does: the control that had the focus gets it back when the window
      // is active again (after a message box, or another program), not the window itself,
      // where typing would go nowhere.
      if (LOWORD(wParam) == WA_INACTIVE) {
        FFocusedControl = {};
        HWND focus = GetFocus();
        for (const TControlEntry& c : FControls)
          if (focus && (c.Window == focus || IsChild(c.Window, focus)))
            FFocusedControl = c.Layout.Name;
        return 0;
      }
      HWND control = Control(FFocusedControl);
      if (HIWORD(wParam) == 0 && control && IsWindowEnabled(control) && IsWindowVisible(control)) {
        SetFocus(control);
        return 0;
      }
      break;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: Windows' rectangle for the window there, and
      // everything laid out again at the new DPI.
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      LayOut(LOWORD(wParam));
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    }
    case WM_GETMINMAXINFO: {
      // The fixed size is the size, even where it is larger than the screen.
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMaxTrackSize.x = std::max<LONG>(info->ptMaxTrackSize.x, FWindowSize.cx);
      info->ptMaxTrackSize.y = std::max<LONG>(info->ptMaxTrackSize.y, FWindowSize.cy);
      return 0;
    }
    case WM_CLOSE:
      if (FModal) {
        Close(IDCANCEL);
        return 0;
      }
      FormClose();
      break;  // DefWindowProc destroys the window
    case WM_DESTROY:
      FormDestroy();
      if (FIsMainForm) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      FWindow.Release();
      for (auto& c : FControls) c.Window = nullptr;
      return DefWindowProcW(window, message, wParam, lParam);
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool TForm::IsForm(HWND window) {
  return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)) == &StaticWndProc;
}

namespace {

void DispatchOne(MSG& msg) {
  HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
  // Tab and Shift+Tab between a form's controls, as in a dialog.
  if (root && TForm::IsForm(root) && IsDialogMessageW(root, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

}  // namespace

bool HandleMessage(int& exitCode) {
  MSG msg;
  const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
  if (got == 0 || got == -1) {
    exitCode = got == 0 ? static_cast<int>(msg.wParam) : 1;
    return false;
  }
  DispatchOne(msg);
  return true;
}

void ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    DispatchOne(msg);
  }
}

int Run(TForm& mainForm) {
  mainForm.SetMainForm(true);
  mainForm.Show();
  int exitCode = 0;
  while (mainForm.Handle() && HandleMessage(exitCode)) {
  }
  return exitCode;
}

void SetProgressMax(HWND bar, uint32_t max) {
  const LONG_PTR shift = max > static_cast<uint32_t>(INT_MAX) ? 1 : 0;
  if (GetWindowLongPtrW(bar, GWLP_USERDATA) != shift) SetWindowLongPtrW(bar, GWLP_USERDATA, shift);
  const auto high = static_cast<int>(max >> shift);
  // The control repaints on a change of range, even to the same one: keep it for real changes.
  if (SendMessageW(bar, PBM_GETRANGE, TRUE, 0) != 0 ||
      SendMessageW(bar, PBM_GETRANGE, FALSE, 0) != high)
    SendMessageW(bar, PBM_SETRANGE32, 0, high);
}

void SetProgressPosition(HWND bar, uint32_t position) {
  const auto shift = static_cast<int>(GetWindowLongPtrW(bar, GWLP_USERDATA));
  const auto low = static_cast<int64_t>(SendMessageW(bar, PBM_GETRANGE, TRUE, 0));
  const auto high = static_cast<int64_t>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0));
  const int64_t scaled = std::clamp<int64_t>(position >> shift, low, high);
  const auto current = static_cast<int64_t>(SendMessageW(bar, PBM_GETPOS, 0, 0));
  if (scaled == current) return;
  // Each change of position repaints the control at once, a slow step when a large join
  // reports a million chunks. A change too small to move the bar by a pixel is left out;
  // the ends are always shown.
  RECT client{};
  GetClientRect(bar, &client);
  const int64_t width = client.right - client.left;
  if (scaled > low && scaled < high && width > 0) {
    const int64_t span = high - low;
    if ((current - low) * width / span == (scaled - low) * width / span) return;
  }
  SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(scaled), 0);
}

bool TOpenDialog::Execute(HWND owner) {
  std::wstring filter(Filter);
  std::replace(filter.begin(), filter.end(), L'|', L'\0');
  filter.push_back(L'\0');  // the list ends with an empty pair
  const std::wstring title(Title);
  const std::wstring defaultExt(DefaultExt);
  std::wstring file = ToWide(FileName);
  std::vector<wchar_t> buffer(32768, L'\0');
  std::copy_n(file.begin(), std::min(file.size(), buffer.size() - 1), buffer.begin());

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = defaultExt.c_str();
  ofn.Flags = Options | OFN_EXPLORER | OFN_ENABLESIZING;
  if (!GetOpenFileNameW(&ofn)) return false;
  FileName = FromWide(buffer.data());
  return true;
}

int ShowMessageBox(HWND owner, const String& text, const String& caption, UINT flags) {
  return MessageBoxW(owner, ToWide(text).c_str(), ToWide(caption).c_str(), flags);
}

namespace {

struct TItemListTraits {
  using Type = PIDLIST_ABSOLUTE;
  static Type Invalid() { return nullptr; }
  static void Close(Type list) { CoTaskMemFree(list); }
};

int CALLBACK StartFolder(HWND dialog, UINT message, LPARAM, LPARAM start) {
  if (message == BFFM_INITIALIZED) SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, start);
  return 0;
}

}  // namespace

bool BrowseForFolder(HWND owner, const String& title, String& folder) {
  const std::wstring caption = ToWide(title);
  const std::wstring start = ToWide(folder);
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.lpszTitle = caption.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  info.lpfn = &StartFolder;
  info.lParam = reinterpret_cast<LPARAM>(start.c_str());
  const TUniqueHandle<TItemListTraits> chosen(SHBrowseForFolderW(&info));
  if (!chosen) return false;
  // A long path: the size of the buffer is given, not assumed to be MAX_PATH.
  std::vector<wchar_t> path(32768, L'\0');
  if (!SHGetPathFromIDListEx(chosen.Get(), path.data(), static_cast<DWORD>(path.size()),
                             GPFIDL_DEFAULT))
    return false;
  folder = FromWide(path.data());
  return true;
}

namespace {
std::function<void(HWND, const String&)>& ShellOpenOverride() {
  static std::function<void(HWND, const String&)> handler;
  return handler;
}
}  // namespace

void ShellOpen(HWND parent, const String& target) {
  if (ShellOpenOverride()) {
    ShellOpenOverride()(parent, target);
    return;
  }
  ShellExecuteW(parent, L"open", ToWide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void SetShellOpenForTesting(std::function<void(HWND, const String&)> handler) {
  ShellOpenOverride() = std::move(handler);
}

namespace {
std::function<TComPtr<ITaskbarList3>()>& TaskbarOverride() {
  static std::function<TComPtr<ITaskbarList3>()> factory;
  return factory;
}
}  // namespace

TComPtr<ITaskbarList3> TaskbarList() {
  if (TaskbarOverride()) return TaskbarOverride()();
  ITaskbarList3* object = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                              reinterpret_cast<void**>(&object))))
    return {};
  TComPtr<ITaskbarList3> taskbar(object);
  if (FAILED(taskbar.Get()->HrInit())) return {};
  return taskbar;
}

void SetTaskbarListForTesting(std::function<TComPtr<ITaskbarList3>()> factory) {
  TaskbarOverride() = std::move(factory);
}

String Format(std::u16string_view format, std::initializer_list<String> args) {
  String out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's') {
      if (next != args.end()) out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace quillop::ui
