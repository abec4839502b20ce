#include "fileio/deflate_literals.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kx {
namespace {

// Inflates a raw deflate stream with zlib; false when zlib refuses it or it does not end.
bool Inflate(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out, size_t expected) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(expected + 16, 0);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

std::vector<uint8_t> Data(const std::string& kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) {
    if (kind == "same") {
      d[i] = 7;
    } else if (kind == "two") {
      d[i] = rng() % 2 ? 0 : 255;
    } else if (kind == "noise") {
      d[i] = static_cast<uint8_t>(rng());
    } else if (kind == "skewed") {  // byte b about twice as likely as b + 1: codes deeper than 15
      uint8_t b = 0;
      while (b < 255 && rng() % 2 == 0) ++b;
      d[i] = b;
    } else {  // "halves": flat, then noise, within one block
      d[i] = i < n / 2 ? 0 : static_cast<uint8_t>(rng());
    }
  }
  return d;
}

// Every kind of data and size (empty, one byte, block boundaries) inflates back to itself, as one
// final part or as a flushed part followed by a final one, the way the PNG writer joins bands.
TEST(DeflateLiterals, ZlibInflatesEveryKindOfData) {
  for (const char* kind : {"same", "two", "noise", "skewed", "halves"}) {
    for (const size_t n :
         {size_t{0}, size_t{1}, size_t{2}, size_t{1000}, size_t{65535}, size_t{65536}, size_t{200001}}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(n));
      const std::vector<uint8_t> data = Data(kind, n, static_cast<uint32_t>(n) + 1);
      std::vector<uint8_t> stream, back;
      DeflateLiterals(data.data(), data.size(), true, stream);
      ASSERT_TRUE(Inflate(stream, back, n));
      EXPECT_EQ(back, data);
      // Incompressible data costs little more than itself; a single byte value about a bit each.
      if (std::string(kind) == "noise") {
        EXPECT_LE(stream.size(), n + n / 1000 + 64);
      }
      if (std::string(kind) == "same") {
        EXPECT_LE(stream.size(), n / 8 + 64 * (n / 65535 + 1));
      }

      const std::vector<uint8_t> tail = Data("skewed", 777, 3);
      std::vector<uint8_t> first, second;
      DeflateLiterals(data.data(), data.size(), false, first);
      DeflateLiterals(tail.data(), tail.size(), true, second);
      first.insert(first.end(), second.begin(), second.end());
      std::vector<uint8_t> joined = data;
      joined.insert(joined.end(), tail.begin(), tail.end());
      ASSERT_TRUE(Inflate(first, back, joined.size()));
      EXPECT_EQ(back, joined);
    }
  }
}

// Lengths within the limit forming a complete code (Kraft sum exactly 1), also for weights that
// would make a Huffman code deeper than the limit.
TEST(DeflateLiterals, HuffmanLengthsAreCompleteAndLimited) {
  std::vector<uint32_t> fibonacci(30);
  fibonacci[0] = fibonacci[1] = 1;
  for (size_t i = 2; i < fibonacci.size(); ++i) fibonacci[i] = fibonacci[i - 1] + fibonacci[i - 2];
  struct Case {
    std::vector<uint32_t> weights;
    int limit;
  };
  const std::vector<Case> cases = {{fibonacci, 15},
                                   {fibonacci, 7},
                                   {{5, 0, 0, 9}, 15},
                                   {{1, 1}, 1},
                                   {std::vector<uint32_t>(257, 3), 15},
                                   {{0, 1000000, 1, 0, 1, 1}, 2}};
  for (const Case& c : cases) {
    std::vector<uint8_t> lengths(c.weights.size());
    HuffmanLengths(c.weights.data(), static_cast<int>(c.weights.size()), c.limit, lengths.data());
    uint64_t kraft = 0;  // in units of 2^-limit
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_EQ(lengths[i] == 0, c.weights[i] == 0) << i;
      EXPECT_LE(lengths[i], c.limit);
      if (lengths[i] != 0) kraft += uint64_t{1} << (c.limit - lengths[i]);
    }
    EXPECT_EQ(kraft, uint64_t{1} << c.limit);
  }
}

}  // namespace
}  // namespace kx
