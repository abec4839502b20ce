// The file a fuzz input is read from. The readers under test take a path, so every input is
// written to one private folder (in /dev/shm when there is one, so the writes stay in memory),
// removed again when the process exits normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Entry point of a target: libFuzzer's own name, or a name of its own when the replay driver
// links every target into one program.
#ifndef KX_FUZZ_ENTRY
#define KX_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace kx::fuzz {

// Images larger than this are refused from their header (E_IMG_TOO_LARGE), so a header that
// claims a huge size tests the refusal instead of exhausting the fuzzer's memory limit.
constexpr uint64_t kMaxPixels = uint64_t{1} << 20;

// The private folder, created on first use; aborts when none can be made.
const std::string& Folder();
// Replaces the file `name` of the folder with `size` bytes; its full path.
std::string WriteInput(const char* name, const uint8_t* data, size_t size);

}  // namespace kx::fuzz
