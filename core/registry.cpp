#include "core/registry.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/image.h"

namespace kx {

namespace {

// The wire layout, checked against a packed mirror of one entry and of the header.
#pragma pack(push, 1)
struct WireHeader {
  uint32_t pid;
  uint32_t version;
  uint32_t count;
};
struct WireEntry {
  uint32_t valid;
  uint32_t reserved;
  uint64_t address;
  uint32_t sequence;
  uint32_t threadId;
  uint64_t backtrace[kRegistryBacktraceFrames];
  char name[kRegistryNameSize];
};
#pragma pack(pop)
static_assert(sizeof(WireHeader) == kRegistryHeaderSize);
static_assert(offsetof(WireHeader, pid) == kRegistryOffPid);
static_assert(offsetof(WireHeader, version) == kRegistryOffVersion);
static_assert(offsetof(WireHeader, count) == kRegistryOffCount);
static_assert(sizeof(WireEntry) == kRegistryEntrySize);
static_assert(offsetof(WireEntry, valid) == kRegistryEntryOffValid);
static_assert(offsetof(WireEntry, reserved) == kRegistryEntryOffReserved);
static_assert(offsetof(WireEntry, address) == kRegistryEntryOffAddress);
static_assert(offsetof(WireEntry, sequence) == kRegistryEntryOffSequence);
static_assert(offsetof(WireEntry, threadId) == kRegistryEntryOffThread);
static_assert(offsetof(WireEntry, backtrace) == kRegistryEntryOffBacktrace);
static_assert(offsetof(WireEntry, name) == kRegistryEntryOffName);
static_assert(kRegistryEntryOffName + kRegistryNameSize == kRegistryEntrySize);
static_assert(sizeof(void*) <= sizeof(uint64_t));

// --- Little-endian field access. The 64-bit fields of odd entries are only 4-byte aligned, so
// everything goes through memcpy except the 32-bit words the viewer polls (valid, count), which
// are aligned and stored atomically so that a reader never sees half a word.
uint32_t ToLE32(uint32_t v) { return std::endian::native == std::endian::little ? v : __builtin_bswap32(v); }
uint64_t ToLE64(uint64_t v) { return std::endian::native == std::endian::little ? v : __builtin_bswap64(v); }

void Put32(uint8_t* p, uint32_t v) {
  v = ToLE32(v);
  std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
  v = ToLE64(v);
  std::memcpy(p, &v, 8);
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return ToLE64(v);
}
void Publish32(uint8_t* p, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), ToLE32(v), __ATOMIC_RELEASE);
}

struct Registry {
  std::mutex lock;
  uint8_t* view = nullptr;  // the whole section, when open
  bool open = false;
  uint32_t ownerPid = 0;  // the process that created the open section
  std::string name;       // its name
  uint32_t nextSequence = 0;
  // Entries in use. Kept here and only published to the section: any process of the user can
  // write the section, so nothing read back from it may decide where this one writes.
  uint32_t count = 0;
  bool exitHandlerSet = false;
};

// Never destroyed: images living in static storage may still be destroyed after the exit
// handler has run, and their hooks must find a valid (if disabled) registry.
Registry& State() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<bool> g_usable{true};        // cleared at process exit
std::atomic<bool> g_initialized{false};  // RegistryInit has run

// The pid whose section this process created and has not removed yet, 0 when none: all the
// signal handler needs to find the section's name without taking the lock.
std::atomic<uint32_t> g_sectionPid{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Where shm_open keeps its objects: "/_QSM_<pid>_" is the file kShmDir "/_QSM_<pid>_".
constexpr char kShmDir[] = "/dev/shm";

// --- Sections left behind. A process killed by a signal, or one that crashed, never runs its
// exit handler; its section stays until the machine restarts, and a later process that gets
// the same pid could not create its own. Such leftovers are recognised by name (exactly
// "_QSM_<pid>_"), by being a regular file of this user of a size this code creates (0 before
// ftruncate, or the whole section) and by their creator being gone.

// The pid of a section file name "_QSM_<pid>_" (as RegistrySectionName writes it), or 0.
uint32_t PidOfSectionFile(const char* file) {
  const char prefix[] = "_QSM_";
  if (std::strncmp(file, prefix, sizeof(prefix) - 1) != 0) return 0;
  const char* p = file + sizeof(prefix) - 1;
  if (*p < '1' || *p > '9') return 0;  // no leading zeros, no sign
  uint64_t pid = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    pid = pid * 10 + static_cast<uint64_t>(*p - '0');
    if (pid > 0xFFFFFFFFu) return 0;
  }
  if (p[0] != '_' || p[1] != '\0') return 0;
  return static_cast<uint32_t>(pid);
}

