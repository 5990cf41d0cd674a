// The program's resources, as linked into this test program from the same resource script:
// the version, the manifest and the main icon.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace quillop::testing {
namespace {

// Reads one string from the version block, looking only under the translation key written in the
// path; a value stored under any other key comes back as "(missing)", so a failed comparison
// prints a readable value.
std::wstring VersionString(const std::vector<BYTE>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length))
    return L"(missing)";
  // `value` points into `info`'s buffer, so it is copied here, while `info` is still alive.
  return std::wstring(value);
}

TEST(ResourcesTest, VersionNamesQuillop1) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A size of 0 means no version resource could be read; the vector then stays empty and the next
  // assertion stops the test.
  std::vector<BYTE> info(GetFileVersionInfoSizeW(self, nullptr));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, static_cast<DWORD>(info.size()), info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG puts its second argument in the high word, which holds the major number; the low word
  // holds the minor.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
  EXPECT_EQ(VersionString(info, L"FileVersion"), L"1.0.0.0");
  EXPECT_EQ(VersionString(info, L"ProductVersion"), L"1.0");
  EXPECT_EQ(VersionString(info, L"ProductName"), L"Quillop");
  EXPECT_EQ(VersionString(info, L"FileDescription"), L"Quillop");
}

TEST(ResourcesTest, ManifestAsksForCommonControls6AsInvoker) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  // The manifest bytes have no terminating zero, so the resource's size bounds the string.
  const std::string manifest(bytes, SizeofResource(nullptr, found));
  const auto common = manifest.find("name=\"Microsoft.Windows.Common-Controls\"");
  ASSERT_NE(common, std::string::npos);
  // The search starts at the Common-Controls name, so a version attribute that comes before it
  // does not count.
  EXPECT_NE(manifest.find("version=\"6.0.0.0\"", common), std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

TEST(ResourcesTest, MainIconHasTheUsualSizes) {
  for (int size : {16, 32, 48}) {
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    // GetIconInfo hands back new bitmaps that the caller owns; they are deleted below so that each
    // size's pass leaks nothing.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

}  // namespace
}  // namespace quillop::testing
