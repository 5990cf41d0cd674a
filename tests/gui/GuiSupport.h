// Scaffolding of the window tests: pumping the test thread's messages until
// something has happened, and a watcher thread that finds the modal windows the
// program opens (message boxes, open dialogs, the About box), reads them and
// dismisses them while the test thread is inside their modal loops.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ui/Forms.h"

namespace quillop::testing {

inline std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

inline std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

// A window's place and size within its parent's client area.
inline RECT RectInParent(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(window), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The DPI the display is set to for this run (the Wine prefix's LogPixels): the window
// tests run once per DPI, told which by QUILLOP_TEST_DPI; 96 when it is not set.
inline int TestDpi() {
  const char* dpi = std::getenv("QUILLOP_TEST_DPI");
  return dpi && *dpi ? std::atoi(dpi) : 96;
}

// A 96-DPI figure at `dpi`, rounded to the nearest pixel, halves away from zero.
inline int Scaled(int value, int dpi) { return static_cast<int>(std::lround(value * dpi / 96.0)); }

// The width `text` takes in the font `window` draws with.
inline int TextWidth(HWND window, std::wstring_view text) {
  HDC dc = GetDC(window);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0)));
  SIZE extent{};
  GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &extent);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return static_cast<int>(extent.cx);
}

inline int FontHeightOf(HWND window) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)), sizeof(font), &font);
  return font.lfHeight;
}

