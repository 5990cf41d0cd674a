// The About box, opened from the main window's About button and read while it is shown.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include "GuiSupport.h"
#include "ui/AboutUnit.h"
#include "ui/MainUnit.h"

namespace quillop::testing {
namespace {

using namespace std::chrono_literals;

struct ControlSeen {
  std::wstring cls, text;
  RECT rect;
  int fontHeight;
  int shownInk, wholeInk;     // for static texts and buttons: the caption as drawn, and whole
  int height, oneLineHeight;  // for the link: its height at its width, and on one line
};

// Everything read from the shown box, on the watcher's thread.
struct AboutSeen {
  std::wstring caption;
  RECT client{}, frame{};
  DWORD style = 0, exStyle = 0;
  bool ownerDisabled = false;
  HWND owner = nullptr;
  std::vector<ControlSeen> controls;  // in z-order, the order Tab follows
  std::wstring linkUrl;
};

constexpr std::wstring_view ShownLinkText = L" http://www.quillop.example.org";

TEST(AboutFormTest, ShowsNameRightsAndLinkAtTheDisplaysDpiAndClosesWithOk) {
  ui::TQuillopForm main;
  ASSERT_NE(main.Handle(), nullptr) << "no window: the window tests need an X display";
  main.Show();
  PumpFor(50ms);

  std::vector<std::pair<HWND, String>> opened;
  ui::SetShellOpenForTesting(
      [&](HWND parent, const String& target) { opened.emplace_back(parent, target); });
  AboutSeen seen;
  HWND aboutWindow = nullptr;
  TWindowWatcher watcher(
      [](HWND w) { return ClassOf(w) == L"TAboutForm"; },
      [&](HWND about) {
        aboutWindow = about;
        seen.caption = WindowText(about);
        GetClientRect(about, &seen.client);
        GetWindowRect(about, &seen.frame);
        seen.style = static_cast<DWORD>(GetWindowLongPtrW(about, GWL_STYLE));
        seen.exStyle = static_cast<DWORD>(GetWindowLongPtrW(about, GWL_EXSTYLE));
        seen.owner = GetWindow(about, GW_OWNER);
        seen.ownerDisabled = !IsWindowEnabled(main.Handle());
        SetFocus(nullptr);
        for (HWND c = GetWindow(about, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
          ControlSeen cs{ClassOf(c), WindowText(c), RectInParent(c), FontHeightOf(c), 0, 0, 0, 0};
          if (cs.cls == L"SysLink") {
            SIZE size{};
            cs.height =
                static_cast<int>(SendMessageW(c, LM_GETIDEALHEIGHT, cs.rect.right - cs.rect.left,
                                              reinterpret_cast<LPARAM>(&size)));
            cs.oneLineHeight = static_cast<int>(
                SendMessageW(c, LM_GETIDEALHEIGHT, 0x7FFF, reinterpret_cast<LPARAM>(&size)));
            cs.wholeInk = TextWidth(c, ShownLinkText);
          } else {
            cs.shownInk = ShownInkWidth(c, cs.cls == L"Button" ? Scaled(5, TestDpi()) : 0);
            cs.wholeInk = WholeInkWidth(c, cs.text);
          }
          seen.controls.push_back(cs);
        }
        HWND link = FindWindowExW(about, nullptr, WC_LINK, nullptr);
        LITEM item{};
        item.mask = LIF_ITEMINDEX | LIF_URL;
        item.iLink = 0;
        if (link && SendMessageW(link, LM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)))
          seen.linkUrl = item.szUrl;
        // A click on the link text: past the leading space, inside the address.
        const int x = Scaled(40, TestDpi()), y = Scaled(9, TestDpi());
        if (link) {
          SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
          SendMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
        }
        PostMessageW(GetDlgItem(about, 102), BM_CLICK, 0, 0);  // OkButton
      });
  SendMessageW(main.Control("AboutButton"), BM_CLICK, 0, 0);  // returns once the box has closed
  ui::SetShellOpenForTesting(nullptr);

  ASSERT_EQ(watcher.Seen(), 1);
  EXPECT_EQ(seen.caption, L"About");
  const int dpi = TestDpi();
  EXPECT_EQ(seen.client.right, Scaled(292, dpi));
  EXPECT_EQ(seen.client.bottom, Scaled(137, dpi));
  EXPECT_EQ(seen.style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
  EXPECT_TRUE(seen.style & WS_SYSMENU);
  EXPECT_FALSE(seen.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME))
      << "a dialog border with the system menu only";
  EXPECT_TRUE(seen.exStyle & WS_EX_DLGMODALFRAME);
  EXPECT_EQ(seen.owner, main.Handle());
  EXPECT_TRUE(seen.ownerDisabled) << "modal: the main window waits";
  EXPECT_TRUE(IsWindowEnabled(main.Handle())) << "and is back afterwards";
  EXPECT_FALSE(IsWindow(aboutWindow)) << "released when closed";

  RECT mainFrame{};
  GetWindowRect(main.Handle(), &mainFrame);
  EXPECT_NEAR((seen.frame.left + seen.frame.right) / 2, (mainFrame.left + mainFrame.right) / 2, 1)
      << "centred on the main window";
  EXPECT_NEAR((seen.frame.top + seen.frame.bottom) / 2, (mainFrame.top + mainFrame.bottom) / 2, 1);

  struct Expected {
    std::wstring_view cls;
    int left, top, width, height;  // at 96 DPI
    std::wstring_view text;
  };
  const Expected expected[] = {
      {L"Static", 24, 16, 100, 17, L"Quillop 1.0"},
      {L"Static", 24, 39, 200, 17, L"Copyright (C) 2013 The Quillop Authors"},
      {L"Button", 209, 104, 75, 25, L"OK"},
      {L"SysLink", 24, 72, 0, 19,
       L" <a href=\"http://www.quillop.example.org\">http://www.quillop.example.org</a>"},
  };
  ASSERT_EQ(seen.controls.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const ControlSeen& c = seen.controls[i];
    const Expected& e = expected[i];
    EXPECT_EQ(c.cls, e.cls);
    EXPECT_EQ(c.rect.left, Scaled(e.left, dpi));
    EXPECT_EQ(c.rect.top, Scaled(e.top, dpi));
    EXPECT_EQ(c.rect.bottom - c.rect.top, Scaled(e.height, dpi));
    EXPECT_EQ(c.text, e.text);
    EXPECT_EQ(c.fontHeight, Scaled(-11, dpi));
    if (e.cls == L"SysLink") {
      // As wide as its text and no wider than the box: the address on one line.
      EXPECT_GE(c.rect.right - c.rect.left, c.wholeInk);
      EXPECT_LE(c.rect.right, seen.client.right);
      EXPECT_EQ(c.height, c.oneLineHeight) << "one line";
    } else {
      if (e.cls == L"Button" || dpi == 96) {
        EXPECT_EQ(c.rect.right - c.rect.left, Scaled(e.width, dpi));
      }
      EXPECT_EQ(c.shownInk, c.wholeInk) << "the caption fits";
    }
  }
  EXPECT_EQ(seen.linkUrl, L"http://www.quillop.example.org");
  ASSERT_EQ(opened.size(), 1u) << "the link's click asks the shell to open the address";
  EXPECT_EQ(opened[0].first, aboutWindow);
  EXPECT_EQ(opened[0].second, u"http://www.quillop.example.org");
}

// The About box is centred on the main window and kept inside the work area of
// the main window's monitor, on every monitor the display has (under Xvfb one;
// a monitor left of or above the primary one has negative coordinates): with the
// main window in the middle of a monitor, and half off its top left and its
// bottom right corners.
// A monitor enumeration callback: of the system's calling convention, which a lambda is not
// on 32-bit Windows.
BOOL CALLBACK CollectWorkArea(HMONITOR monitor, HDC, LPRECT, LPARAM found) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info))
    reinterpret_cast<std::vector<RECT>*>(found)->push_back(info.rcWork);
  return TRUE;
}