bool ProcessGone(uint32_t pid) {
  // EPERM: it exists but belongs to someone else; only ESRCH says it is gone.
  return pid > 0 && pid <= 0x7FFFFFFFu && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The wall-clock second this process started, or 0 when /proc cannot tell.
time_t ProcessStartTime() {
  unsigned long long ticks = 0, boot = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "re")) {
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields after the command name (which may hold spaces and parentheses): state is field 3,
    // the start time in clock ticks after boot field 22.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    ++p;
    for (int field = 3; field < 22 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
    if (p == nullptr || std::sscanf(p, " %llu", &ticks) != 1) return 0;
  }
  if (FILE* f = std::fopen("/proc/stat", "re")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      if (std::sscanf(line, "btime %llu", &boot) == 1) break;
    }
    std::fclose(f);
  }
  const long hz = sysconf(_SC_CLK_TCK);
  if (boot == 0 || hz <= 0) return 0;
  return static_cast<time_t>(boot + ticks / static_cast<unsigned long long>(hz));
}

// Removes the section file `file` of directory `dir` when it is a leftover: its creator `pid`
// is gone, or, for this process's own pid, it was last written before this process started
// (by an earlier process that had the same pid). Links are never followed, other users' files
// and other sizes never touched.
void RemoveIfStale(int dir, const char* file, uint32_t pid) {
  const int fd = openat(dir, file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                    (st.st_size == 0 || st.st_size == static_cast<off_t>(kRegistrySectionSize));
  close(fd);
  if (!ours) return;
  bool stale;
  if (pid == static_cast<uint32_t>(getpid())) {
    // Start times are known to the second (boot time is rounded): keep a margin.
    const time_t start = ProcessStartTime();
    stale = start > 0 && st.st_mtime + 2 < start;
  } else {
    stale = ProcessGone(pid);
  }
  if (!stale) return;
  // Still the same file (not replaced since it was checked)?
  struct stat now {};
  if (fstatat(dir, file, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) return;
  unlinkat(dir, file, 0);
}

// Removes the leftovers of every other process of this user.
void RemoveStaleSections() {
  DIR* d = opendir(kShmDir);
  if (d == nullptr) return;
  const uint32_t self = static_cast<uint32_t>(getpid());
  while (const dirent* e = readdir(d)) {
    const uint32_t pid = PidOfSectionFile(e->d_name);
    if (pid != 0 && pid != self) RemoveIfStale(dirfd(d), e->d_name, pid);
  }
  closedir(d);
}

// Removes the own section when SIGINT or SIGTERM ends the process (it would skip the exit
// handler), then lets the signal end the process as it would have: the handler was reset to the
// default on entry (SA_RESETHAND), and the re-raised signal is delivered when it returns.
// Async-signal-safe: an atomic load, getpid, the path put together by hand, unlink, raise.
void OnTerminatingSignal(int sig) {
  const int savedErrno = errno;
  const uint32_t pid = g_sectionPid.load(std::memory_order_acquire);
  // A forked child inherits the handler but not the section.
  if (pid != 0 && pid == static_cast<uint32_t>(getpid())) {
    char path[64];
    size_t n = 0;
    for (const char* s = kShmDir; *s != '\0'; ++s) path[n++] = *s;
    for (const char* s = "/_QSM_"; *s != '\0'; ++s) path[n++] = *s;
    char digits[10];
    size_t k = 0;
    for (uint32_t v = pid; k == 0 || v != 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
    while (k > 0) path[n++] = digits[--k];
    path[n++] = '_';
    path[n] = '\0';
    unlink(path);
  }
  raise(sig);
  errno = savedErrno;
}

// Installs OnTerminatingSignal for SIGINT and SIGTERM where the disposition is still the
// default: a handler the host program installed, or an ignored signal, stays as it is.
void InstallSignalCleanup() {
  for (const int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = OnTerminatingSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESETHAND;
    sigaction(sig, &act, nullptr);
  }
}

bool OptedOut() {
  static const bool optOut = [] {
    char path[257] = {};
    const ssize_t n = readlink("/proc/self/exe", path, 256);
    if (n <= 0) return false;
    path[n] = '\0';
    return RegistryIsOptOutPath(path);
  }();
  return optOut;
}

uint8_t* EntryAt(const Registry& r, uint32_t e) {
  return r.view + kRegistryHeaderSize + static_cast<size_t>(e) * kRegistryEntrySize;
}
uint32_t Count(const Registry& r) { return r.count; }

void SetCount(Registry& r, uint32_t n) {
  r.count = n;
  Publish32(r.view + kRegistryOffCount, n);
}

void CloseSection(Registry& r) {
  if (!r.open) return;
  munmap(r.view, kRegistrySectionSize);
  // Only the creator removes the name: a forked child must not take its parent's section away.
  if (r.ownerPid == static_cast<uint32_t>(getpid())) {
    g_sectionPid.store(0, std::memory_order_release);
    shm_unlink(r.name.c_str());
  }
  r.view = nullptr;
  r.open = false;
}

void AtExit() {
  g_usable.store(false, std::memory_order_release);
  Registry& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  CloseSection(r);
}

// Opens the section when it is not open. Caller holds the lock.
void OpenSection(Registry& r) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  if (r.open && r.ownerPid != pid) {
    // Inherited through fork(): the mapping belongs to the parent.
    munmap(r.view, kRegistrySectionSize);
    r.view = nullptr;
    r.open = false;
  }
  if (r.open) return;
  if (!r.exitHandlerSet) {
    if (std::atexit(AtExit) != 0) return;
    r.exitHandlerSet = true;
    InstallSignalCleanup();
  }
  const std::string name = RegistrySectionName(pid);
  // O_EXCL: a section that already exists was made by someone else and is never used, unless it
  // is the leftover of an earlier process with this pid.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    if (const int dir = open(kShmDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      RemoveIfStale(dir, name.c_str() + 1, pid);
      close(dir);
      fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
  }
  if (fd < 0) return;
  void* view = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(kRegistrySectionSize)) == 0)
    view = mmap(nullptr, kRegistrySectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) {
    shm_unlink(name.c_str());
    return;
  }
  r.view = static_cast<uint8_t*>(view);
  r.name = name;
  r.ownerPid = pid;
  r.open = true;
  g_sectionPid.store(pid, std::memory_order_release);
  r.nextSequence = 0;
  Put32(r.view + kRegistryOffPid, pid);
  Put32(r.view + kRegistryOffVersion, kRegistryVersion);
  SetCount(r, 0);
}

