#include "fileio/deflate_literals.h"

#include <algorithm>
#include <cstring>

namespace kx {

namespace {

// Bits go out least significant first, as deflate packs them.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* at) : at_(at) {}

  // `count` <= 32 bits of `bits`; at most 31 bits are ever held, so the sum fits.
  void Put(uint64_t bits, int count) {
    held_ |= bits << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      const uint32_t word = static_cast<uint32_t>(held_);
      std::memcpy(at_, &word, 4);  // little-endian: the first bits in the first byte
      at_ += 4;
      held_ >>= 32;
      filled_ -= 32;
    }
  }

  // The fast path of the data: Add puts bits without looking (at most 56 held after it), Drain
  // writes eight bytes whatever they hold and keeps the last bits that do not fill a byte. The
  // output needs eight bytes of room past its end.
  void Add(uint64_t bits, int count) {
    held_ |= bits << filled_;
    filled_ += count;
  }
  void Drain() {
    std::memcpy(at_, &held_, 8);  // little-endian
    at_ += filled_ >> 3;
    held_ >>= filled_ & ~7;  // filled_ < 64 here
    filled_ &= 7;
  }

  // Pads with zero bits to the next byte.
  void Align() { Put(0, (8 - filled_ % 8) % 8); }

  // Writes the whole bytes held (after Align, all of them); where the output ends.
  uint8_t* Finish() {
    for (; filled_ >= 8; filled_ -= 8, held_ >>= 8) *at_++ = static_cast<uint8_t>(held_);
    return at_;
  }

 private:
  uint8_t* at_;
  uint64_t held_ = 0;
  int filled_ = 0;
};

// Canonical codes for the lengths, bit-reversed for the writer.
void CanonicalCodes(const uint8_t* lengths, int count, uint16_t* codes) {
  int perLength[16] = {};
  for (int i = 0; i < count; ++i) ++perLength[lengths[i]];
  perLength[0] = 0;
  int next[16] = {};
  for (int len = 1, code = 0; len < 16; ++len) {
    code = (code + perLength[len - 1]) << 1;
    next[len] = code;
  }
  for (int i = 0; i < count; ++i) {
    const int len = lengths[i];
    if (len == 0) {
      codes[i] = 0;
      continue;
    }
    const int code = next[len]++;
    int reversed = 0;
    for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
    codes[i] = static_cast<uint16_t>(reversed);
  }
}

constexpr int kLiterals = 257;  // the bytes and the end of the block
// The order in which the code lengths' own code lengths are sent.
constexpr int kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

void HuffmanLengths(const uint32_t* frequencies, int count, int limit, uint8_t* lengths) {
  struct Node {
    uint64_t weight;
    int parent;
  };
  std::vector<uint64_t> weight(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) weight[static_cast<size_t>(i)] = frequencies[i];
  std::vector<int> used;
  for (int i = 0; i < count; ++i) {
    if (weight[static_cast<size_t>(i)] != 0) used.push_back(i);
  }
  std::fill_n(lengths, count, uint8_t{0});
  const int n = static_cast<int>(used.size());
  if (n < 2) {
    for (const int s : used) lengths[s] = 1;
    return;
  }
  std::vector<Node> nodes(static_cast<size_t>(2 * n - 1));
  std::vector<int> depth(static_cast<size_t>(2 * n - 1));
  for (;;) {
    // Leaves by weight (ties by symbol, so the result depends on the data alone); then the two
    // lightest of the leaves left and the internal nodes made so far, which come out in order.
    std::sort(used.begin(), used.end(), [&](int a, int b) {
      const uint64_t wa = weight[static_cast<size_t>(a)], wb = weight[static_cast<size_t>(b)];
      return wa != wb ? wa < wb : a < b;
    });
    for (int k = 0; k < n; ++k) nodes[static_cast<size_t>(k)] = {weight[static_cast<size_t>(used[k])], -1};
    int leaf = 0, inner = n, made = n;
    const auto lightest = [&] {
      if (leaf < n &&
          (inner == made || nodes[static_cast<size_t>(leaf)].weight <= nodes[static_cast<size_t>(inner)].weight)) {
        return leaf++;
      }
      return inner++;
    };
    while (made < 2 * n - 1) {
      const int a = lightest(), b = lightest();
      nodes[static_cast<size_t>(made)] = {nodes[static_cast<size_t>(a)].weight + nodes[static_cast<size_t>(b)].weight,
                                          -1};
      nodes[static_cast<size_t>(a)].parent = made;
      nodes[static_cast<size_t>(b)].parent = made;
      ++made;
    }
    int deepest = 0;
    depth[static_cast<size_t>(2 * n - 2)] = 0;
    for (int k = 2 * n - 3; k >= 0; --k) {
      depth[static_cast<size_t>(k)] = depth[static_cast<size_t>(nodes[static_cast<size_t>(k)].parent)] + 1;
      if (k < n) deepest = std::max(deepest, depth[static_cast<size_t>(k)]);
    }
    if (deepest <= limit) {
      for (int k = 0; k < n; ++k) lengths[used[k]] = static_cast<uint8_t>(depth[static_cast<size_t>(k)]);
      return;
    }
    // Too deep: flatten the weights (halved, none to zero) and build again. Equal weights give a
    // balanced tree, so this ends.
    for (const int s : used) weight[static_cast<size_t>(s)] = (weight[static_cast<size_t>(s)] >> 1) | 1;
  }
}

