// The main window, made for real and driven through its controls.
#include <windows.h>
// after windows.h
#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "GuiAudio.h"
#include "GuiSupport.h"
#include "engine/AudioProbe.h"
#include "engine/MP3WrapThread.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"
#include "support/WrapFixture.h"
#include "ui/MainUnit.h"

namespace quillop::testing {
namespace {

using namespace std::chrono_literals;

// Every PBM_SETRANGE32 and PBM_SETPOS the progress bar receives, in order.
class TProgressRecorder {
 public:
  struct Call {
    bool IsRange;
    uint32_t Value;
  };
  explicit TProgressRecorder(HWND bar) : FBar(bar) {
    SetWindowSubclass(FBar, &Proc, 1, reinterpret_cast<DWORD_PTR>(this));
  }
  ~TProgressRecorder() {
    if (IsWindow(FBar)) RemoveWindowSubclass(FBar, &Proc, 1);
  }
  std::vector<Call> Calls;
  std::vector<uint32_t> Positions() const {
    std::vector<uint32_t> out;
    for (const auto& c : Calls)
      if (!c.IsRange) out.push_back(c.Value);
    return out;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                               DWORD_PTR self) {
    auto* recorder = reinterpret_cast<TProgressRecorder*>(self);
    if (message == PBM_SETRANGE32) recorder->Calls.push_back({true, static_cast<uint32_t>(lParam)});
    if (message == PBM_SETPOS) recorder->Calls.push_back({false, static_cast<uint32_t>(wParam)});
    return DefSubclassProc(window, message, wParam, lParam);
  }
  HWND FBar;
};

struct BarState {
  int Low, High, Pos;
  bool operator==(const BarState&) const = default;
};
BarState StateOf(HWND bar) {
  PBRANGE range{};
  SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  return {range.iLow, range.iHigh, static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0))};
}

constexpr std::array<std::string_view, 6> JoinInputs = {
    "JoinButton", "BrowseButton1", "BrowseButton2", "Edit1", "Edit2", "Edit3"};

std::wstring Wide(const String& s) { return ToWide(s); }

template <size_t N>
std::vector<uint8_t> Bytes(const unsigned char (&bytes)[N]) {
  return {bytes, bytes + N};
}

// A path as the index stores it, one byte a character (the tests' paths are ASCII).
std::string Stored(const String& path) { return std::string(path.begin(), path.end()); }

// The bytes copied so far after each chunk: each file is copied in chunks of at most 8192 bytes.
std::vector<uint32_t> CopyProgress(std::initializer_list<size_t> sizes) {
  std::vector<uint32_t> out;
  uint32_t copied = 0;
  for (size_t size : sizes) {
    for (size_t done = 0; done < size;) {
      const size_t chunk = std::min<size_t>(8192, size - done);
      done += chunk;
      copied += static_cast<uint32_t>(chunk);
      out.push_back(copied);
    }
  }
  return out;
}

// The window shows the latest progress a few dozen times a second, not every event: what
// it showed is a rising selection of the events' positions.
void ExpectRisingSelection(const std::vector<uint32_t>& shown,
                           const std::vector<uint32_t>& events) {
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_TRUE(std::find(events.begin(), events.end(), shown[i]) != events.end())
        << shown[i] << " is no event's position";
    if (i > 0) {
      EXPECT_GT(shown[i], shown[i - 1]) << "in order";
    }
  }
}

// The bar's positions: a rising selection of the events', then the reset to 0. A join
// that ends within one delivery of events shows nothing: the bar stays at 0.
void ExpectShownInOrder(std::vector<uint32_t> shown, const std::vector<uint32_t>& events) {
  if (shown.empty()) return;
  EXPECT_EQ(shown.back(), 0u) << "the reset comes last";
  shown.pop_back();
  ExpectRisingSelection(shown, events);
}

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = std::make_unique<ui::TQuillopForm>();
    ASSERT_NE(form->Handle(), nullptr)
        << "no window: the window tests need an X display (Xvfb; scripts/test-all.sh sets DISPLAY)";
    form->Show();
    SetForegroundWindow(form->Handle());
    PumpFor(50ms);
  }
  void TearDown() override { form.reset(); }

  HWND Control(std::string_view name) const { return form->Control(name); }
  void Type(std::string_view name, const String& text) {
    SetWindowTextW(Control(name), Wide(text).c_str());
  }
  void Click(std::string_view name) { SendMessageW(Control(name), BM_CLICK, 0, 0); }
  // Sources a.mp3 and b.mp3 in the scratch folder, in the two file fields; out.mp3 as the name.
  void FillIn(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    WriteFile(dir / "a.mp3", a);
    WriteFile(dir / "b.mp3", b);
    Type("Edit1", dir.str("a.mp3"));
    Type("Edit2", dir.str("b.mp3"));
    Type("Edit3", u"out.mp3");
  }
  // The same with two sources of 400 MiB, read at memory speed (sparse ones): large enough
  // that the join is still running when the test closes the window.
  void FillInLarge() {
    for (const char* name : {"a.mp3", "b.mp3"}) {
      std::ofstream(dir / name, std::ios::binary).close();
      std::filesystem::resize_file(dir / name, 400u << 20);
    }
    Type("Edit1", dir.str("a.mp3"));
    Type("Edit2", dir.str("b.mp3"));
    Type("Edit3", u"out.mp3");
  }

  // The message boxes seen so far, once `count` of them have been shown.
  std::vector<TMessageBoxSeen> WaitForBoxes(TMessageBoxes& boxes, size_t count = 1) {
    EXPECT_TRUE(PumpUntil([&] { return boxes.Count() >= count; })) << "no message box came";
    PumpFor(30ms);  // the box's modal loop ends
    return boxes.Seen();
  }

  // Clicks Join, answers any question with `answer` and expects the join to complete; returns
  // the questions asked.
  std::vector<TMessageBoxSeen> JoinAnswering(int answer) {
    TMessageBoxes questions(answer);
    TMessageBoxes told;
    Click("JoinButton");
    const auto seen = WaitForBoxes(told);
    EXPECT_EQ(seen.size(), 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].Text, L"Completed");
    }
    return questions.Seen();
  }

  void ExpectIdle() {
    for (auto name : JoinInputs) EXPECT_TRUE(IsWindowEnabled(Control(name))) << name;
    EXPECT_EQ(StateOf(Control("ProgressBar1")), (BarState{0, 100, 0}));
  }

  // What the engine itself writes for the same sources.
  std::vector<uint8_t> EngineJoin(const TStringList& sources) {
    std::filesystem::create_directories(dir / "engine");
    TMP3WrapperThread worker(true);
    worker.Wrap(dir.str("engine\\out.mp3"), sources);
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(worker.CompletedStatus(), StatusOk);
    return ReadFile(dir / "engine" / "out.mp3");
  }

  TempDir dir;
  std::unique_ptr<ui::TQuillopForm> form;
};