// Takes the lock and opens the section; holds the lock while alive. `ok` says whether the
// registry can be used.
class Session {
 public:
  Session() : r_(State()) {
    if (!g_usable.load(std::memory_order_acquire) || OptedOut()) return;
    guard_ = std::unique_lock<std::mutex>(r_.lock);
    OpenSection(r_);
    ok_ = r_.open;
  }
  bool ok() const { return ok_; }
  Registry& r() { return r_; }
  // Index of the entry keyed by `image`, or -1.
  int64_t Find(const void* image) const {
    const uint64_t key = reinterpret_cast<uintptr_t>(image);
    const uint32_t n = Count(r_);
    for (uint32_t e = 0; e < n && e < kRegistryMaxEntries; ++e)
      if (Get64(EntryAt(r_, e) + kRegistryEntryOffAddress) == key) return e;
    return -1;
  }

 private:
  Registry& r_;
  std::unique_lock<std::mutex> guard_;
  bool ok_ = false;
};

// An image's contents went to another object: the entry describing them (creation thread,
// call stack, sequence, name) follows them, and the entry made for the receiving object goes
// to the emptied one. Both keys change while their valid words are 0.
void MoveEntries(const void* from, const void* to) {
  Session s;
  if (!s.ok()) return;
  const int64_t i = s.Find(from), j = s.Find(to);
  uint8_t* ei = i >= 0 ? EntryAt(s.r(), static_cast<uint32_t>(i)) : nullptr;
  uint8_t* ej = j >= 0 ? EntryAt(s.r(), static_cast<uint32_t>(j)) : nullptr;
  if (ei) Publish32(ei + kRegistryEntryOffValid, 0);
  if (ej) Publish32(ej + kRegistryEntryOffValid, 0);
  if (ei) Put64(ei + kRegistryEntryOffAddress, reinterpret_cast<uintptr_t>(to));
  if (ej) Put64(ej + kRegistryEntryOffAddress, reinterpret_cast<uintptr_t>(from));
  if (ei) Publish32(ei + kRegistryEntryOffValid, 1);
  if (ej) Publish32(ej + kRegistryEntryOffValid, 1);
}

void OnConstruct(CImg* img) { RegistryAdd(img); }
void OnDestroy(CImg* img) { RegistryRemove(img); }
void OnMove(CImg* from, CImg* to) { MoveEntries(from, to); }

}  // namespace

std::string RegistrySectionName(uint32_t pid) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "/_%s_%u_", "QSM", pid);
  return buf;
}

