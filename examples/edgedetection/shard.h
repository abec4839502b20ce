// One part of a batch split over several runs (parameter "shard", "K/N"): the run takes the
// K-th of N contiguous, nearly equal slices of the sorted input list, so that N runs with
// K = 0 ... N-1 process every image exactly once.
//
// Contiguous rather than strided: the batch carries state from one image to the next (a region
// file stays in force for the images after it that have none, the camera values found by the
// vanishing-point stage and the best bitangent of a model carry over), and a slice keeps every
// image after the same predecessor as in one run, except the first image of each slice. Slice
// sizes differ by at most one image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

struct ShardSpec {
  uint32_t index = 0;  // K
  uint32_t count = 1;  // N
};

// Parses "K/N": decimal digits only on both sides (no sign, no blanks), N >= 1, K < N, each at
// most 1000000. False with the reason in `why` otherwise; `spec` is then unchanged.
bool ParseShard(std::wstring_view text, ShardSpec* spec, std::wstring* why);

// The half-open range [first, last) of the n items that slice `spec` takes: items
// floor(K * n / N) up to floor((K + 1) * n / N).
void ShardRange(const ShardSpec& spec, size_t n, size_t* first, size_t* last);

// Keeps in `names` only the slice `spec` takes.
void TakeShard(const ShardSpec& spec, std::vector<std::wstring>* names);

}  // namespace kx