// The table below is the window's layout as designed, written out independently.
const ExpectedControl MainControls[] = {
    {"StaticText1", L"Static", 16, 16, 413, 17,
     L"1. Browse and select the forst mp3 file to join  with the mp3 file selected in the step 2"},
    {"StaticText2", L"Static", 16, 88, 435, 17,
     L"2. Browse and select the second mp3 file to join with the mp3 file selected in step 1 "
     L"above"},
    {"StaticText3", L"Static", 16, 160, 248, 17,
     L"3. Input  a name for the resulting mp3 after joining"},
    {"StaticText4", L"Static", 16, 233, 14, 17, L"4."},
    {"StaticText5", L"Static", 16, 304, 282, 17,
     L"5. Output file is located in same folder as the second  mp3"},
    {"BrowseButton1", L"Button", 471, 37, 75, 25, L"Browse..."},
    {"BrowseButton2", L"Button", 471, 109, 75, 25, L"Browse..."},
    {"JoinButton", L"Button", 28, 225, 61, 25, L"Join"},
    {"AboutButton", L"Button", 486, 296, 75, 25, L"About"},
    {"OpenOutputFolderButton", L"Button", 360, 296, 120, 25, L"Open Output folder..."},
    {"Edit1", L"Edit", 16, 39, 449, 21, L""},
    {"Edit2", L"Edit", 16, 111, 449, 21, L""},
    {"Edit3", L"Edit", 8, 183, 449, 21, L""},
    {"ProgressBar1", L"msctls_progress32", 95, 225, 466, 25, L""},
};

void ExpectLaidOutAt(const ui::TQuillopForm& form, int dpi) {
  SetFocus(form.Control("Edit1"));  // no button draws its focus frame
  ExpectFormLaidOutAt(form, MainControls, {576, 356}, dpi);
}

TEST_F(MainFormTest, LaidOutAsDesignedAtTheDisplaysDpi) {
  HWND window = form->Handle();
  EXPECT_EQ(WindowText(window), L"Quillop");
  EXPECT_EQ(ClassOf(window), L"TQuillopForm");
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), TestDpi()) << "the display's DPI for this run";
  ReleaseDC(nullptr, screen);
  ExpectLaidOutAt(*form, TestDpi());

  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  EXPECT_EQ(style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "no maximise box";
  EXPECT_FALSE(style & WS_THICKFRAME) << "not resizable";
  EXPECT_FALSE(style & WS_POPUP);
  EXPECT_EQ(GetClassLongPtrW(window, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1) << "button face";

  // Centred on the desktop's work area; larger than it (200 % on a small screen), from its
  // top-left corner, title bar on the screen.
  RECT area{}, frame{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  GetWindowRect(window, &frame);
  if (frame.right - frame.left <= area.right - area.left)
    EXPECT_NEAR(frame.left - area.left, area.right - frame.right, 1);
  else
    EXPECT_EQ(frame.left, area.left);
  if (frame.bottom - frame.top <= area.bottom - area.top)
    EXPECT_NEAR(frame.top - area.top, area.bottom - frame.bottom, 1);
  else
    EXPECT_EQ(frame.top, area.top);

  // Children in z-order, which is the order Tab follows.
  std::vector<HWND> children;
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    children.push_back(c);
  ASSERT_EQ(children.size(), std::size(MainControls));
  for (size_t i = 0; i < children.size(); ++i) {
    const ExpectedControl& e = MainControls[i];
    SCOPED_TRACE(std::string(e.name));
    HWND c = children[i];
    EXPECT_EQ(c, Control(e.name)) << "tab order " << i;
    EXPECT_EQ(ClassOf(c), e.cls);
    EXPECT_EQ(WindowText(c), e.caption);
    EXPECT_TRUE(IsWindowVisible(c));
    EXPECT_TRUE(IsWindowEnabled(c));
    LOGFONTW font{};
    ASSERT_EQ(
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)), sizeof(font), &font),
        static_cast<int>(sizeof(font)));
    EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
  }
  EXPECT_EQ(StateOf(Control("ProgressBar1")), (BarState{0, 100, 0}));
}

// Moved to a monitor of another scale, the window takes the place Windows suggests and lays
// itself out again; back at 96 DPI every figure is the table's again.
TEST_F(MainFormTest, FollowsAMoveToAnotherDpi) {
  for (int dpi : {120, 144, 192, 96}) {
    RECT suggested{40 + dpi, 30 + dpi / 2, 40 + dpi + Scaled(586, dpi),
                   30 + dpi / 2 + Scaled(390, dpi)};
    SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    RECT frame{};
    GetWindowRect(form->Handle(), &frame);
    EXPECT_EQ(frame.left, suggested.left) << dpi;
    EXPECT_EQ(frame.top, suggested.top) << dpi;
    ExpectLaidOutAt(*form, dpi);
  }
}

TEST_F(MainFormTest, TabAndShiftTabFollowTheTabOrder) {
  const std::vector<std::string_view> order = {
      "BrowseButton1",          "BrowseButton2", "JoinButton", "AboutButton",
      "OpenOutputFolderButton", "Edit1",         "Edit2",      "Edit3"};
  EXPECT_EQ(GetFocus(), Control("BrowseButton1")) << "the first control has the focus";
  SetFocus(Control("BrowseButton1"));
  // Keys go through the program's message handling, as typed ones do.
  auto press = [&](bool shift) {
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    SetKeyboardState(keys);
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
    PostMessageW(GetFocus(), WM_KEYUP, VK_TAB, 0xC0000000);
    ui::ProcessMessages();
    keys[VK_SHIFT] = 0;
    SetKeyboardState(keys);
  };
  for (size_t i = 1; i <= order.size(); ++i) {
    press(false);
    EXPECT_EQ(GetFocus(), Control(order[i % order.size()])) << "Tab to " << order[i % order.size()];
  }
  for (size_t i = order.size(); i-- > 0;) {
    press(true);
    EXPECT_EQ(GetFocus(), Control(order[i])) << "Shift+Tab to " << order[i];
  }
}

