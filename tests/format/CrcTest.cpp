// Every CRC-32 kernel of the build against zlib (where the build has it) or the
// byte-at-a-time table loop: all lengths 0..4096 at all alignments 0..15, chained
// calls, and arbitrary register values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "format/CRC.h"
#include "format/crc/Crc32Impl.h"

#ifdef QUILLOP_HAVE_ZLIB
#include <zlib.h>
#endif

namespace quillop {
namespace {

// zlib presets and inverts inside the call; undo that to compare raw registers.
uint32_t Reference(uint32_t crc, const uint8_t* data, size_t count) {
#ifdef QUILLOP_HAVE_ZLIB
  return ~static_cast<uint32_t>(crc32(~crc & 0xFFFFFFFFul, data, static_cast<uInt>(count)));
#else
  return crc::UpdateBytewise(crc, data, count);
#endif
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(CrcTable[1], 0x77073096u);
  EXPECT_EQ(CrcTable[255], 0x2D02EF8Du);
  const std::string check = "123456789";
  EXPECT_EQ(~Crc32Update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(check.data()), 9),
            0xCBF43926u);
  EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32, TheFallbacksAreAlwaysThere) {
  std::vector<std::string> supported;
  for (const auto& impl : crc::Implementations()) {
    if (impl.supported) supported.push_back(impl.name);
  }
  ASSERT_GE(supported.size(), 2u);
  EXPECT_EQ(supported[supported.size() - 2], "slice16");
  EXPECT_EQ(supported.back(), "bytewise");
}

class Crc32Kernel : public ::testing::TestWithParam<crc::Implementation> {
 protected:
  void SetUp() override {
    if (!GetParam().supported)
      GTEST_SKIP() << GetParam().name << " needs instructions this CPU lacks";
  }
  uint32_t Update(uint32_t crc, const uint8_t* data, size_t count) {
    return GetParam().update(crc, data, count);
  }
};

TEST_P(Crc32Kernel, MatchesTheReferenceAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> bytes = RandomBytes(4096 + 16, 1);
  for (size_t align = 0; align < 16; ++align) {
    for (size_t length = 0; length <= 4096; ++length) {
      const uint8_t* p = bytes.data() + align;
      const uint32_t want = Reference(0xFFFFFFFFu, p, length);
      const uint32_t got = Update(0xFFFFFFFFu, p, length);
      if (got != want) {
        ADD_FAILURE() << "length " << length << " alignment " << align << ": " << std::hex << got
                      << " instead of " << want;
        return;
      }
    }
  }
}

TEST_P(Crc32Kernel, ChainedCallsEqualOneCall) {
  // A megabyte and an odd tail runs the wide loops many times over.
  const std::vector<uint8_t> bytes = RandomBytes((1u << 20) + 13, 2);
  const uint32_t whole = Reference(0xFFFFFFFFu, bytes.data(), bytes.size());
  EXPECT_EQ(Update(0xFFFFFFFFu, bytes.data(), bytes.size()), whole);

  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    uint32_t crc = 0xFFFFFFFFu;
    size_t pos = 0;
    while (pos < bytes.size()) {
      // Pieces from empty to well past every kernel's block size.
      const size_t piece = std::min<size_t>(bytes.size() - pos, rng() % (round < 10 ? 600 : 70000));
      crc = Update(crc, bytes.data() + pos, piece);
      pos += piece;
    }
    ASSERT_EQ(crc, whole) << "round " << round;
  }
}

TEST_P(Crc32Kernel, AnyRegisterValueCarriesThrough) {
  const std::vector<uint8_t> bytes = RandomBytes(3000, 4);
  std::mt19937 rng(5);
  for (uint32_t crc : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
    for (size_t length : {0, 1, 15, 16, 127, 128, 255, 256, 257, 1000, 3000}) {
      EXPECT_EQ(Update(crc, bytes.data(), length), Reference(crc, bytes.data(), length))
          << std::hex << crc << std::dec << " over " << length;
    }
  }
  for (int i = 0; i < 200; ++i) {
    const uint32_t crc = static_cast<uint32_t>(rng());
    const size_t length = rng() % bytes.size();
    ASSERT_EQ(Update(crc, bytes.data(), length), Reference(crc, bytes.data(), length));
  }
}

