// The wrapped-file window, made for real on files the join engine made, and driven through
// its controls.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "GuiAudio.h"
#include "GuiSupport.h"
#include "engine/MP3WrapInfo.h"
#include "engine/MP3WrapThread.h"
#include "support/TempDir.h"
#include "ui/SplitUnit.h"

namespace quillop::testing {
namespace {

using namespace std::chrono_literals;

std::wstring Wide(const String& s) { return ToWide(s); }

template <size_t N>
std::vector<uint8_t> Bytes(const unsigned char (&bytes)[N]) {
  return {bytes, bytes + N};
}

// `audio` with an ID3v1 trailer that gives it `title`.
std::vector<uint8_t> WithTitle(std::vector<uint8_t> audio, const std::string& title) {
  std::vector<uint8_t> tag(128, 0);
  tag[0] = 'T', tag[1] = 'A', tag[2] = 'G';
  std::copy(title.begin(), title.end(), tag.begin() + 3);
  audio.insert(audio.end(), tag.begin(), tag.end());
  return audio;
}

// The window's layout as designed, written out independently.
const ExpectedControl SplitControls[] = {
    {"FileLabel", L"Static", 16, 16, 120, 17, L"Wrapped file:"},
    {"CheckText", L"Static", 16, 264, 544, 17, L""},
    {"FolderLabel", L"Static", 16, 292, 200, 17, L"Split into the folder:"},
    {"FileEdit", L"Edit", 16, 36, 544, 21, L""},
    {"EntryList", L"SysListView32", 16, 66, 544, 190, L""},
    {"FolderEdit", L"Edit", 16, 312, 449, 21, L""},
    {"BrowseButton", L"Button", 471, 310, 75, 25, L"Browse..."},
    {"SplitButton", L"Button", 16, 348, 75, 25, L"Split"},
    {"CloseButton", L"Button", 485, 348, 75, 25, L"Close"},
    {"ProgressBar1", L"msctls_progress32", 97, 348, 380, 25, L""},
};

std::wstring Cell(HWND list, int row, int column) {
  wchar_t text[512] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 512;
  SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  return text;
}

class SplitFormTest : public ::testing::Test {
 protected:
  // Joins `sources` with the engine into `dest`.
  String Join(const TStringList& sources, const String& dest) {
    TMP3WrapperThread worker(true);
    worker.Wrap(dest, sources);
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(worker.CompletedStatus(), StatusOk);
    return dest;
  }
  // The same for sources (name, bytes) written first, into mix.mp3.
  String MakeWrapped(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& sources) {
    TStringList paths;
    for (const auto& [name, bytes] : sources) {
      WriteFile(dir / name, bytes);
      paths.push_back(dir.str(name));
    }
    return Join(paths, dir.str("mix.mp3"));
  }
  void Open(const String& file) {
    form = std::make_unique<ui::TSplitForm>(file);
    ASSERT_NE(form->Handle(), nullptr) << "no window: the window tests need an X display";
    form->Show();
    SetForegroundWindow(form->Handle());
    ASSERT_TRUE(PumpUntil([&] { return form->Idle(); })) << "the look at the file ends";
  }
  HWND Control(std::string_view name) const { return form->Control(name); }
  void Click(std::string_view name) { SendMessageW(Control(name), BM_CLICK, 0, 0); }
  std::vector<TMessageBoxSeen> WaitForBoxes(TMessageBoxes& boxes, size_t count = 1) {
    EXPECT_TRUE(PumpUntil([&] { return boxes.Count() >= count; })) << "no message box came";
    PumpFor(30ms);
    return boxes.Seen();
  }