TEST_F(MainFormTest, JoinThroughTheWindowWritesWhatTheEngineWrites) {
  const auto a = Pattern(300'000, 1), b = Pattern(123'457, 2);
  FillIn(a, b);

  TProgressRecorder bar(Control("ProgressBar1"));
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  Click("JoinButton");
  EXPECT_EQ(joinAnyway.Count(), 1u);
  for (auto name : JoinInputs)
    EXPECT_FALSE(IsWindowEnabled(Control(name))) << name << " during the join";
  EXPECT_TRUE(IsWindowEnabled(Control("AboutButton")));
  EXPECT_TRUE(IsWindowEnabled(Control("OpenOutputFolderButton")));

  const auto seen = WaitForBoxes(boxes);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text, L"Completed");
  EXPECT_EQ(seen[0].Caption, L"Info");
  EXPECT_TRUE(seen[0].HasOk);
  EXPECT_FALSE(seen[0].HasCancel) << "OK only";
  EXPECT_EQ(seen[0].Icon, nullptr) << "no icon";
  ExpectIdle();

  // Progress of the chunks of at most 8192 bytes, in order, then the reset: the range is the
  // whole join's while it shows, and 100 again at the end.
  const uint32_t total = static_cast<uint32_t>(a.size() + b.size());
  ExpectShownInOrder(bar.Positions(), CopyProgress({a.size(), b.size()}));
  if (!bar.Calls.empty()) {
    ASSERT_GE(bar.Calls.size(), 2u);
    for (size_t i = 0; i + 2 < bar.Calls.size(); ++i) {
      if (bar.Calls[i].IsRange) {
        EXPECT_EQ(bar.Calls[i].Value, total);
      }
    }
    EXPECT_TRUE(bar.Calls[bar.Calls.size() - 2].IsRange);
    EXPECT_EQ(bar.Calls[bar.Calls.size() - 2].Value, 100u);
  }

  const auto written = ReadFile(dir / "out.mp3");
  EXPECT_EQ(written, EngineJoin({dir.str("a.mp3"), dir.str("b.mp3")}));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.mp3", "b.mp3", "engine", "out.mp3"}));
}

