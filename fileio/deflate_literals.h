// Deflate without string matching: one block of literals coded with Huffman codes made for the
// data, the form zlib's Z_HUFFMAN_ONLY strategy gives, written several times faster. For data
// where matches find little (the filtered rows of a photograph) it is nearly as small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx {

// Replaces `out` with raw deflate data (no zlib header or check) for in[0, size): one block with
// dynamic codes. With `last` the block is the final one of the stream; otherwise an empty stored
// block follows (as a sync flush writes), so that the next part of the stream starts on a byte.
// The codes are at most 15 bits and complete, as every inflater requires.
void DeflateLiterals(const uint8_t* in, size_t size, bool last, std::vector<uint8_t>& out);

// Huffman code lengths for `count` symbols of the given frequencies, none longer than `limit`
// (and every symbol with a frequency coded): lengths[i] = 0 for unused symbols. At least two
// symbols must be used; the code is then complete (its Kraft sum is exactly 1).
void HuffmanLengths(const uint32_t* frequencies, int count, int limit, uint8_t* lengths);

}  // namespace kx
