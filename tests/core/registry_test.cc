#include "core/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/image.h"

namespace kx {
namespace {

// The section as an outside viewer sees it: opened by name and mapped a second time, read-only.
class ViewerMapping {
 public:
  explicit ViewerMapping(uint32_t pid) {
    const int fd = shm_open(RegistrySectionName(pid).c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0) size_ = static_cast<size_t>(st.st_size);
    void* p = size_ ? mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (p != MAP_FAILED) base_ = static_cast<const uint8_t*>(p);
  }
  ~ViewerMapping() {
    if (base_) munmap(const_cast<uint8_t*>(base_), size_);
  }
  bool ok() const { return base_ != nullptr; }
  size_t size() const { return size_; }
  // Little-endian fields by byte offset, as the viewer decodes them.
  uint64_t Le(size_t off, size_t bytes) const {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(base_[off + i]) << (8 * i);
    return v;
  }
  uint32_t Count() const { return static_cast<uint32_t>(Le(kRegistryOffCount, 4)); }
  size_t Entry(uint32_t e) const { return kRegistryHeaderSize + e * kRegistryEntrySize; }
  uint32_t Valid(uint32_t e) const { return static_cast<uint32_t>(Le(Entry(e) + kRegistryEntryOffValid, 4)); }
  uint64_t Address(uint32_t e) const { return Le(Entry(e) + kRegistryEntryOffAddress, 8); }
  uint32_t Sequence(uint32_t e) const { return static_cast<uint32_t>(Le(Entry(e) + kRegistryEntryOffSequence, 4)); }
  uint32_t Thread(uint32_t e) const { return static_cast<uint32_t>(Le(Entry(e) + kRegistryEntryOffThread, 4)); }
  uint64_t Frame(uint32_t e, int f) const { return Le(Entry(e) + kRegistryEntryOffBacktrace + 8 * f, 8); }
  std::string Name(uint32_t e) const {
    const char* p = reinterpret_cast<const char*>(base_ + Entry(e) + kRegistryEntryOffName);
    return std::string(p, strnlen(p, kRegistryNameSize));
  }
  bool NameTerminated(uint32_t e) const {
    return memchr(base_ + Entry(e) + kRegistryEntryOffName, 0, kRegistryNameSize) != nullptr;
  }
  // Index of the entry for an address, or -1.
  int64_t Find(const void* image) const {
    for (uint32_t e = 0; e < Count(); ++e)
      if (Address(e) == reinterpret_cast<uintptr_t>(image)) return e;
    return -1;
  }

