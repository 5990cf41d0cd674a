// CRC-32 by carry-less multiplication: 128-bit folding in legacy SSE and in AVX
// encoding (the latter runs about twice as fast on current cores), and 512-bit
// folding with VPCLMULQDQ. Each function carries its own target attribute.
#include "format/crc/Clmul.h"

#if QUILLOP_CRC_CLMUL

#include <cpuid.h>
#include <immintrin.h>

#include "format/crc/Crc32Impl.h"

namespace quillop::crc {

namespace {

// Constants for the reflected polynomial 0xEDB88320. For a fold across D bits the
// low quadword is multiplied by (x^(D+32) mod P) and the high one by
// (x^(D-32) mod P), both bit-reflected and shifted left by one.
constexpr int64_t kFold2048Lo = 0x11542778a;  // D = 2048: four 512-bit lanes forward
constexpr int64_t kFold2048Hi = 0x1322d1430;
constexpr int64_t kFold1024Lo = 0x1e88ef372;  // D = 1024: eight 128-bit lanes forward
constexpr int64_t kFold1024Hi = 0x14a7fe880;
constexpr int64_t kFold512Lo = 0x154442bd4;  // D = 512: one 512-bit lane into the next
constexpr int64_t kFold512Hi = 0x1c6e41596;
constexpr int64_t kFold128Lo = 0x1751997d0;  // D = 128: one 128-bit lane into the next
constexpr int64_t kFold128Hi = 0x0ccaa009e;
constexpr int64_t kFold64 = 0x163cd6124;     // x^64 mod P: 96 bits down to 64
constexpr int64_t kPoly = 0x1db710641;       // P, reflected
constexpr int64_t kBarrettMu = 0x1f7011641;  // floor(x^64 / P), reflected

#define QUILLOP_FOLD_TARGET __attribute__((target("pclmul,sse2")))
#define QUILLOP_FOLD_NS sse
#include "format/crc/ClmulFold.inc"
#undef QUILLOP_FOLD_TARGET
#undef QUILLOP_FOLD_NS

#define QUILLOP_FOLD_TARGET __attribute__((target("pclmul,avx")))
#define QUILLOP_FOLD_NS avx
#include "format/crc/ClmulFold.inc"
#undef QUILLOP_FOLD_TARGET
#undef QUILLOP_FOLD_NS

// 32-bit Windows promises only 4-byte stack alignment (threads, callbacks), while
// GCC keeps 16-byte SSE values on the stack: the entry points realign it.
#if defined(__i386__)
#define QUILLOP_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define QUILLOP_REALIGN_STACK
#endif

uint64_t ReadXcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

}  // namespace

ClmulFeatures DetectClmulFeatures() {
  ClmulFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.sse = (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
  // AVX state must be enabled by the OS (XCR0 bits 1 and 2), not just present.
  if (!f.sse || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return f;
  const uint64_t xcr0 = ReadXcr0();
  f.avx = (xcr0 & 0x6) == 0x6;
  if (!f.avx) return f;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  const bool avx512f = (ebx & (1u << 16)) != 0;
  const bool avx512vl = (ebx & (1u << 31)) != 0;
  const bool vpclmulqdq = (ecx & (1u << 10)) != 0;
  // Opmask and both halves of the upper ZMM state (XCR0 bits 5 to 7).
  f.avx512 = avx512f && avx512vl && vpclmulqdq && (xcr0 & 0xE6) == 0xE6;
  return f;
}

QUILLOP_REALIGN_STACK uint32_t UpdateClmulSse(uint32_t crc, const uint8_t* data, size_t count) {
  return sse::Update(crc, data, count);
}

QUILLOP_REALIGN_STACK uint32_t UpdateClmulAvx(uint32_t crc, const uint8_t* data, size_t count) {
  return avx::Update(crc, data, count);
}

#if QUILLOP_CRC_VPCLMUL

#define QUILLOP_VPCLMUL_TARGET \
  __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,avx,avx2")))

namespace {

QUILLOP_VPCLMUL_TARGET inline __m512i Load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

// The same pair of fold constants in all four 128-bit lanes.
QUILLOP_VPCLMUL_TARGET inline __m512i Repeat(int64_t hi, int64_t lo) {
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// The zero-masked form: the plain one trips GCC 12's maybe-uninitialized warning.
template <int I>
QUILLOP_VPCLMUL_TARGET inline __m128i Lane(__m512i x) {
  return _mm512_maskz_extracti32x4_epi32(0xF, x, I);
}

// Four 128-bit folds at once; the three-way XOR is one instruction.
QUILLOP_VPCLMUL_TARGET inline __m512i Fold512(__m512i acc, __m512i k, __m512i data) {
  const __m512i lo = _mm512_clmulepi64_epi128(acc, k, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, data, 0x96);
}

}  // namespace

// Four 64-byte lanes move 256 bytes forward at a time; the 128-bit kernel
// finishes the last 255 bytes or less.
QUILLOP_VPCLMUL_TARGET uint32_t UpdateVpclmul(uint32_t crc, const uint8_t* data, size_t count) {
  constexpr size_t kBlock = 256;
  if (count < kBlock) return avx::Update(crc, data, count);

  __m512i x0 = Load512(data);
  __m512i x1 = Load512(data + 64);
  __m512i x2 = Load512(data + 128);
  __m512i x3 = Load512(data + 192);
  x0 = _mm512_xor_si512(x0, _mm512_maskz_set1_epi32(1, static_cast<int>(crc)));
  data += kBlock;
  count -= kBlock;

  const __m512i k2048 = Repeat(kFold2048Hi, kFold2048Lo);
  while (count >= kBlock) {
    x0 = Fold512(x0, k2048, Load512(data));
    x1 = Fold512(x1, k2048, Load512(data + 64));
    x2 = Fold512(x2, k2048, Load512(data + 128));
    x3 = Fold512(x3, k2048, Load512(data + 192));
    data += kBlock;
    count -= kBlock;
  }

  const __m512i k512 = Repeat(kFold512Hi, kFold512Lo);
  __m512i acc = Fold512(x0, k512, x1);
  acc = Fold512(acc, k512, x2);
  acc = Fold512(acc, k512, x3);
  while (count >= 64) {
    acc = Fold512(acc, k512, Load512(data));
    data += 64;
    count -= 64;
  }

  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  __m128i a = Lane<0>(acc);
  a = avx::Fold(a, k128, Lane<1>(acc));
  a = avx::Fold(a, k128, Lane<2>(acc));
  a = avx::Fold(a, k128, Lane<3>(acc));
  return avx::Finish(a, data, count);
}

#endif  // QUILLOP_CRC_VPCLMUL

}  // namespace quillop::crc

#endif  // QUILLOP_CRC_CLMUL