// Outcomes that end in the error box: its text names the status's message and the problem file.
TEST_F(MainFormTest, FailedJoinsShowTheErrorAndLeaveTheDestination) {
  WriteFile(dir / "a.mp3", Pattern(20'000, 1));
  WriteFile(dir / "b.mp3", Pattern(30'000, 2));
  const auto plain = Pattern(5'000, 3);
  WriteFile(dir / "plain.mp3", plain);
  const String folder = ExtractFilePath(dir.str("b.mp3"));
  // The sources are no audio: the window asks first, unless the destination is no wrapped
  // file or a source cannot be read, which the join reports itself.
  struct Case {
    const char* what;
    String edit2, edit3;
    std::wstring text;
    size_t asked;
  };
  const Case cases[] = {
      {"an existing plain MP3 as the result", dir.str("b.mp3"), u"plain.mp3",
       L"Error occurred\r\n\r\nProblem file = " + Wide(folder) + L"\\plain.mp3", 0},
      {"no result name: the folder itself", dir.str("b.mp3"), u"",
       L"Error occurred\r\nCannot rewrite destination file.\r\nProblem file = " + Wide(folder) +
           L"\\",
       1},
      {"no second file", u"", u"out.mp3", L"Error occurred\r\nUnexpected error\r\nProblem file = ",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Type("Edit1", dir.str("a.mp3"));
    Type("Edit2", c.edit2);
    Type("Edit3", c.edit3);
    TMessageBoxes boxes;
    TMessageBoxes joinAnyway(IDYES);
    Click("JoinButton");
    const auto seen = WaitForBoxes(boxes);
    EXPECT_EQ(joinAnyway.Count(), c.asked);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Text, c.text);
    EXPECT_EQ(seen[0].Caption, L"Error");
    EXPECT_EQ(seen[0].Icon, LoadIconW(nullptr, IDI_ERROR)) << "the error icon";
    ExpectIdle();
    EXPECT_EQ(ReadFile(dir / "plain.mp3"), plain) << "the destination is unchanged";
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.mp3", "b.mp3", "plain.mp3"}))
        << "nothing left behind";
  }
}

// The question before a join of `paragraphs`, each a source the result loses.
std::wstring Question(std::initializer_list<std::wstring> paragraphs) {
  std::wstring text;
  for (const std::wstring& paragraph : paragraphs) text += paragraph + L"\r\n\r\n";
  return text + L"Join anyway?";
}

// The paragraph of a 32 kHz mono source after 44.1 kHz mono audio, starting `at`.
std::wstring At32kHz(const String& file, const wchar_t* at) {
  return L"The file is 32 kHz mono, unlike the start of the joined file (44.1 kHz mono): many "
         L"players stop at " +
         std::wstring(at) +
         L", where it starts, or play it at the wrong speed.\r\nProblem file = " + Wide(file);
}

// A source of another sample rate than the first: the window asks once, over itself,
// before anything is written. No leaves everything as it was; Yes joins as a join
// without the question would.
TEST_F(MainFormTest, AsksBeforeJoiningAFileOfAnotherFormat) {
  const auto first = Bytes(GuiMp3_first), other = Bytes(GuiMp3_other);
  FillIn(first, other);
  const std::wstring question = Question({At32kHz(dir.str("b.mp3"), L"0:01")});
  {
    TMessageBoxes no(IDNO);
    TMessageBoxes told;
    Click("JoinButton");
    ASSERT_EQ(no.Count(), 1u);
    const TMessageBoxSeen seen = no.Seen()[0];
    EXPECT_EQ(seen.Caption, L"Warning");
    EXPECT_EQ(seen.Text, question);
    EXPECT_TRUE(seen.HasYes && seen.HasNo);
    EXPECT_FALSE(seen.HasOk || seen.HasCancel) << "Yes and No only";
    EXPECT_EQ(seen.DefaultButton, IDNO);
    EXPECT_EQ(seen.Icon, LoadIconW(nullptr, IDI_WARNING)) << "the warning icon";
    EXPECT_EQ(seen.Owner, form->Handle());
    PumpFor(100ms);
    EXPECT_EQ(told.Count(), 0u) << "no join, no message";
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.mp3", "b.mp3"})) << "nothing written";
    ExpectIdle();
    EXPECT_EQ(form->Text("Edit1"), dir.str("a.mp3"));
    EXPECT_EQ(form->Text("Edit2"), dir.str("b.mp3"));
    EXPECT_EQ(form->Text("Edit3"), u"out.mp3");
  }
  const auto asked = JoinAnswering(IDYES);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Text, question);
  EXPECT_EQ(ReadFile(dir / "out.mp3"), ExpectedWrappedFile({{Stored(dir.str("a.mp3")), first},
                                                            {Stored(dir.str("b.mp3")), other}}));
  ExpectIdle();
}

// A text file named .mp3, first or second: where it starts, players skip it or stop.
TEST_F(MainFormTest, AsksBeforeJoiningAFileWithoutAudio) {
  const auto audio = Bytes(GuiMp3_first);
  std::vector<uint8_t> text;
  for (int i = 0; i < 200; ++i)
    for (char c : std::string("These are words, not audio.\r\n")) text.push_back(uint8_t(c));
  struct Case {
    const char* what;
    bool textFirst;
    std::wstring at;  // in the joined file
  };
  const Case cases[] = {{"second", false, L"0:01"}, {"first", true, L"0:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FillIn(c.textFirst ? text : audio, c.textFirst ? audio : text);
    Type("Edit3", FromUtf8(std::string(c.what) + ".mp3"));
    const auto asked = JoinAnswering(IDYES);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Text,
              Question({L"The file holds no MPEG audio: players skip it or stop at " + c.at +
                        L", where it starts.\r\nProblem file = " +
                        Wide(dir.str(c.textFirst ? "a.mp3" : "b.mp3"))}));
  }
}

// A first source whose tag takes more than mpg123 searches past the joined file's tag:
// the question names the players that will find no audio in the joined file, though they
// play the sources; Yes joins all the same.
TEST_F(MainFormTest, AsksBeforeJoiningAFileThatPlayersFindNoAudioIn) {
  const auto audio = Bytes(GuiMp3_first);
  // An ID3v2.3 tag of 70,010 bytes (70,000 stated, syncsafe), all padding, before the audio.
  std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0, 4, 0x22, 0x70};
  tagged.resize(tagged.size() + 70000);
  tagged.insert(tagged.end(), audio.begin(), audio.end());
  FillIn(tagged, audio);
  const auto asked = JoinAnswering(IDYES);
  ASSERT_EQ(asked.size(), 1u);
  const std::wstring& text = asked[0].Text;
  EXPECT_EQ(text.rfind(L"Mpg123 and players built on it will play nothing of ", 0), 0u)
      << "the first warning";
  EXPECT_NE(text.find(L"out.mp3: its first 70,"), std::wstring::npos);
  EXPECT_NE(text.find(L"\r\n\r\nJoin anyway?"), std::wstring::npos);
  EXPECT_EQ(ReadFile(dir / "out.mp3"), ExpectedWrappedFile({{Stored(dir.str("a.mp3")), tagged},
                                                            {Stored(dir.str("b.mp3")), audio}}));
}

// Two files of one format whose Info headers state a second each: the joined file's first
// header then tells players a shorter length than it plays, which breaks no playback and
// is not asked about.
TEST_F(MainFormTest, JoinsFilesOfOneFormatWithoutAsking) {
  const auto first = Bytes(GuiMp3_first), second = Bytes(GuiMp3_second);
  FillIn(first, second);
  const std::array<String, 2> sources = {dir.str("a.mp3"), dir.str("b.mp3")};
  const auto parts = ProbeJoinLook(dir.str("out.mp3"), sources);
  ASSERT_TRUE(parts);
  const auto hazards = JoinHazards(parts->Layout());
  ASSERT_EQ(hazards.size(), 1u);
  EXPECT_EQ(hazards[0].Kind, TJoinHazardKind::HeaderCountsLess) << "the note that is not asked";

  EXPECT_EQ(JoinAnswering(IDNO).size(), 0u) << "not asked";
  EXPECT_EQ(ReadFile(dir / "out.mp3"),
            ExpectedWrappedFile({{Stored(sources[0]), first}, {Stored(sources[1]), second}}));
}

// Onto a wrapped file, the sources are held to its first entry's audio; two sources of
// another format are named in the one question. No leaves the wrapped file as it was.
TEST_F(MainFormTest, AsksOnceForEverySourceUnlikeTheFileJoinedOnto) {
  FillIn(Bytes(GuiMp3_first), Bytes(GuiMp3_second));
  ASSERT_EQ(JoinAnswering(IDNO).size(), 0u);
  const auto joined = ReadFile(dir / "out.mp3");
  WriteFile(dir / "c.mp3", Bytes(GuiMp3_other));
  WriteFile(dir / "d.mp3", Bytes(GuiMp3_other));
  Type("Edit1", dir.str("c.mp3"));
  Type("Edit2", dir.str("d.mp3"));
  TMessageBoxes no(IDNO);
  TMessageBoxes told;
  Click("JoinButton");
  ASSERT_EQ(no.Count(), 1u);
  EXPECT_EQ(no.Seen()[0].Text,
            Question({At32kHz(dir.str("c.mp3"), L"0:02"), At32kHz(dir.str("d.mp3"), L"0:03")}));
  PumpFor(100ms);
  EXPECT_EQ(told.Count(), 0u);
  EXPECT_EQ(ReadFile(dir / "out.mp3"), joined);
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.mp3", "out.mp3"}));
  ExpectIdle();
}

// The question's text shows whole in its box, above its buttons, at the display's DPI.
TEST_F(MainFormTest, TheQuestionShowsWholeAtTheDisplaysDpi) {
  FillIn(Bytes(GuiMp3_first), Bytes(GuiMp3_other));
  struct Seen {
    RECT client, text, yes, no;
    int needed;  // the text's height when drawn at the width of its control
  } seen{};
  TWindowWatcher watcher(IsQuestionBox, [&](HWND box) {
    HWND text = GetDlgItem(box, 0xFFFF);
    GetClientRect(box, &seen.client);
    seen.text = RectInParent(text);
    seen.yes = RectInParent(GetDlgItem(box, IDYES));
    seen.no = RectInParent(GetDlgItem(box, IDNO));
    const std::wstring shown = WindowText(text);
    HDC dc = GetDC(text);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(text, WM_GETFONT, 0, 0)));
    RECT calc{0, 0, seen.text.right - seen.text.left, 0};
    DrawTextW(dc, shown.c_str(), -1, &calc, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(text, dc);
    seen.needed = calc.bottom;
    PostMessageW(box, WM_COMMAND, IDNO, 0);
  });
  Click("JoinButton");
  ASSERT_EQ(watcher.Seen(), 1);
  EXPECT_LE(seen.needed, seen.text.bottom - seen.text.top) << "the text is cut off";
  for (const RECT& r : {seen.text, seen.yes, seen.no}) {
    EXPECT_GE(r.left, 0);
    EXPECT_GE(r.top, 0);
    EXPECT_LE(r.right, seen.client.right);
    EXPECT_LE(r.bottom, seen.client.bottom);
  }
  EXPECT_GE(seen.yes.top, seen.text.top + seen.needed) << "the buttons below the text";
}

LRESULT CALLBACK SwallowWakeUps(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                DWORD_PTR count) {
  if (message == ui::TQuillopForm::WM_WRAPEVENTS) {
    ++*reinterpret_cast<int*>(count);
    return 0;
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

// The events of a join are all delivered, in order, even when no wake-up message
// arrives (as when the thread's message queue is full): the window drains on its timer too.
TEST_F(MainFormTest, LostWakeUpsDelayNoEvent) {
  const auto a = Pattern(200'000, 4), b = Pattern(100'000, 5);
  FillIn(a, b);
  TProgressRecorder bar(Control("ProgressBar1"));
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  int dropped = 0;
  SetWindowSubclass(form->Handle(), SwallowWakeUps, 2, reinterpret_cast<DWORD_PTR>(&dropped));
  Click("JoinButton");
  EXPECT_EQ(joinAnyway.Count(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return boxes.Count() >= 1; })) << "the completion never came";
  RemoveWindowSubclass(form->Handle(), SwallowWakeUps, 2);
  EXPECT_GT(dropped, 0) << "the test dropped no wake-up";
  EXPECT_EQ(boxes.Seen()[0].Text, L"Completed");
  ExpectShownInOrder(bar.Positions(), CopyProgress({a.size(), b.size()}));
  PumpFor(30ms);
  ExpectIdle();
}

TEST_F(MainFormTest, ClosingDuringAJoinCancelsItSilently) {
  FillInLarge();
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  Click("JoinButton");
  EXPECT_EQ(joinAnyway.Count(), 1u);
  ASSERT_TRUE(PumpUntil([&] {
    return SendMessageW(Control("ProgressBar1"), PBM_GETPOS, 0, 0) > 0;
  })) << "the join never showed progress";
  SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(form->Handle(), nullptr) << "the window is gone";
  PumpFor(300ms);
  EXPECT_EQ(boxes.Count(), 0u) << "no message box after closing";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.mp3", "b.mp3"}))
      << "no result and no temporary file";
}

// A bar whose every change of position costs `delay` on the window's thread, as a redraw
// does on a slow display (32-bit Wine on Xvfb: 14 ms).
class TSlowBar {
 public:
  TSlowBar(HWND bar, DWORD delay) : FBar(bar), FDelay(delay) {
    SetWindowSubclass(FBar, &Proc, 3, reinterpret_cast<DWORD_PTR>(&FDelay));
  }
  ~TSlowBar() {
    if (IsWindow(FBar)) RemoveWindowSubclass(FBar, &Proc, 3);
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                               DWORD_PTR delay) {
    if (message == PBM_SETPOS) Sleep(*reinterpret_cast<DWORD*>(delay));
    return DefSubclassProc(window, message, wParam, lParam);
  }
  HWND FBar;
  DWORD FDelay;
};

// How long the window's thread spends delivering a join's events: each timer tick and
// wake-up message, timed as the window handles it.
class TDeliveryTimer {
 public:
  explicit TDeliveryTimer(HWND window) : FWindow(window) {
    QueryPerformanceFrequency(&FFrequency);
    SetWindowSubclass(FWindow, &Proc, 4, reinterpret_cast<DWORD_PTR>(this));
  }
  ~TDeliveryTimer() {
    if (IsWindow(FWindow)) RemoveWindowSubclass(FWindow, &Proc, 4);
  }
  int Count = 0;
  double TotalMs = 0, LongestMs = 0;

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                               DWORD_PTR self) {
    if (message != WM_TIMER && message != ui::TQuillopForm::WM_WRAPEVENTS)
      return DefSubclassProc(window, message, wParam, lParam);
    auto* timer = reinterpret_cast<TDeliveryTimer*>(self);
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
    QueryPerformanceCounter(&end);
    const double ms =
        double(end.QuadPart - start.QuadPart) * 1000 / double(timer->FFrequency.QuadPart);
    ++timer->Count;
    timer->TotalMs += ms;
    timer->LongestMs = std::max(timer->LongestMs, ms);
    return result;
  }
  HWND FWindow;
  LARGE_INTEGER FFrequency{};
};

// Sources read at memory speed (sparse ones) report progress faster than any window can
// draw it, on a display where each redraw of the bar is slow: the window still answers
// another thread within 200 ms all through the join, its bar rises, and closing it
// cancels the join and leaves nothing behind.
TEST_F(MainFormTest, AnswersAllThroughALargeJoinAndClosingCancelsIt) {
  FillInLarge();
  HWND bar = Control("ProgressBar1");
  TSlowBar slow(bar, 15);
  TDeliveryTimer deliveries(form->Handle());
  TMessageBoxes boxes;
  struct Sample {
    DWORD Ms;
    LRESULT Answered;
    DWORD_PTR Pos;
  };
  std::vector<Sample> samples;
  std::atomic<bool> stop{false};
  {
    // The question comes before the join: its watcher is gone before the sampling starts.
    TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
    Click("JoinButton");
    EXPECT_EQ(joinAnyway.Count(), 1u);
  }
  // As the system asks whether a window hangs: a message sent from another thread, which
  // the window's thread handles only when it gets back to its message loop.
  std::thread probe([&] {
    while (!stop) {
      Sample s{};
      const DWORD start = GetTickCount();
      s.Answered = SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_NORMAL, 5000, &s.Pos);
      s.Ms = GetTickCount() - start;
      samples.push_back(s);
      Sleep(20);
    }
  });
  // Half way through the join: the bar's range is the whole join's, 800 MiB.
  const bool halfWay = PumpUntil(
      [&] {
        return SendMessageW(bar, PBM_GETPOS, 0, 0) >= SendMessageW(bar, PBM_GETRANGE, 0, 0) / 2;
      },
      60s);
  const bool stillJoining = !IsWindowEnabled(Control("JoinButton"));
  const auto events = static_cast<unsigned long>(SendMessageW(bar, PBM_GETPOS, 0, 0) / 8192);
  std::printf(
      "%lu progress events delivered in %d deliveries, %.1f ms in all (%.2f us an event, the bar's "
      "redraws included), "
      "the longest %.1f ms\n",
      events, deliveries.Count, deliveries.TotalMs, deliveries.TotalMs * 1000 / events,
      deliveries.LongestMs);
  stop = true;
  // The probe's last message may be waiting for this thread.
  PumpFor(100ms);
  probe.join();
  ASSERT_TRUE(halfWay) << "the join never got half way";
  ASSERT_TRUE(stillJoining) << "the join ended before the test could close the window";
  SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(form->Handle(), nullptr) << "the window is gone";
  PumpFor(300ms);

  ASSERT_GE(samples.size(), 3u) << "too few samples to tell";
  DWORD slowest = 0;
  for (const Sample& s : samples) {
    EXPECT_NE(s.Answered, 0) << "no answer within 5 s";
    slowest = std::max(slowest, s.Ms);
  }
  std::printf("window answered %zu samples, the slowest in %lu ms; bar %lu -> %lu\n",
              samples.size(), static_cast<unsigned long>(slowest),
              static_cast<unsigned long>(samples.front().Pos),
              static_cast<unsigned long>(samples.back().Pos));
  EXPECT_LE(slowest, 200u) << "the window answered within " << slowest << " ms only, of "
                           << samples.size() << " samples";
  EXPECT_LT(samples.front().Pos, samples.back().Pos) << "the bar rose";
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_LE(samples[i - 1].Pos, samples[i].Pos);
  EXPECT_EQ(boxes.Count(), 0u) << "no message box after closing";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.mp3", "b.mp3"}))
      << "no result and no temporary file";
}

// A join that ends while the About box is shown: the message comes over the About box,
// and closing it leaves the main window waiting for the About box still.
TEST_F(MainFormTest, AJoinEndingUnderTheAboutBoxKeepsItModal) {
  FillIn(Pattern(200'000, 6), Pattern(100'000, 7));
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  HWND about = nullptr;
  bool mainEnabledAfterMessage = true;
  TWindowWatcher watcher([](HWND w) { return ClassOf(w) == L"TAboutForm"; },
                         [&](HWND window) {
                           about = window;
                           for (int i = 0; i < 1000 && boxes.Count() == 0; ++i) Sleep(10);
                           Sleep(100);  // the message box's modal loop ends
                           mainEnabledAfterMessage = IsWindowEnabled(form->Handle());
                           PostMessageW(window, WM_CLOSE, 0, 0);
                         });
  Click("JoinButton");
  EXPECT_EQ(joinAnyway.Count(), 1u);
  Click("AboutButton");  // the join's events arrive in the About box's modal loop
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Seen()[0].Text, L"Completed");
  EXPECT_EQ(boxes.Seen()[0].Owner, about);
  EXPECT_FALSE(mainEnabledAfterMessage);
  EXPECT_TRUE(IsWindowEnabled(form->Handle()));
  ExpectIdle();
}

