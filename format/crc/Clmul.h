// The carry-less-multiply CRC-32 kernels, present on x86 builds (32- and 64-bit)
// only. Each is compiled for its instructions alone, so the program as a whole
// still runs on processors without them: call a kernel only when the CPU has what
// it needs (ClmulFeatures). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILLOP_CRC_CLMUL 1
#else
#define QUILLOP_CRC_CLMUL 0
#endif

// The 512-bit kernel needs the 32 vector registers of 64-bit mode.
#if QUILLOP_CRC_CLMUL && defined(__x86_64__)
#define QUILLOP_CRC_VPCLMUL 1
#else
#define QUILLOP_CRC_VPCLMUL 0
#endif

#if QUILLOP_CRC_CLMUL
namespace quillop::crc {

struct ClmulFeatures {
  bool sse = false;     // PCLMULQDQ with SSE2: UpdateClmulSse
  bool avx = false;     // and AVX, enabled by the OS: UpdateClmulAvx
  bool avx512 = false;  // and AVX-512 F/VL with VPCLMULQDQ, enabled by the OS: UpdateVpclmul
};
ClmulFeatures DetectClmulFeatures();

uint32_t UpdateClmulSse(uint32_t crc, const uint8_t* data, size_t count);
uint32_t UpdateClmulAvx(uint32_t crc, const uint8_t* data, size_t count);
#if QUILLOP_CRC_VPCLMUL
uint32_t UpdateVpclmul(uint32_t crc, const uint8_t* data, size_t count);
#endif

}  // namespace quillop::crc
#endif
