// A scratch folder for one test, removed with everything in it when the test ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/Strings.h"

namespace quillop::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two draws of random_device in the name make a clash between tests running at once unlikely;
    // create_directories throws if the folder cannot be made, so construction fails rather than
    // leaving a TempDir without one.
    path_ = std::filesystem::temp_directory_path() /
            ("quillop-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
    // it could not delete stays behind.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The path as the engine takes it.
  String str(const std::string& name) const { return ToString(path_ / name); }
  static String ToString(const std::filesystem::path& p) {
#ifdef _WIN32
    // Each wchar_t becomes one String code unit as it is; elsewhere the narrow path is read as
    // UTF-8.
    const std::wstring w = p.wstring();
    return String(w.begin(), w.end());
#else
    return FromUtf8(p.string());
#endif
  }
  // Names of the files in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector rather than an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Deterministic filler bytes, different for each seed.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // Seed 0 gives x = 1; the first step makes x = 1103527590, whose bits 16 to 23 give the first
  // byte, 198.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

}  // namespace quillop::testing
