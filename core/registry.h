// Live-image registry: every image object of the process listed in named shared memory, so that
// an outside image viewer on the same machine can find the images, see which thread created each
// and from where, and read their names.
//
// The section is a POSIX shared-memory object named "/_QSM_<pid>_" (the pid in decimal), created
// exclusively with mode 0600 and removed when the process exits, also when SIGINT or SIGTERM ends
// it (unless the host program handles or ignores that signal itself; the process still dies of
// the signal). Sections that processes killed otherwise left behind are removed at the next
// RegistryInit of the same user: those of pids no longer alive, and one of this process's own pid
// written before this process started. It is a wire format: all integers little-endian, the
// layout fixed to the byte.
//
//   header, offset 0:   u32 process id, u32 version (8), u32 count (used entries, <= 4096)
//   entry e at 12 + 120 e:
//     0   u32  valid: 1 while the entry describes an image at its recorded address, 0 while the
//              image is being moved or after removal
//     4   u32  reserved (never written)
//     8   u64  image address (the entry's key)
//     16  u32  sequence number, counting from 0 for each new section
//     20  u32  creating thread's id
//     24  u64  x 8  return addresses of the creating call stack, innermost first, zero-filled
//     88  char x 32 name, UTF-8, zero-terminated, at most 31 bytes
//
// RegistryInit installs the image construction, destruction and move hooks (core/image.h); images
// constructed before it are not listed. The section is opened lazily; when it cannot be created,
// or a live section of that name already exists (it is never shared with another owner), the
// process runs without a registry and every operation returns false. A process whose executable
// is named "mixer.exe" never lists anything.
//
// One process-wide lock serialises every operation, so images may be created and destroyed on
// any thread. The viewer reads without the lock; the valid word says when to trust an entry.
//
// A child made by fork() does not write into its parent's section: on its first registry
// operation it drops the inherited mapping and opens a section of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace kx {

// --- Section layout.
constexpr uint32_t kRegistryVersion = 8;
constexpr uint32_t kRegistryMaxEntries = 4096;
constexpr size_t kRegistryHeaderSize = 12;
constexpr size_t kRegistryEntrySize = 120;
constexpr size_t kRegistrySectionSize = kRegistryHeaderSize + kRegistryMaxEntries * kRegistryEntrySize;
constexpr size_t kRegistryBacktraceFrames = 8;
constexpr size_t kRegistryNameSize = 32;  // 31 bytes and the terminator

// Byte offsets of the header fields and of the fields inside an entry.
constexpr size_t kRegistryOffPid = 0;
constexpr size_t kRegistryOffVersion = 4;
constexpr size_t kRegistryOffCount = 8;
constexpr size_t kRegistryEntryOffValid = 0;
constexpr size_t kRegistryEntryOffReserved = 4;
constexpr size_t kRegistryEntryOffAddress = 8;
constexpr size_t kRegistryEntryOffSequence = 16;
constexpr size_t kRegistryEntryOffThread = 20;
constexpr size_t kRegistryEntryOffBacktrace = 24;
constexpr size_t kRegistryEntryOffName = 88;

static_assert(kRegistrySectionSize == 491532);

// The section's name for a process id: "/_QSM_<pid>_".
std::string RegistrySectionName(uint32_t pid);

// Installs the image hooks and opens the section. Call once, first thing in the program.
// Returns S_OK, or E_FAIL when the lock cannot be set up (nothing is installed then).
HRESULT RegistryInit();
// True once RegistryInit has run.
bool RegistryInitialized();

// The operations return whether an entry was found or made. `image` is the image's address.
bool RegistryAdd(const void* image);
bool RegistryRemove(const void* image);
// Sets the entry's name (UTF-8, cut to at most 31 bytes on a character boundary); null or ""
// clears it.
bool RegistrySetName(const void* image, const char* name);
bool RegistrySetValid(const void* image, bool valid);
bool RegistryRekey(const void* oldImage, const void* newImage);

// True when an executable path opts the process out: its lower-cased text contains "mixer.exe"
// at the start or right after a "/" or "\" (the first occurrence decides).
bool RegistryIsOptOutPath(const char* path);

}  // namespace kx