 private:
  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

// Runs a scenario in a forked child, which gets a registry section of its own. The scenario
// returns a description of what went wrong (empty when all held); the child leaves through
// exit(), so its exit handlers run as in a real process end.
struct ChildRun {
  pid_t pid = -1;
  int status = -1;
  std::string failures;
};

template <typename F>
ChildRun RunInChild(F scenario) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  run.pid = fork();
  if (run.pid == 0) {
    close(fds[0]);
    const std::string failures = scenario();
    if (!failures.empty()) (void)!write(fds[1], failures.data(), failures.size());
    close(fds[1]);
    std::exit(failures.empty() ? 0 : 1);
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) run.failures.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (run.pid > 0) waitpid(run.pid, &run.status, 0);
  return run;
}

#define CHILD_CHECK(cond)                                                                  \
  do {                                                                                     \
    if (!(cond)) return std::string("line ") + std::to_string(__LINE__) + ": " #cond "\n"; \
  } while (0)

bool SectionExists(pid_t pid) {
  const int fd = shm_open(RegistrySectionName(static_cast<uint32_t>(pid)).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void ExpectChildPassed(const ChildRun& run) {
  ASSERT_GT(run.pid, 0);
  EXPECT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.failures;
  EXPECT_EQ(run.failures, "");
}

TEST(RegistryTest, SectionNameAndLayout) {
  EXPECT_EQ(RegistrySectionName(1234), "/_QSM_1234_");
  EXPECT_EQ(kRegistrySectionSize, 12u + 4096u * 120u);
}

TEST(RegistryTest, OptOutOnlyForAnExecutableNamedMixerExe) {
  const struct {
    const char* path;
    bool optOut;
  } cases[] = {
      {"mixer.exe", true},
      {"/usr/local/bin/mixer.exe", true},
      {"C:\\Program Files\\Audio\\MiXeR.ExE", true},
      {"/opt/tools/MIXER.EXE", true},
      {"/usr/bin/audiomixer.exe", false},
      {"C:\\bin\\submixer.exe", false},
      {"/usr/bin/orlix", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RegistryIsOptOutPath(c.path), c.optOut);
  }
}

// Entries appear, move and vanish with the images, as an outside viewer reads them.
TEST(RegistryTest, EntriesFollowTheImagesOfTheProcess) {
  const ChildRun run = RunInChild([]() -> std::string {
    CHILD_CHECK(RegistryInit() == S_OK);
    CHILD_CHECK(RegistryInitialized());
    const uint32_t pid = static_cast<uint32_t>(getpid());
    ViewerMapping v(pid);
    CHILD_CHECK(v.ok());
    CHILD_CHECK(v.size() == kRegistrySectionSize);
    CHILD_CHECK(v.Le(kRegistryOffPid, 4) == pid);
    CHILD_CHECK(v.Le(kRegistryOffVersion, 4) == 8);
    CHILD_CHECK(v.Count() == 0);

    auto a = std::make_unique<CImg>();
    auto b = std::make_unique<CRGBByteImg>();
    auto c = std::make_unique<CFloatImg>();
    CHILD_CHECK(v.Count() == 3);
    const void* imgs[3] = {a.get(), b.get(), c.get()};
    for (uint32_t e = 0; e < 3; ++e) {
      CHILD_CHECK(v.Address(e) == reinterpret_cast<uintptr_t>(imgs[e]));
      CHILD_CHECK(v.Sequence(e) == e);
      CHILD_CHECK(v.Valid(e) == 1);
      CHILD_CHECK(v.Thread(e) == static_cast<uint32_t>(gettid()));
      CHILD_CHECK(v.Frame(e, 0) != 0);
      CHILD_CHECK(v.Name(e).empty());
    }

    // Naming: plain, cut at 31 bytes, cut before a character that would straddle the limit.
    CHILD_CHECK(RegistrySetName(c.get(), "third.png"));
    CHILD_CHECK(v.Name(2) == "third.png");
    const std::string forty(40, 'x');
    CHILD_CHECK(RegistrySetName(b.get(), forty.c_str()));
    CHILD_CHECK(v.Name(1) == std::string(31, 'x') && v.NameTerminated(1));
    const std::string utf8 = std::string(30, 'y') + "\xC3\xA9";  // 30 bytes and a 2-byte letter
    CHILD_CHECK(RegistrySetName(b.get(), utf8.c_str()));
    CHILD_CHECK(v.Name(1) == std::string(30, 'y'));
    CHILD_CHECK(RegistrySetName(b.get(), nullptr));
    CHILD_CHECK(v.Name(1).empty());
    int unlisted = 0;
    CHILD_CHECK(!RegistrySetName(&unlisted, "x"));

    // The same address is listed once.
    CHILD_CHECK(!RegistryAdd(a.get()));
    CHILD_CHECK(v.Count() == 3);

    // Destroying the first moves the last entry into its slot, valid.
    a.reset();
    CHILD_CHECK(v.Count() == 2);
    CHILD_CHECK(v.Address(0) == reinterpret_cast<uintptr_t>(c.get()));
    CHILD_CHECK(v.Sequence(0) == 2);
    CHILD_CHECK(v.Name(0) == "third.png");
    CHILD_CHECK(v.Valid(0) == 1);
    CHILD_CHECK(v.Valid(2) == 0 && v.Name(2).empty());
    CHILD_CHECK(!RegistryRemove(imgs[0]));

    // The relocation protocol of a byte-copying array.
    int elsewhere = 0;
    CHILD_CHECK(RegistrySetValid(c.get(), false));
    CHILD_CHECK(v.Valid(0) == 0);
    CHILD_CHECK(RegistryRekey(c.get(), &elsewhere));
    CHILD_CHECK(RegistrySetValid(&elsewhere, true));
    CHILD_CHECK(v.Find(&elsewhere) == 0 && v.Valid(0) == 1);
    CHILD_CHECK(RegistryRekey(&elsewhere, c.get()));
    CHILD_CHECK(!RegistryRekey(&elsewhere, c.get()));
    CHILD_CHECK(!RegistrySetValid(&elsewhere, true));

    // A growing vector relocates its images: each name stays with its image's new address.
    b.reset();
    c.reset();
    CHILD_CHECK(v.Count() == 0);
    {
      std::vector<CImg> images;
      for (int i = 0; i < 40; ++i) {
        images.emplace_back();
        CHILD_CHECK(images.back().Create(3 + i, 2, kTypeLumaU8) == S_OK);
        CHILD_CHECK(RegistrySetName(&images.back(), ("img" + std::to_string(i)).c_str()));
        CHILD_CHECK(v.Count() == images.size());
        for (size_t k = 0; k < images.size(); ++k) {
          const int64_t e = v.Find(&images[k]);
          CHILD_CHECK(e >= 0);
          CHILD_CHECK(v.Valid(static_cast<uint32_t>(e)) == 1);
          CHILD_CHECK(v.Name(static_cast<uint32_t>(e)) == "img" + std::to_string(k));
        }
      }
      // A move assignment hands the name over with the pixels.
      CImg target;
      target = std::move(images[5]);
      const int64_t e = v.Find(&target);
      CHILD_CHECK(e >= 0 && v.Name(static_cast<uint32_t>(e)) == "img5");
      CHILD_CHECK(target.Width() == 8);
    }
    CHILD_CHECK(v.Count() == 0);
    return {};
  });
  ExpectChildPassed(run);
  // The child's section went with it.
  EXPECT_FALSE(SectionExists(run.pid));
}

// Another process of the user may write the section: a count word set there to anything never
// moves where this process reads or writes (run under AddressSanitizer to see a stray access).
TEST(RegistryTest, CountWrittenByAnotherMappingIsIgnored) {
  const ChildRun run = RunInChild([]() -> std::string {
    CHILD_CHECK(RegistryInit() == S_OK);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const int fd = shm_open(RegistrySectionName(pid).c_str(), O_RDWR, 0);
    CHILD_CHECK(fd >= 0);
    void* p = mmap(nullptr, kRegistrySectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    CHILD_CHECK(p != MAP_FAILED);
    uint8_t* other = static_cast<uint8_t*>(p);
    ViewerMapping v(pid);
    const auto tamper = [&](uint32_t value) { std::memcpy(other + kRegistryOffCount, &value, 4); };

    auto a = std::make_unique<CImg>();
    auto b = std::make_unique<CImg>();
    for (const uint32_t forged : {46620u, 0xFFFFFFFFu, 0u, 1u}) {
      tamper(forged);
      b.reset();  // removal: the last entry is taken from the own count, not the forged one
      CHILD_CHECK(v.Count() == 1);
      CHILD_CHECK(v.Address(0) == reinterpret_cast<uintptr_t>(a.get()));
      tamper(forged);
      b = std::make_unique<CImg>();  // addition: goes right after the own entries
      CHILD_CHECK(v.Count() == 2);
      CHILD_CHECK(v.Address(1) == reinterpret_cast<uintptr_t>(b.get()));
    }
    tamper(46620u);
    a.reset();
    CHILD_CHECK(v.Count() == 1);
    CHILD_CHECK(v.Address(0) == reinterpret_cast<uintptr_t>(b.get()));
    munmap(p, kRegistrySectionSize);
    return {};
  });
  ExpectChildPassed(run);
}

// A section of the same name made by someone else is never used; the process runs without a
// registry and leaves that section alone.
TEST(RegistryTest, ExistingSectionIsNeverUsed) {
  const ChildRun run = RunInChild([]() -> std::string {
    const std::string name = RegistrySectionName(static_cast<uint32_t>(getpid()));
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(ftruncate(fd, 4096) == 0);
    close(fd);
    CHILD_CHECK(RegistryInit() == S_OK);
    CImg img;
    CHILD_CHECK(img.Create(4, 4, kTypeRGBU8) == S_OK);
    CHILD_CHECK(!RegistryAdd(&img));
    CHILD_CHECK(!RegistrySetName(&img, "x"));
    ViewerMapping v(static_cast<uint32_t>(getpid()));
    CHILD_CHECK(v.ok() && v.size() == 4096);
    for (size_t i = 0; i < 4096; ++i) CHILD_CHECK(v.Le(i, 1) == 0);
    return {};
  });
  ExpectChildPassed(run);
  ASSERT_TRUE(SectionExists(run.pid));
  shm_unlink(RegistrySectionName(static_cast<uint32_t>(run.pid)).c_str());
}

// A forked child neither writes into nor removes its parent's section.
TEST(RegistryTest, ForkedChildKeepsToItsOwnSection) {
  int anchor = 0;
  // Opens this process's section (without installing the image hooks here).
  ASSERT_TRUE(RegistryAdd(&anchor));
  const uint32_t pid = static_cast<uint32_t>(getpid());
  uint32_t before = 0;
  {
    ViewerMapping v(pid);
    ASSERT_TRUE(v.ok());
    before = v.Count();
    ASSERT_GE(v.Find(&anchor), 0);
  }
  const ChildRun run = RunInChild([&anchor]() -> std::string {
    int other = 0;
    CHILD_CHECK(RegistryAdd(&other));
    CHILD_CHECK(!RegistryRemove(&anchor));  // the parent's entry is not in the child's section
    ViewerMapping mine(static_cast<uint32_t>(getpid()));
    CHILD_CHECK(mine.ok() && mine.Count() == 1);
    return {};
  });
  ExpectChildPassed(run);
  EXPECT_FALSE(SectionExists(run.pid));
  ViewerMapping v(pid);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.Count(), before);
  EXPECT_TRUE(RegistryRemove(&anchor));
  EXPECT_EQ(v.Count(), before - 1);
}

// A child that sets up the registry, tells the parent so through a pipe and waits for a
// signal. `prepare` runs before RegistryInit (a host program's own signal set-up).
template <typename F>
pid_t StartWaitingChild(F prepare) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    prepare();
    CImg img;  // listed, so the section is in use
    if (RegistryInit() != S_OK || img.Create(2, 2, kTypeLumaU8) != S_OK) _exit(3);
    (void)!write(fds[1], "r", 1);
    for (;;) pause();
  }
  close(fds[1]);
  char c = 0;
  const bool ready = pid > 0 && read(fds[0], &c, 1) == 1;
  close(fds[0]);
  if (pid > 0 && !ready) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Ctrl-C or a kill removes the section, and the process still ends by that signal.
TEST(RegistryTest, TerminatingSignalRemovesTheSection) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const pid_t pid = StartWaitingChild([] {});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(SectionExists(pid));
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, sig);
    EXPECT_FALSE(SectionExists(pid));
    shm_unlink(RegistrySectionName(static_cast<uint32_t>(pid)).c_str());
  }
}