// The current folder of the process, set to `folder` for the owner's lifetime.
class TCurrentFolder {
 public:
  explicit TCurrentFolder(const std::filesystem::path& folder)
      : FOld(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~TCurrentFolder() { std::filesystem::current_path(FOld); }

 private:
  std::filesystem::path FOld;
};

// The second file's folder, the full path's for a bare name; an empty field names no folder,
// and nothing is opened (the shell would run something else).
TEST_F(MainFormTest, OpenOutputFolderOpensTheSecondFilesFolder) {
  const TCurrentFolder current(dir.path());
  const String here = ExtractFilePath(dir.str("b.mp3"));
  struct Case {
    String edit2;
    std::vector<String> opened;
  };
  const Case cases[] = {
      {u"C:\\Music\\b.mp3", {u"C:\\Music\\"}},
      {u"b.mp3", {here}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.edit2));
    std::vector<String> opened;
    ui::SetShellOpenForTesting([&](HWND parent, const String& target) {
      EXPECT_EQ(parent, form->Handle());
      opened.push_back(target);
    });
    Type("Edit2", c.edit2);
    Click("OpenOutputFolderButton");
    ui::SetShellOpenForTesting(nullptr);
    EXPECT_EQ(opened, c.opened);
  }
}

// Bare names, as a user types them: the files and the result are the current folder's, not
// the drive's root.
TEST_F(MainFormTest, BareNamesInTheFieldsAreTheCurrentFolders) {
  const TCurrentFolder current(dir.path());
  const auto a = Pattern(40'000, 1), b = Pattern(30'000, 2);
  WriteFile(dir / "one.mp3", a);
  WriteFile(dir / "two.mp3", b);
  Type("Edit1", u"one.mp3");
  Type("Edit2", u"two.mp3");
  Type("Edit3", u"rel-out.mp3");
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  SetFocus(Control("Edit3"));
  PostKey(Control("Edit3"), VK_RETURN);
  const auto seen = WaitForBoxes(boxes);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text, L"Completed");
  EXPECT_EQ(ReadFile(dir / "rel-out.mp3"), EngineJoin({dir.str("one.mp3"), dir.str("two.mp3")}));
  EXPECT_FALSE(std::filesystem::exists(dir.path().root_path() / "rel-out.mp3"));
}