bool RegistryIsOptOutPath(const char* path) {
  if (path == nullptr) return false;
  char lower[257] = {};
  size_t n = 0;
  for (; n < 256 && path[n] != '\0'; ++n) {
    const char c = path[n];
    lower[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const char* hit = std::strstr(lower, "mixer.exe");
  if (hit == nullptr) return false;
  return hit == lower || hit[-1] == '/' || hit[-1] == '\\';
}

HRESULT RegistryInit() {
  // std::mutex needs no set-up that could fail, so E_FAIL is never returned here.
  ImageHooks hooks;
  hooks.onConstruct = OnConstruct;
  hooks.onDestroy = OnDestroy;
  hooks.onMove = OnMove;
  SetImageHooks(hooks);
  if (g_usable.load(std::memory_order_acquire) && !OptedOut()) RemoveStaleSections();
  {
    Session s;  // opens the section now rather than at the first image
  }
  g_initialized.store(true, std::memory_order_release);
  return S_OK;
}

bool RegistryInitialized() { return g_initialized.load(std::memory_order_acquire); }

bool RegistryAdd(const void* image) {
  if (!g_usable.load(std::memory_order_acquire) || OptedOut()) return false;
  // The call stack is taken before the lock: the first capture may load the unwinder.
  void* frames[kRegistryBacktraceFrames] = {};
  const int captured = backtrace(frames, static_cast<int>(kRegistryBacktraceFrames));
  Session s;
  if (!s.ok()) return false;
  Registry& r = s.r();
  const uint32_t n = Count(r);
  if (n >= kRegistryMaxEntries || s.Find(image) >= 0) return false;
  uint8_t* e = EntryAt(r, n);
  Put32(e + kRegistryEntryOffThread, static_cast<uint32_t>(gettid()));
  Put32(e + kRegistryEntryOffSequence, r.nextSequence++);
  std::memset(e + kRegistryEntryOffBacktrace, 0, kRegistryBacktraceFrames * 8 + kRegistryNameSize);
  for (int f = 0; f < captured; ++f)
    Put64(e + kRegistryEntryOffBacktrace + 8 * f, reinterpret_cast<uintptr_t>(frames[f]));
  Put64(e + kRegistryEntryOffAddress, reinterpret_cast<uintptr_t>(image));
  Publish32(e + kRegistryEntryOffValid, 1);
  SetCount(r, n + 1);
  return true;
}

bool RegistryRemove(const void* image) {
  Session s;
  if (!s.ok()) return false;
  const int64_t i = s.Find(image);
  if (i < 0) return false;
  Registry& r = s.r();
  const uint32_t last = Count(r) - 1;
  uint8_t* freed = EntryAt(r, static_cast<uint32_t>(i));
  uint8_t* tail = EntryAt(r, last);
  Publish32(freed + kRegistryEntryOffValid, 0);
  if (freed != tail) {
    std::memcpy(freed + kRegistryEntryOffAddress, tail + kRegistryEntryOffAddress,
                kRegistryEntrySize - kRegistryEntryOffAddress);
    // The moved entry still describes a live image at its recorded address.
    Publish32(freed + kRegistryEntryOffValid, 1);
    Publish32(tail + kRegistryEntryOffValid, 0);
  }
  tail[kRegistryEntryOffName] = '\0';
  SetCount(r, last);
  return true;
}

bool RegistrySetName(const void* image, const char* name) {
  Session s;
  if (!s.ok()) return false;
  const int64_t i = s.Find(image);
  if (i < 0) return false;
  char* field = reinterpret_cast<char*>(EntryAt(s.r(), static_cast<uint32_t>(i)) + kRegistryEntryOffName);
  std::memset(field, 0, kRegistryNameSize);
  if (name == nullptr) return true;
  size_t len = strnlen(name, kRegistryNameSize);
  if (len >= kRegistryNameSize) {
    // Cut before the sequence that would straddle the limit: never half a character.
    len = kRegistryNameSize - 1;
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(field, name, len);
  return true;
}

bool RegistrySetValid(const void* image, bool valid) {
  Session s;
  if (!s.ok()) return false;
  const int64_t i = s.Find(image);
  if (i < 0) return false;
  Publish32(EntryAt(s.r(), static_cast<uint32_t>(i)) + kRegistryEntryOffValid, valid ? 1 : 0);
  return true;
}

bool RegistryRekey(const void* oldImage, const void* newImage) {
  Session s;
  if (!s.ok()) return false;
  const int64_t i = s.Find(oldImage);
  if (i < 0) return false;
  Put64(EntryAt(s.r(), static_cast<uint32_t>(i)) + kRegistryEntryOffAddress, reinterpret_cast<uintptr_t>(newImage));
  return true;
}

}  // namespace kx