// A handler the host program installed, or an ignored signal, is left as it is.
TEST(RegistryTest, HostSignalHandlersAreKept) {
  const pid_t pid = StartWaitingChild([] {
    struct sigaction act {};
    act.sa_handler = [](int) { _exit(42); };
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, nullptr);
    signal(SIGINT, SIG_IGN);
  });
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGINT), 0);  // ignored: the child lives on
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 42);
  // The host's handler left through _exit, past every clean-up.
  EXPECT_TRUE(SectionExists(pid));
  shm_unlink(RegistrySectionName(static_cast<uint32_t>(pid)).c_str());
}

// A pid that belonged to a process that has ended (and was reaped).
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return pid;
}

// Makes /dev/shm/<file> as a regular file of `size` bytes; false when it cannot.
bool MakeShmFile(const std::string& file, off_t size) {
  const int fd = shm_open(("/" + file).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, size) == 0;
  close(fd);
  return ok;
}

bool ShmFileExists(const std::string& file) {
  struct stat st {};
  return lstat(("/dev/shm/" + file).c_str(), &st) == 0;
}

std::string SectionFile(pid_t pid) { return RegistrySectionName(static_cast<uint32_t>(pid)).substr(1); }

// RegistryInit removes what a killed process left behind, and nothing else: only exact section
// names, only regular files of this user with a size the registry makes, never through a link,
// never a section whose process is alive.
TEST(RegistryTest, InitRemovesSectionsOfEndedProcessesOnly) {
  // A process that stays alive until the end of the test.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t alive = fork();
  if (alive == 0) {
    close(hold[1]);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(hold[0]);
  ASSERT_GT(alive, 0);

  const off_t full = static_cast<off_t>(kRegistrySectionSize);
  const pid_t dead = DeadPid(), deadEmpty = DeadPid(), deadOddSize = DeadPid(), deadLink = DeadPid(),
              deadForeign = DeadPid();
  ASSERT_GT(dead, 0);
  const std::string d = std::to_string(dead);
  struct Made {
    std::string file;
    bool removed;
  };
  std::vector<Made> made = {
      {SectionFile(dead), true},      {SectionFile(deadEmpty), true},  // killed between creation and sizing
      {SectionFile(alive), false},    {SectionFile(deadOddSize), false}, {"_QSM_0" + d + "_", false},
      {"_QSM_" + d, false},           {"_QSM_" + d + "_.bak", false},    {"_qsm_" + d + "_", false},
      {"kx_link_target_" + d, false},
  };
  for (const Made& m : made) {
    const off_t size = m.file == SectionFile(deadEmpty) ? 0 : m.file == SectionFile(deadOddSize) ? 4096 : full;
    ASSERT_TRUE(MakeShmFile(m.file, size)) << m.file;
  }
  // A link with a section's name, to a file that would pass every other test.
  const std::string link = SectionFile(deadLink);
  ASSERT_EQ(symlink(("/dev/shm/kx_link_target_" + d).c_str(), ("/dev/shm/" + link).c_str()), 0);
  made.push_back({link, false});
  // Another user's leftover (only root can make one).
  if (geteuid() == 0) {
    ASSERT_TRUE(MakeShmFile(SectionFile(deadForeign), full));
    ASSERT_EQ(chown(("/dev/shm/" + SectionFile(deadForeign)).c_str(), 65534, 65534), 0);
    made.push_back({SectionFile(deadForeign), false});
  }

  const ChildRun run = RunInChild([]() -> std::string {
    CHILD_CHECK(RegistryInit() == S_OK);
    return {};
  });
  ExpectChildPassed(run);
  for (const Made& m : made) {
    SCOPED_TRACE(m.file);
    EXPECT_EQ(ShmFileExists(m.file), !m.removed);
    unlink(("/dev/shm/" + m.file).c_str());
  }
  close(hold[1]);
  waitpid(alive, nullptr, 0);
}

// A section of this process's own pid, written before the process started, was left by an
// earlier process with the same pid: it is replaced by a fresh one. (One written since the
// process started is someone else's: ExistingSectionIsNeverUsed.)
TEST(RegistryTest, LeftoverOfAnEarlierProcessWithTheSamePidIsReplaced) {
  const ChildRun run = RunInChild([]() -> std::string {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const int fd = shm_open(RegistrySectionName(pid).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(ftruncate(fd, static_cast<off_t>(kRegistrySectionSize)) == 0);
    const uint8_t stale[12] = {1, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0};  // pid 1, count 7
    CHILD_CHECK(pwrite(fd, stale, sizeof(stale), 0) == static_cast<ssize_t>(sizeof(stale)));
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    CHILD_CHECK(futimens(fd, times) == 0);
    close(fd);
    CHILD_CHECK(RegistryInit() == S_OK);
    CImg img;
    ViewerMapping v(pid);
    CHILD_CHECK(v.ok() && v.size() == kRegistrySectionSize);
    CHILD_CHECK(v.Le(kRegistryOffPid, 4) == pid);
    CHILD_CHECK(v.Count() == 1 && v.Find(&img) == 0);
    return {};
  });
  ExpectChildPassed(run);
  EXPECT_FALSE(SectionExists(run.pid));
}

}  // namespace
}  // namespace kx