// How wide the dark pixels (text) of a drawing are, from the leftmost to the rightmost
// column; `margin` columns and rows at each edge are left out (a button's frame).
inline int InkWidth(HDC dc, HBITMAP bitmap, int width, int height, int margin) {
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  GetDIBits(dc, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
  int first = width, last = -1;
  for (int y = margin; y < height - margin; ++y)
    for (int x = margin; x < width - margin; ++x) {
      const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
      if ((p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF) < 3 * 100) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  return last < 0 ? 0 : last - first + 1;
}

// The width of the text a control shows, as drawn: less than its caption's own when cut off.
inline int ShownInkWidth(HWND control, int margin) {
  RECT r{};
  GetClientRect(control, &r);
  HDC screen = GetDC(control);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, r.right, r.bottom);
  ReleaseDC(control, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
  SelectObject(dc, old);
  const int width = InkWidth(dc, bitmap, r.right, r.bottom, margin);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return width;
}

// The width of `text` drawn whole in the control's font, black on white.
inline int WholeInkWidth(HWND control, std::wstring_view text) {
  HDC screen = GetDC(control);
  HDC dc = CreateCompatibleDC(screen);
  const int width = 2 * TextWidth(control, text) + 16, height = 3 * std::abs(FontHeightOf(control));
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  ReleaseDC(control, screen);
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  RECT all{0, 0, width, height};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  HGDIOBJ oldFont =
      SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  TextOutW(dc, 8, 4, text.data(), static_cast<int>(text.size()));
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBitmap);
  const int ink = InkWidth(dc, bitmap, width, height, 0);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return ink;
}

// One control of a form's layout as designed, written out independently of the program's
// table.
struct ExpectedControl {
  std::string_view name;
  std::wstring_view cls;
  int left, top, width, height;
  std::wstring_view caption;
};

// A form's client area, every control's rectangle and the font at `dpi`: the table's figures
// scaled, and every caption within its control.
inline void ExpectFormLaidOutAt(const ui::TForm& form, std::span<const ExpectedControl> controls,
                                SIZE client96, int dpi) {
  SCOPED_TRACE("at " + std::to_string(dpi) + " DPI");
  EXPECT_EQ(form.Dpi(), dpi);
  RECT client{};
  GetClientRect(form.Handle(), &client);
  EXPECT_EQ(client.right, Scaled(client96.cx, dpi));
  EXPECT_EQ(client.bottom, Scaled(client96.cy, dpi));
  for (const ExpectedControl& e : controls) {
    SCOPED_TRACE(std::string(e.name));
    HWND c = form.Control(e.name);
    const RECT r = RectInParent(c);
    EXPECT_EQ(r.top, Scaled(e.top, dpi));
    EXPECT_EQ(r.bottom - r.top, Scaled(e.height, dpi));
    if (!e.caption.empty() && dpi != 96) {
      // A label or button may widen for its caption: no narrower than the table's width,
      // inside the window, and what it takes beyond that is in no other control.
      const RECT table{Scaled(e.left, dpi), r.top, Scaled(e.left, dpi) + Scaled(e.width, dpi),
                       r.bottom};
      EXPECT_LE(r.left, table.left);
      EXPECT_GE(r.right, table.right);
      EXPECT_GE(r.left, 0);
      EXPECT_LE(r.right, client.right);
      for (const RECT& extra : {RECT{r.left, r.top, table.left, r.bottom},
                                RECT{table.right, r.top, r.right, r.bottom}}) {
        for (const ExpectedControl& other : controls) {
          RECT overlap{}, o = RectInParent(form.Control(other.name));
          if (other.name != e.name) {
            EXPECT_FALSE(IntersectRect(&overlap, &extra, &o)) << "overlaps " << other.name;
          }
        }
      }
    } else {
      EXPECT_EQ(r.left, Scaled(e.left, dpi));
      EXPECT_EQ(r.right - r.left, Scaled(e.width, dpi));
    }
    EXPECT_EQ(FontHeightOf(c), Scaled(-11, dpi));
    if (!e.caption.empty()) {
      // Drawn whole: the caption cut off at the control's edge would be narrower.
      EXPECT_EQ(ShownInkWidth(c, e.cls == L"Button" ? Scaled(5, dpi) : 0),
                WholeInkWidth(c, e.caption))
          << "the caption fits";
    }
  }
}

// A key pressed in `window`, as the message loop gets it from the keyboard.
inline void PostKey(HWND window, UINT key) {
  PostMessageW(window, WM_KEYDOWN, key, 1);
  PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

// Handles the test thread's messages, as the program's loop does, until `done` holds.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ui::ProcessMessages();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

inline void PumpFor(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

// Calls `onWindow` on its own thread, once for each new visible top-level window of
// the test thread that `match` accepts. It runs while the test thread sits in a modal
// loop, which serves the messages this thread sends.
class TWindowWatcher {
 public:
  TWindowWatcher(std::function<bool(HWND)> match, std::function<void(HWND)> onWindow)
      : FThreadId(GetCurrentThreadId()),
        FMatch(std::move(match)),
        FOnWindow(std::move(onWindow)),
        FThread([this] { Watch(); }) {}
  ~TWindowWatcher() {
    FStop = true;
    FThread.join();
  }
  int Seen() const { return FSeen.load(); }

 private:
  static BOOL CALLBACK AddVisible(HWND window, LPARAM found) {
    if (IsWindowVisible(window)) reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    return TRUE;
  }
  void Watch() {
    while (!FStop) {
      std::vector<HWND> found;
      EnumThreadWindows(FThreadId, &AddVisible, reinterpret_cast<LPARAM>(&found));
      for (HWND window : found) {
        if (FHandled.count(window) || !FMatch(window)) continue;
        FHandled.insert(window);
        ++FSeen;
        FOnWindow(window);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  DWORD FThreadId;
  std::function<bool(HWND)> FMatch;
  std::function<void(HWND)> FOnWindow;
  std::set<HWND> FHandled;
  std::atomic<bool> FStop{false};
  std::atomic<int> FSeen{0};
  std::thread FThread;
};

inline bool IsDialogBox(HWND window) { return ClassOf(window) == L"#32770"; }
// A message box that asks, with Yes and No, rather than tells.
inline bool IsQuestionBox(HWND window) {
  return IsDialogBox(window) && GetDlgItem(window, IDYES) != nullptr;
}

// What a message box showed.
struct TMessageBoxSeen {
  std::wstring Caption;
  std::wstring Text;
  bool HasOk = false;
  bool HasCancel = false;
  bool HasYes = false;
  bool HasNo = false;
  int DefaultButton = 0;  // the button Enter presses
  HICON Icon = nullptr;   // null when the box shows none
  HWND Owner = nullptr;
};

// Reads every message box the test thread opens that tells something and closes it
// with OK; or, made with IDYES or IDNO, every one that asks, answered so.
class TMessageBoxes {
 public:
  explicit TMessageBoxes(int answer = IDOK)
      : FAnswer(answer),
        FWatcher(
            [answer](HWND w) { return IsDialogBox(w) && IsQuestionBox(w) == (answer != IDOK); },
            [this](HWND box) { Read(box); }) {}
  std::vector<TMessageBoxSeen> Seen() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FSeen;
  }
  size_t Count() const { return Seen().size(); }

 private:
  void Read(HWND box) {
    TMessageBoxSeen seen;
    seen.Caption = WindowText(box);
    seen.Owner = GetWindow(box, GW_OWNER);
    wchar_t text[2048] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 2048);  // a message box's text control
    seen.Text = text;
    seen.HasOk = GetDlgItem(box, IDOK) != nullptr;
    seen.HasCancel = GetDlgItem(box, IDCANCEL) != nullptr;
    seen.HasYes = GetDlgItem(box, IDYES) != nullptr;
    seen.HasNo = GetDlgItem(box, IDNO) != nullptr;
    for (int id : {IDOK, IDCANCEL, IDYES, IDNO}) {
      HWND button = GetDlgItem(box, id);
      if (button && (GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
        seen.DefaultButton = id;
    }
    // The icon control is 20 on Windows and 0x440 in Wine's message box.
    for (int id : {20, 0x440}) {
      HWND icon = GetDlgItem(box, id);
      if (icon && IsWindowVisible(icon))
        seen.Icon = reinterpret_cast<HICON>(SendMessageW(icon, STM_GETICON, 0, 0));
    }
    {
      std::lock_guard<std::mutex> lock(FLock);
      FSeen.push_back(seen);
    }
    PostMessageW(box, WM_COMMAND, FAnswer, 0);
  }

  const int FAnswer;
  mutable std::mutex FLock;
  std::vector<TMessageBoxSeen> FSeen;
  TWindowWatcher FWatcher;  // last: it stops before the records go
};

}  // namespace quillop::testing