namespace {

// One block of in[0, size): dynamic codes for its bytes, or stored when that is not larger.
void LiteralBlock(const uint8_t* in, size_t size, bool final, BitWriter& bits) {
  // Four histograms side by side: one would wait on its own stores for runs of equal bytes.
  uint32_t counts[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++counts[0][in[i]];
    ++counts[1][in[i + 1]];
    ++counts[2][in[i + 2]];
    ++counts[3][in[i + 3]];
  }
  for (; i < size; ++i) ++counts[0][in[i]];
  uint32_t frequencies[kLiterals];
  for (int b = 0; b < 256; ++b) frequencies[b] = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
  frequencies[256] = 1;
  uint8_t lengths[kLiterals + 1];
  HuffmanLengths(frequencies, kLiterals, 15, lengths);
  lengths[kLiterals] = 1;  // one distance code, never used (a lone code takes one bit)
  uint16_t codes[kLiterals];
  CanonicalCodes(lengths, kLiterals, codes);

  // The code lengths, each sent as itself (no run codes), with a code of their own.
  uint32_t lengthFrequencies[19] = {};
  for (int s = 0; s <= kLiterals; ++s) ++lengthFrequencies[lengths[s]];
  uint8_t lengthLengths[19];
  HuffmanLengths(lengthFrequencies, 19, 7, lengthLengths);
  uint16_t lengthCodes[19];
  CanonicalCodes(lengthLengths, 19, lengthCodes);
  int sent = 19;
  while (sent > 4 && lengthLengths[kCodeLengthOrder[sent - 1]] == 0) --sent;

  uint64_t dynamicBits = 3 + 5 + 5 + 4 + 3 * static_cast<uint64_t>(sent);
  for (int s = 0; s <= kLiterals; ++s) dynamicBits += lengthLengths[lengths[s]];
  for (int s = 0; s < kLiterals; ++s) dynamicBits += static_cast<uint64_t>(frequencies[s]) * lengths[s];
  // Stored: the header, at most 7 bits to the byte, the two lengths and the bytes.
  const uint64_t storedBits = 3 + 7 + 32 + 8 * static_cast<uint64_t>(size);
  if (storedBits <= dynamicBits) {
    bits.Put(final ? 1 : 0, 1);
    bits.Put(0, 2);
    bits.Align();
    bits.Put(static_cast<uint32_t>(size) | static_cast<uint32_t>(~size & 0xFFFF) << 16, 32);
    for (i = 0; i < size; ++i) bits.Put(in[i], 8);
    return;
  }
  bits.Put(final ? 1 : 0, 1);
  bits.Put(2, 2);                // dynamic codes
  bits.Put(kLiterals - 257, 5);  // literal/length codes
  bits.Put(0, 5);                // one distance code
  bits.Put(static_cast<uint64_t>(sent - 4), 4);
  for (int k = 0; k < sent; ++k) bits.Put(lengthLengths[kCodeLengthOrder[k]], 3);
  for (int s = 0; s <= kLiterals; ++s) bits.Put(lengthCodes[lengths[s]], lengthLengths[lengths[s]]);
  uint32_t table[256];
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint32_t>(lengths[b]) << 16 | codes[b];
  // Three codes (at most 45 bits) between drains, which leave at most 7; four when no code is
  // longer than 14 bits. The codes of a step are joined first, apart from the writer's state, so
  // that only one shift waits on it. On a copy of the writer: the output's byte stores could
  // alias the caller's writer, which would then be reloaded and stored at every step; this
  // copy's address is never taken.
  bits.Drain();
  BitWriter local = bits;
  const auto codeSteps = [&]<size_t kStep>() {
    for (; i + kStep <= size; i += kStep) {
      uint64_t code = 0;
      int length = 0;
      for (size_t k = 0; k < kStep; ++k) {
        const uint32_t t = table[in[i + k]];
        code |= static_cast<uint64_t>(t & 0xFFFF) << length;
        length += static_cast<int>(t >> 16);
      }
      local.Add(code, length);
      local.Drain();
    }
  };
  i = 0;
  if (*std::max_element(lengths, lengths + 256) <= 14) codeSteps.template operator()<4>();
  codeSteps.template operator()<3>();
  bits = local;
  for (; i < size; ++i) bits.Put(table[in[i]] & 0xFFFF, static_cast<int>(table[in[i]] >> 16));
  bits.Put(codes[256], lengths[256]);
}

}  // namespace

void DeflateLiterals(const uint8_t* in, size_t size, bool last, std::vector<uint8_t>& out) {
  // Blocks of 64 KiB (the most a stored block holds), each with codes of its own: the bytes of a
  // band change along it (rows of a flat background, then a photograph), and the code tables
  // cost about a hundred bytes a block.
  constexpr size_t kBlock = 65535;
  out.resize(size + size / 8 + 1024);  // the blocks, their tables and the drains' overreach
  BitWriter bits(out.data());
  size_t at = 0;
  do {
    const size_t n = std::min(kBlock, size - at);
    LiteralBlock(in + at, n, last && at + n == size, bits);
    at += n;
  } while (at < size);
  if (!last) {
    bits.Put(0, 3);  // an empty stored block, not final
    bits.Align();
    bits.Put(0xFFFF0000u, 32);
  }
  bits.Align();
  out.resize(static_cast<size_t>(bits.Finish() - out.data()));
}

}  // namespace kx