TEST(AboutFormTest, CentredOnTheMainWindowWithinItsMonitorsWorkArea) {
  ui::TQuillopForm main;
  ASSERT_NE(main.Handle(), nullptr) << "no window: the window tests need an X display";
  std::vector<RECT> works;
  EnumDisplayMonitors(nullptr, nullptr, CollectWorkArea, reinterpret_cast<LPARAM>(&works));
  ASSERT_FALSE(works.empty());
  RECT mainFrame{};
  GetWindowRect(main.Handle(), &mainFrame);
  const int w = mainFrame.right - mainFrame.left, h = mainFrame.bottom - mainFrame.top;
  for (const RECT& work : works) {
    SCOPED_TRACE(::testing::Message() << "work area " << work.left << "," << work.top << " - "
                                      << work.right << "," << work.bottom);
    const POINT places[] = {
        {(work.left + work.right - w) / 2, (work.top + work.bottom - h) / 2},
        {work.left - w / 2, work.top - h / 2},
        {work.right - w / 2, work.bottom - h / 2},
    };
    for (size_t i = 0; i < std::size(places); ++i) {
      const POINT at = places[i];
      SCOPED_TRACE(::testing::Message() << "main window at " << at.x << "," << at.y);
      SetWindowPos(main.Handle(), nullptr, at.x, at.y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      ui::TAboutForm about(main.Handle());
      RECT box{};
      GetWindowRect(about.Handle(), &box);
      EXPECT_GE(box.left, work.left);
      EXPECT_GE(box.top, work.top);
      EXPECT_LE(box.right, work.right);
      EXPECT_LE(box.bottom, work.bottom);
      if (i == 0) {
        EXPECT_NEAR((box.left + box.right) / 2, at.x + w / 2, 1) << "centred on the main window";
        EXPECT_NEAR((box.top + box.bottom) / 2, at.y + h / 2, 1);
      }
    }
  }
}

// The About box closes on Enter (as OK) and on Esc (as a cancel), whichever control has the focus.
TEST(AboutFormTest, EnterAndEscCloseTheBox) {
  ui::TQuillopForm main;
  ASSERT_NE(main.Handle(), nullptr) << "no window: the window tests need an X display";
  main.Show();
  for (const auto& keyResult : {std::pair{VK_RETURN, IDOK}, {VK_ESCAPE, IDCANCEL}}) {
    const UINT key = keyResult.first;
    SCOPED_TRACE(key);
    ui::TAboutForm about(main.Handle());
    TWindowWatcher watcher(
        [](HWND w) { return ClassOf(w) == L"TAboutForm"; },
        [key](HWND box) { PostKey(GetDlgItem(box, 102), key); });  // OK has the focus
    EXPECT_EQ(about.ShowModal(), keyResult.second);
    EXPECT_EQ(watcher.Seen(), 1);
    EXPECT_EQ(about.Handle(), nullptr) << "closed";
  }
}

}  // namespace
}  // namespace quillop::testing