// After a message box, and after the question before a join, the keyboard is where it was,
// as in a dialog box: in the control that had the focus when the box came.
TEST_F(MainFormTest, TheFocusComesBackAfterAMessageBox) {
  FillIn(Pattern(20'000, 1), Pattern(30'000, 2));
  {
    TMessageBoxes no(IDNO);  // the bytes are no audio: the question comes
    SetFocus(Control("Edit3"));
    PostKey(Control("Edit3"), VK_RETURN);
    EXPECT_TRUE(PumpUntil([&] { return no.Count() == 1; }));
    PumpFor(50ms);
    EXPECT_EQ(GetFocus(), Control("Edit3")) << "after the question";
  }
  Type("Edit2", u"");  // the join fails at once: "Unexpected error"
  TMessageBoxes boxes;
  SetFocus(Control("Edit2"));
  Click("JoinButton");
  WaitForBoxes(boxes);
  PumpFor(50ms);
  EXPECT_EQ(GetFocus(), Control("JoinButton")) << "after the error";
}

// The Browse buttons run the open dialog: its title and filter; a chosen file lands in
// the field, a cancelled dialog leaves it as it was.
TEST_F(MainFormTest, BrowseFillsTheFieldFromTheOpenDialog) {
  WriteFile(dir / "pick.mp3", Pattern(100, 1));
  const std::wstring picked = Wide(dir.str("pick.mp3"));
  struct Seen {
    std::wstring title;
    std::vector<std::wstring> types;
  };
  for (auto [button, edit] : {std::pair{"BrowseButton1", "Edit1"}, {"BrowseButton2", "Edit2"}}) {
    SCOPED_TRACE(button);
    Type(edit, u"before");
    for (bool confirm : {false, true}) {
      Seen seen;
      TWindowWatcher watcher(IsDialogBox, [&](HWND dialog) {
        seen.title = WindowText(dialog);
        HWND types = GetDlgItem(dialog, 0x470);  // the file-type list
        for (LRESULT i = 0, n = SendMessageW(types, CB_GETCOUNT, 0, 0); i < n; ++i) {
          wchar_t item[256] = {};
          SendMessageW(types, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
          seen.types.push_back(item);
        }
        if (confirm) {
          SetDlgItemTextW(dialog, 0x47C, picked.c_str());  // the file-name box
          PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        } else {
          PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        }
      });
      Click(button);
      EXPECT_EQ(watcher.Seen(), 1);
      EXPECT_EQ(seen.title, L"Add mp3 file");
      EXPECT_EQ(seen.types,
                (std::vector<std::wstring>{L"MPEG 3 Layer Audio (*.mp3)", L"All Files (*.*)"}));
      EXPECT_EQ(WindowText(Control(edit)), confirm ? picked : L"before");
    }
  }
}

// A drop from the file browser: a real HDROP (DROPFILES and the wide names after it), posted
// at `at` in the window's client area. The window releases it.
void Drop(HWND window, const std::vector<String>& paths, POINT at) {
  std::wstring names;
  for (const String& p : paths) names += ToWide(p) + L'\0';
  names += L'\0';
  HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + names.size() * sizeof(wchar_t));
  auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
  header->pFiles = sizeof(DROPFILES);
  header->pt = at;
  header->fNC = FALSE;
  header->fWide = TRUE;
  std::copy(names.begin(), names.end(), reinterpret_cast<wchar_t*>(header + 1));
  GlobalUnlock(memory);
  PostMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0);
}

