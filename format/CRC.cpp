#include "format/CRC.h"

#include "format/crc/Clmul.h"
#include "format/crc/Crc32Impl.h"

#if QUILLOP_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace quillop {

namespace {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
}  // namespace

const std::array<uint32_t, 256> CrcTable = MakeTable();

namespace {
// Polynomials modulo P in the reflected order: bit 31 is x^0, bit 0 is x^31.
constexpr uint32_t MultModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0 && a != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      a ^= m;
    }
    b = (b & 1) ? 0xEDB88320u ^ (b >> 1) : b >> 1;
  }
  return product;
}

// x^(2^k) mod P for k = 0..31; x^(2^32) is x^1 again modulo this P, so the table repeats.
constexpr std::array<uint32_t, 32> MakePowers() {
  std::array<uint32_t, 32> powers{};
  powers[0] = 1u << 30;  // x^1
  for (size_t k = 1; k < powers.size(); ++k) powers[k] = MultModP(powers[k - 1], powers[k - 1]);
  return powers;
}
constexpr std::array<uint32_t, 32> XPowers = MakePowers();
static_assert(MultModP(XPowers[31], XPowers[31]) == XPowers[0], "x^(2^32) must be x");
}  // namespace

// Appending lengthB bytes to run A multiplies A's register by x^(8 lengthB) mod P
// (the register is linear in the bytes); B's own register, folded from 0, adds on.
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  uint32_t shift = 1u << 31;  // x^0
  for (size_t k = 3; lengthB != 0; lengthB >>= 1, ++k) {
    if (lengthB & 1) shift = MultModP(XPowers[k % 32], shift);
  }
  return MultModP(shift, crcA) ^ crcB;
}

namespace crc {

namespace {
#if QUILLOP_HAVE_ISAL
// ISA-L follows zlib's convention (preset and inversion inside the call), so the
// register is inverted on the way in and out. It picks its own kernel for the CPU.
uint32_t UpdateIsal(uint32_t crc, const uint8_t* data, size_t count) {
  return ~crc32_gzip_refl(~crc, data, count);
}
#endif

#if QUILLOP_CRC_CLMUL
const ClmulFeatures& Clmul() {
  static const ClmulFeatures features = DetectClmulFeatures();
  return features;
}
#endif

std::span<const Implementation> MakeList() {
  static const Implementation list[] = {
#if QUILLOP_HAVE_ISAL
    {"isa-l", UpdateIsal, true},
#endif
#if QUILLOP_CRC_VPCLMUL
    {"vpclmul-avx512", UpdateVpclmul, Clmul().avx512},
#endif
#if QUILLOP_CRC_CLMUL
    {"pclmul-avx", UpdateClmulAvx, Clmul().avx},
    {"pclmul-sse", UpdateClmulSse, Clmul().sse},
#endif
    {"slice16", UpdateSlice16, true},
    {"bytewise", UpdateBytewise, true},
  };
  return list;
}

UpdateFn Fastest() {
#if QUILLOP_HAVE_ISAL
  // First in the list and always supported: no need to ask the processor (each
  // cpuid is a trip to the hypervisor on a virtual machine).
  return UpdateIsal;
#else
  for (const Implementation& impl : Implementations()) {
    if (impl.supported) return impl.update;
  }
  return UpdateBytewise;
#endif
}
}  // namespace

std::span<const Implementation> Implementations() {
  static const std::span<const Implementation> list = MakeList();
  return list;
}

}  // namespace crc

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t count) {
  static const crc::UpdateFn update = crc::Fastest();
  return update(crc, data, count);
}

}  // namespace quillop
