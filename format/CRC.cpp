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