// Two runs folded apart and combined give the register of the runs folded in one
// pass: empty runs, one byte, a chunk, odd lengths past every kernel's block.
TEST(Crc32Combine, EqualsFoldingTheConcatenation) {
  const std::vector<uint8_t> bytes = RandomBytes((2u << 20) + 40, 6);
  const size_t lengths[] = {0, 1, 7, 8, 8192, 65537, (1u << 20) + 13};
  for (uint32_t r : {0xFFFFFFFFu, 0u, 0x1234ABCDu}) {
    for (size_t lengthA : lengths) {
      for (size_t lengthB : lengths) {
        const uint8_t* a = bytes.data();
        const uint8_t* b = bytes.data() + lengthA;
        EXPECT_EQ(Crc32Combine(Crc32Update(r, a, lengthA), Crc32Update(0, b, lengthB), lengthB),
                  Reference(r, a, lengthA + lengthB))
            << std::hex << r << std::dec << ": " << lengthA << " then " << lengthB;
      }
    }
  }
}

// Appending n zero bytes to a register of 0 changes nothing, so Crc32Combine(r, 0, n)
// is r moved past n zero bytes. Checked against the zero-byte loop for small n and,
// for lengths past 4 GiB, against the 32x32 bit-matrix of one zero byte raised to the
// n-th power by squaring: another way to the same operator.
struct TBitMatrix {
  std::array<uint32_t, 32> columns{};  // column i: the image of bit i
  uint32_t operator*(uint32_t v) const {
    uint32_t out = 0;
    for (int i = 0; v != 0; ++i, v >>= 1) {
      if (v & 1) out ^= columns[i];
    }
    return out;
  }
  TBitMatrix operator*(const TBitMatrix& other) const {
    TBitMatrix out;
    for (int i = 0; i < 32; ++i) out.columns[i] = *this * other.columns[i];
    return out;
  }
};

uint32_t ShiftByMatrix(uint32_t crc, uint64_t zeros) {
  const uint8_t zero = 0;
  TBitMatrix power;
  for (int i = 0; i < 32; ++i) power.columns[i] = crc::UpdateBytewise(1u << i, &zero, 1);
  for (; zeros != 0; zeros >>= 1, power = power * power) {
    if (zeros & 1) crc = power * crc;
  }
  return crc;
}

TEST(Crc32Combine, ShiftsPastAnyLength) {
  const std::vector<uint8_t> zeros(70000, 0);
  for (uint32_t r : {1u, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
    for (uint64_t n : {0, 1, 3, 4, 255, 4096, 69999}) {
      const uint32_t slow = crc::UpdateBytewise(r, zeros.data(), n);
      EXPECT_EQ(ShiftByMatrix(r, n), slow) << n;
      EXPECT_EQ(Crc32Combine(r, 0, n), slow) << std::hex << r << std::dec << " by " << n;
    }
    for (uint64_t n :
         {uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, (uint64_t{1} << 32) + 1, (uint64_t{5} << 30) + 3,
          (uint64_t{1} << 40) + 7, ~uint64_t{0} >> 1, ~uint64_t{0}}) {
      EXPECT_EQ(Crc32Combine(r, 0, n), ShiftByMatrix(r, n))
          << std::hex << r << std::dec << " by " << n;
    }
  }
}

std::vector<crc::Implementation> KernelsUnderTest() {
  std::vector<crc::Implementation> list(crc::Implementations().begin(),
                                        crc::Implementations().end());
  // The dispatching entry point itself, whichever kernel it picked.
  list.push_back({"Crc32Update", Crc32Update, true});
  return list;
}

std::string KernelName(const ::testing::TestParamInfo<crc::Implementation>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(All, Crc32Kernel, ::testing::ValuesIn(KernelsUnderTest()), KernelName);

}  // namespace
}  // namespace quillop