  TempDir dir;
  std::unique_ptr<ui::TSplitForm> form;
};

// Laid out from its table at the display's DPI, captions whole; Tab follows the table.
// (Opened on a file that is not there: no worker starts, as under emulation it must not.)
TEST_F(SplitFormTest, LaidOutAsDesignedAtTheDisplaysDpi) {
  Open(dir.str("missing.mp3"));
  EXPECT_EQ(WindowText(form->Handle()), L"Quillop");
  EXPECT_EQ(ClassOf(form->Handle()), L"TSplitForm");
  // No wrapped file: said as the tool says it, and nothing to split.
  EXPECT_EQ(WindowText(Control("CheckText")), L"unexpected error");
  EXPECT_FALSE(IsWindowEnabled(Control("SplitButton")));
  EXPECT_EQ(WindowText(Control("FolderEdit")), Wide(dir.str("missing")));
  // Enabled for the look at the captions: a disabled one is drawn grey.
  for (auto name : {"FolderEdit", "BrowseButton", "SplitButton"}) EnableWindow(Control(name), TRUE);
  SetFocus(Control("FolderEdit"));  // no button draws its focus frame
  ExpectFormLaidOutAt(*form, SplitControls, {576, 388}, TestDpi());
  std::vector<HWND> children;
  for (HWND c = GetWindow(form->Handle(), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    children.push_back(c);
  ASSERT_EQ(children.size(), std::size(SplitControls));
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(std::string(SplitControls[i].name));
    EXPECT_EQ(children[i], Control(SplitControls[i].name)) << "tab order " << i;
    EXPECT_EQ(ClassOf(children[i]), SplitControls[i].cls);
  }
}

// A file the join made: its entries with their stored names, lengths and titles, the
// check's verdict in the tool's words, and a split (Enter) into the folder beside it whose
// pieces are the sources byte for byte; the box at the end opens that folder.
TEST_F(SplitFormTest, ListsChecksAndSplitsAFileTheJoinMade) {
  const auto first = WithTitle(Bytes(GuiMp3_first), "First tone");
  const auto second = Bytes(GuiMp3_second);
  const String file = MakeWrapped({{"first.mp3", first}, {"second.mp3", second}});
  Open(file);
  EXPECT_EQ(WindowText(Control("FileEdit")), Wide(file));
  HWND list = Control("EntryList");
  ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(Cell(list, 0, 0), L"1");
  EXPECT_EQ(Cell(list, 0, 1), Wide(dir.str("first.mp3")));
  EXPECT_EQ(Cell(list, 0, 2), L"0:01");
  EXPECT_EQ(Cell(list, 0, 3), L"First tone");
  EXPECT_EQ(Cell(list, 1, 0), L"2");
  EXPECT_EQ(Cell(list, 1, 1), Wide(dir.str("second.mp3")));
  EXPECT_EQ(Cell(list, 1, 3), L"");
  TMP3WrapInfo info;
  info.SetFileName(file);
  info.GetWrapInfo();
  wchar_t crc[16];
  swprintf(crc, 16, L"%08X", info.StoredCrc());
  EXPECT_EQ(WindowText(Control("CheckText")), L"intact (CRC " + std::wstring(crc) + L")");
  const String folder = dir.str("mix");
  EXPECT_EQ(WindowText(Control("FolderEdit")), Wide(folder));

  std::vector<String> opened;
  ui::SetShellOpenForTesting([&](HWND, const String& target) { opened.push_back(target); });
  TMessageBoxes boxes(IDYES);
  SetFocus(Control("FolderEdit"));
  PostKey(Control("FolderEdit"), VK_RETURN);
  const auto seen = WaitForBoxes(boxes);
  ui::SetShellOpenForTesting(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text,
            L"2 pieces written to the folder\r\n" + Wide(folder) + L"\r\n\r\nOpen the folder?");
  EXPECT_EQ(opened, std::vector<String>{folder});
  EXPECT_EQ(ReadFile(dir / "mix" / "first.mp3"), first);
  EXPECT_EQ(ReadFile(dir / "mix" / "second.mp3"), second);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "mix"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first.mp3", "second.mp3"}));
  EXPECT_TRUE(IsWindowEnabled(Control("SplitButton")));
  EXPECT_TRUE(IsChild(form->Handle(), GetFocus())) << "the keyboard has a control after the box";

  // Esc closes the window.
  PostKey(Control("FolderEdit"), VK_ESCAPE);
  EXPECT_TRUE(PumpUntil([&] { return form->Handle() == nullptr; }));
}

// A file in a deep folder: every path beyond the classic 260-character limit, the pieces'
// too.
TEST_F(SplitFormTest, SplitsAFileInAFolderWithAPathOver260Characters) {
  std::filesystem::path deep = dir.path();
  for (char c = 'a'; c < 'h'; ++c) deep /= std::string(40, c);
  std::filesystem::create_directories(deep);
  const auto first = Bytes(GuiMp3_first), second = Bytes(GuiMp3_second);
  WriteFile(deep / "first.mp3", first);
  WriteFile(deep / "second.mp3", second);
  const String file =
      Join({TempDir::ToString(deep / "first.mp3"), TempDir::ToString(deep / "second.mp3")},
           TempDir::ToString(deep / "mix.mp3"));
  ASSERT_GT(file.size(), 300u);
  Open(file);
  EXPECT_EQ(SendMessageW(Control("EntryList"), LVM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(WindowText(Control("FolderEdit")), Wide(TempDir::ToString(deep / "mix")));
  TMessageBoxes boxes(IDNO);
  Click("SplitButton");
  const auto seen = WaitForBoxes(boxes);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text.substr(0, 30), L"2 pieces written to the folder");
  EXPECT_EQ(ReadFile(deep / "mix" / "first.mp3"), first);
  EXPECT_EQ(ReadFile(deep / "mix" / "second.mp3"), second);
}

// One changed audio byte: the check's diagnosis, and a split refused with it; asked to,
// the window writes the entries all the same (the damaged one as the file holds it) and
// says that none is verified.
TEST_F(SplitFormTest, ADamagedFileIsRefusedWithTheDiagnosisAndRescuedWhenAsked) {
  const auto first = Bytes(GuiMp3_first), second = Bytes(GuiMp3_second);
  const String file = MakeWrapped({{"first.mp3", first}, {"second.mp3", second}});
  auto damaged = ReadFile(dir / "mix.mp3");
  const size_t start = damaged.size() - 1 - second.size() - first.size();
  damaged[start + 1000] ^= 0x01;
  WriteFile(dir / "mix.mp3", damaged);
  Open(file);
  EXPECT_EQ(WindowText(Control("CheckText")), L"bad CRC, the file may be damaged");
  const std::wstring question =
      L"The file is damaged: bad CRC, the file may be damaged.\r\n\r\nSplit it all the same? "
      L"The entries that lie wholly in it are written, but none of them is verified.";
  {
    TMessageBoxes no(IDNO);
    Click("SplitButton");
    const auto seen = WaitForBoxes(no);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Text, question);
    EXPECT_EQ(seen[0].DefaultButton, IDNO);
    EXPECT_FALSE(std::filesystem::exists(dir / "mix")) << "refused: nothing written";
  }
  std::vector<String> opened;
  ui::SetShellOpenForTesting([&](HWND, const String& target) { opened.push_back(target); });
  TMessageBoxes yes(IDYES);
  Click("SplitButton");
  const auto seen = WaitForBoxes(yes, 2);
  ui::SetShellOpenForTesting(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Text, question);
  EXPECT_EQ(seen[1].Text, L"2 pieces written to the folder\r\n" + Wide(dir.str("mix")) +
                              L"\r\n\r\nNone of them is verified: bad CRC, the file may be "
                              L"damaged.\r\n\r\nOpen the folder?");
  EXPECT_EQ(ReadFile(dir / "mix" / "first.mp3"),
            std::vector<uint8_t>(damaged.begin() + start, damaged.begin() + start + first.size()));
  EXPECT_EQ(ReadFile(dir / "mix" / "second.mp3"), second);
}

// Closed as soon as the split has started: it stops within a block of the piece under way,
// which is removed; what is left are whole pieces (the small first one, when it was done
// by then), never the large second one, and no box comes.
TEST_F(SplitFormTest, ClosingMidSplitLeavesOnlyFinishedPieces) {
  TStringList paths;
  for (const auto& [name, size] :
       {std::pair{"a.mp3", 1u << 20}, {"b.mp3", 256u << 20}, {"c.mp3", 1u << 20}}) {
    std::ofstream(dir / name, std::ios::binary).close();
    std::filesystem::resize_file(dir / name, size);
    paths.push_back(dir.str(name));
  }
  Open(Join(paths, dir.str("big.mp3")));
  TMessageBoxes boxes(IDYES);
  Click("SplitButton");
  form->Close();
  EXPECT_EQ(form->Handle(), nullptr);
  PumpFor(50ms);
  EXPECT_EQ(boxes.Count(), 0u);
  for (const auto& e : std::filesystem::directory_iterator(dir / "big")) {
    EXPECT_EQ(e.path().filename().string(), "a.mp3");
    EXPECT_EQ(std::filesystem::file_size(e.path()), 1u << 20);
  }
}

}  // namespace
}  // namespace quillop::testing