POINT CentreOf(HWND control) {
  const RECT r = RectInParent(control);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

TEST_F(MainFormTest, DroppedFilesFillTheFieldsTheyAreDroppedOn) {
  WriteFile(dir / "a.mp3", Pattern(100, 1));
  WriteFile(dir / "b.mp3", Pattern(100, 2));
  std::filesystem::create_directories(dir / "folder.mp3");
  const String a = dir.str("a.mp3"), b = dir.str("b.mp3"), folder = dir.str("folder.mp3");
  const String missing = dir.str("gone.mp3");
  struct Case {
    const char* what;
    String edit1, edit2;  // before the drop
    std::vector<String> dropped;
    std::string_view on;  // the control dropped on; empty: no control
    String expected1, expected2;
  };
  const Case cases[] = {
      {"one file on the first field", u"x", u"y", {a}, "Edit1", a, u"y"},
      {"one file on the first Browse button", u"x", u"y", {a}, "BrowseButton1", a, u"y"},
      {"one file on the second field", u"x", u"y", {a}, "Edit2", u"x", a},
      {"one file on the second Browse button", u"x", u"y", {a}, "BrowseButton2", u"x", a},
      {"elsewhere: the first empty field", u"", u"", {a}, "", a, u""},
      {"on the name field: the first empty field", u"x", u"", {a}, "Edit3", u"x", a},
      {"on a label: the first empty field", u"", u"y", {a}, "StaticText5", a, u"y"},
      {"elsewhere with both fields filled: nothing", u"x", u"y", {a}, "", u"x", u"y"},
      {"two files: both fields in their order", u"x", u"", {b, a}, "Edit2", b, a},
      {"three files: the first two", u"", u"", {a, b, a}, "", a, b},
      {"a folder: nothing", u"", u"", {folder}, "Edit1", u"", u""},
      {"a name that is no file: nothing", u"", u"", {missing}, "Edit1", u"", u""},
      {"a folder and a file: the file", u"", u"", {folder, a}, "Edit2", u"", a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Type("Edit1", c.edit1);
    Type("Edit2", c.edit2);
    Type("Edit3", u"name.mp3");
    // A corner of the client area that no control covers.
    const POINT at = c.on.empty() ? POINT{Scaled(570, form->Dpi()), Scaled(5, form->Dpi())}
                                  : CentreOf(Control(c.on));
    Drop(form->Handle(), c.dropped, at);
    PumpFor(20ms);
    EXPECT_EQ(form->Text("Edit1"), c.expected1);
    EXPECT_EQ(form->Text("Edit2"), c.expected2);
    EXPECT_EQ(form->Text("Edit3"), u"name.mp3");
  }
}

// A large join, running until the window closes: nothing dropped is taken meanwhile.
TEST_F(MainFormTest, NothingIsTakenWhileAJoinRuns) {
  FillInLarge();
  WriteFile(dir / "c.mp3", Pattern(100, 3));
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  Click("JoinButton");
  EXPECT_EQ(joinAnyway.Count(), 1u);
  Drop(form->Handle(), {dir.str("c.mp3")}, CentreOf(Control("Edit1")));
  Drop(form->Handle(), {dir.str("c.mp3"), dir.str("c.mp3")}, CentreOf(Control("Edit2")));
  PumpFor(50ms);
  ASSERT_TRUE(IsWindow(form->Handle()));
  EXPECT_FALSE(IsWindowEnabled(Control("JoinButton"))) << "still joining";
  EXPECT_EQ(form->Text("Edit1"), dir.str("a.mp3"));
  EXPECT_EQ(form->Text("Edit2"), dir.str("b.mp3"));
  SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
  PumpFor(100ms);
  EXPECT_EQ(boxes.Count(), 0u);
}

// Keys go through the program's own message handling, as typed ones do.
TEST_F(MainFormTest, EnterInTheNameFieldJoinsAndOtherwiseEnterAndEscDoNothing) {
  FillIn(Pattern(50'000, 1), Pattern(60'000, 2));
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  struct Key {
    std::string_view in;
    UINT key;
  };
  for (const Key k : {Key{"Edit1", VK_RETURN},
                      {"Edit2", VK_RETURN},
                      {"BrowseButton1", VK_ESCAPE},
                      {"Edit3", VK_ESCAPE},
                      {"JoinButton", VK_ESCAPE}}) {
    SCOPED_TRACE(std::string(k.in) + (k.key == VK_RETURN ? " Enter" : " Esc"));
    SetFocus(Control(k.in));
    PostKey(Control(k.in), k.key);
    PumpFor(30ms);
    EXPECT_TRUE(IsWindow(form->Handle()));
    EXPECT_EQ(GetFocus(), Control(k.in));
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(joinAnyway.Count(), 0u);
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.mp3", "b.mp3"})) << "no join";

  SetFocus(Control("Edit3"));
  PostKey(Control("Edit3"), VK_RETURN);
  const auto seen = WaitForBoxes(boxes);
  EXPECT_EQ(joinAnyway.Count(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text, L"Completed");
  EXPECT_EQ(ReadFile(dir / "out.mp3"), EngineJoin({dir.str("a.mp3"), dir.str("b.mp3")}));
  ExpectIdle();
}

// The taskbar's interface, recording what the window asks of it.
class TRecordingTaskbar : public ITaskbarList3 {
 public:
  struct Call {
    HWND Window;
    bool IsState;
    ULONGLONG Value, Total;  // a state: its TBPF_ flags in Value
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCalls;
  }
  static Call State(HWND window, TBPFLAG state) { return {window, true, ULONGLONG(state), 0}; }
  static Call Value(HWND window, ULONGLONG done, ULONGLONG total) {
    return {window, false, done, total};
  }

  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND window, ULONGLONG done,
                                             ULONGLONG total) override {
    Record(Value(window, done, total));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND window, TBPFLAG state) override {
    Record(State(window, state));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++FReferences; }
  ULONG STDMETHODCALLTYPE Release() override { return --FReferences; }
  int References() const { return FReferences; }
  HRESULT STDMETHODCALLTYPE HrInit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return E_NOTIMPL; }

 private:
  void Record(const Call& call) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back(call);
  }
  mutable std::mutex FLock;
  std::vector<Call> FCalls;
  int FReferences = 0;
};

// While a join runs the taskbar button shows its progress, every chunk's; a failed join
// turns it red while the message is shown; the end clears it. Without the interface the
// window joins as before.
TEST_F(MainFormTest, TheTaskbarButtonFollowsTheJoin) {
  const auto a = Pattern(300'000, 1), b = Pattern(123'457, 2);
  FillIn(a, b);
  WriteFile(dir / "plain.mp3", Pattern(5'000, 3));
  HWND window = form->Handle();
  using R = TRecordingTaskbar;
  const auto total = static_cast<ULONGLONG>(a.size() + b.size());

  // A successful join: normal, its progress (a rising selection of the chunks'), cleared;
  // all of it before the message shows.
  const std::vector<R::Call> succeeded = {R::State(window, TBPF_NORMAL),
                                          R::State(window, TBPF_NOPROGRESS)};
  // A refused destination: red, then cleared once the message has been read.
  const std::vector<R::Call> failed = {R::State(window, TBPF_NORMAL), R::State(window, TBPF_ERROR),
                                       R::State(window, TBPF_NOPROGRESS)};
  // The sources are no audio: asked first, but onto a plain MP3 the join fails instead.
  struct Case {
    const char* what;
    const char16_t* name;
    std::wstring message;
    const std::vector<R::Call>* states;  // null: no interface
    size_t statesWhileMessageShown;
    size_t asked;
  };
  const Case cases[] = {
      {"completed", u"out.mp3", L"Completed", &succeeded, succeeded.size(), 1},
      {"failed", u"plain.mp3", L"", &failed, 2, 0},
      {"no taskbar interface", u"out2.mp3", L"Completed", nullptr, 0, 1},
  };
  // The states asked for, and the progress values apart, which must be of the whole join.
  const auto split = [&](const std::vector<R::Call>& calls, std::vector<uint32_t>* values) {
    std::vector<R::Call> states;
    for (const R::Call& call : calls) {
      if (call.IsState) {
        states.push_back(call);
      } else {
        EXPECT_EQ(call.Window, window);
        EXPECT_EQ(call.Total, total);
        if (values) values->push_back(static_cast<uint32_t>(call.Value));
      }
    }
    return states;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R taskbar;
    ui::SetTaskbarListForTesting([&]() -> ui::TComPtr<ITaskbarList3> {
      if (!c.states) return {};
      taskbar.AddRef();
      return ui::TComPtr<ITaskbarList3>(&taskbar);
    });
    Type("Edit3", c.name);
    std::vector<R::Call> whileShown;
    std::wstring message;
    TMessageBoxes joinAnyway(IDYES);
    const auto tells = [](HWND window) { return IsDialogBox(window) && !IsQuestionBox(window); };
    TWindowWatcher watcher(tells, [&](HWND box) {
      wchar_t text[512] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 512);
      message = text;
      whileShown = taskbar.Calls();
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    Click("JoinButton");
    ASSERT_TRUE(
        PumpUntil([&] { return watcher.Seen() == 1 && IsWindowEnabled(Control("JoinButton")); }));
    PumpFor(30ms);
    ui::SetTaskbarListForTesting(nullptr);
    EXPECT_EQ(joinAnyway.Count(), c.asked);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(split(whileShown, nullptr).size(), c.statesWhileMessageShown);
    if (c.states) {
      std::vector<uint32_t> values;
      EXPECT_EQ(split(taskbar.Calls(), &values), *c.states);
      ExpectRisingSelection(values, CopyProgress({a.size(), b.size()}));
      if (c.states == &succeeded) {
        EXPECT_EQ(whileShown, taskbar.Calls()) << "all of it before the message";
      }
    }
    EXPECT_EQ(taskbar.References(), 0) << "released";
    ExpectIdle();
  }
}

// A deep folder: every path beyond the classic 260-character limit, the result's too.
TEST_F(MainFormTest, JoinsFilesInAFolderWithAPathOver260Characters) {
  std::filesystem::path deep = dir.path();
  for (char c = 'a'; c < 'h'; ++c) deep /= std::string(40, c);
  std::filesystem::create_directories(deep);
  const auto a = Pattern(70'000, 8), b = Pattern(20'000, 9);
  WriteFile(deep / "a.mp3", a);
  WriteFile(deep / "b.mp3", b);
  const String first = TempDir::ToString(deep / "a.mp3"),
               second = TempDir::ToString(deep / "b.mp3");
  ASSERT_GT(first.size(), 300u);
  Type("Edit1", first);
  Type("Edit2", second);
  Type("Edit3", u"joined.mp3");
  TMessageBoxes boxes;
  TMessageBoxes joinAnyway(IDYES);  // the bytes are no audio
  Click("JoinButton");
  EXPECT_EQ(joinAnyway.Count(), 1u);
  const auto seen = WaitForBoxes(boxes);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text, L"Completed");
  EXPECT_EQ(ReadFile(deep / "joined.mp3"), EngineJoin({first, second}));
}

}  // namespace
}  // namespace quillop::testing
