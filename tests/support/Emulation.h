// Whether this test program runs under an emulator that binfmt_misc hands it to
// (qemu-user running a 32-bit build on a 64-bit host, say), for the few checks
// that measure the emulator rather than the program. Each caller says why.
//
// Checks left out under emulation (keep this list whole):
// - MalformedTest's peak-memory bound over thousands of joins: qemu-user keeps
//   about 15 KiB per thread that ever ran, and every join runs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace quillop::testing {

// The interpreter of the enabled binfmt_misc entry whose magic matches this
// program's first bytes, or empty when the kernel runs it itself.
inline std::string EmulatorRunningThisProgram() {
#ifdef _WIN32
  return {};
#else
  const std::string root = "/proc/sys/fs/binfmt_misc/";
  std::string status;
  if (!(std::ifstream(root + "status") >> status) || status != "enabled") return {};
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  std::vector<uint8_t> head(128);
  exe.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(exe.gcount()));

  const auto bytes = [](const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (name == "status" || name == "register") continue;
    std::ifstream in(entry.path());
    std::string line, interpreter;
    std::vector<uint8_t> magic, mask;
    bool enabled = false;
    size_t offset = 0;
    while (std::getline(in, line)) {
      if (line == "enabled") enabled = true;
      if (line.starts_with("interpreter ")) interpreter = line.substr(12);
      if (line.starts_with("offset ")) offset = std::stoul(line.substr(7));
      if (line.starts_with("magic ")) magic = bytes(line.substr(6));
      if (line.starts_with("mask ")) mask = bytes(line.substr(5));
    }
    if (!enabled || magic.empty() || offset + magic.size() > head.size()) continue;
    bool matches = true;
    for (size_t i = 0; i < magic.size() && matches; ++i)
      matches = ((head[offset + i] ^ magic[i]) & (i < mask.size() ? mask[i] : 0xFF)) == 0;
    if (matches) return interpreter;
  }
  return {};
#endif
}

}  // namespace quillop::testing
