// Every numeric parameter at NaN, the infinities, huge, negative and zero values, on a tiny image
// through the whole chain (and the synthetic tests for their own settings): the run ends with a
// status of 0, 1 or 2, never with a signal or a sanitizer report, and within a time bound; a
// refused value is named in the message. The list of parameters comes from the registrations,
// so a parameter added later is covered too. Under the asan preset every run is also checked for
// reads and writes outside its buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/image.h"
#include "examples/edgedetection/driver.h"
#include "examples/edgedetection/run_params.h"
#include "examples/edgedetection/text_util.h"
#include "fileio/imagefile.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScratchDir;

// A run that takes longer than this is taken for a hang (a normal one takes well under a
// second, also under the sanitizers).
constexpr unsigned kHangSeconds = 60;

// 80 x 60: two dark discs (ellipses and a bitangent pair) and dark bars (straight lines for the
// vanishing-point search) on light grey.
void WriteTestImage(const fs::path& path) {
  CRGBByteImg img;
  ASSERT_EQ(img.Create(80, 60), S_OK);
  for (int32_t y = 0; y < 60; ++y) {
    for (int32_t x = 0; x < 80; ++x) {
      const auto inside = [&](double cx, double cy, double r) {
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
      };
      const bool bar = (x >= 64 && x <= 66 && y >= 4) || (x >= 71 && x <= 73 && y >= 8 && y <= 52) ||
                       (y >= 36 && y <= 38 && x >= 4 && x <= 58) ||
                       (y >= 44 + x / 20 && y <= 46 + x / 20 && x >= 4 && x <= 58);
      const bool dark = inside(18, 17, 10) || inside(47, 19, 8) || bar;
      const uint8_t v = dark ? 40 : 210;
      *img.Pix(x, y) = {v, static_cast<uint8_t>(v + 5), v};
    }
  }
  fs::create_directories(path.parent_path());
  ASSERT_EQ(SaveImage(path.wstring(), img), S_OK);
}

struct Outcome {
  bool exited = false;
  int status = -1;  // exit status, or the signal that ended the run
  std::string err;
};

// Runs the program's entry in a child process, so a crash or a hang ends only the child.
Outcome RunIsolated(const std::vector<std::wstring>& args) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("case.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("case.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    alarm(kHangSeconds);
    const int status = RunOrlix(args, stdout, stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome o;
  o.exited = WIFEXITED(wstatus);
  o.status = o.exited ? WEXITSTATUS(wstatus) : (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : -1);
  o.err = ReadFile("case.err");
  return o;
}

std::vector<std::wstring> ValuesFor(const ParamEntry& e) {
  if (e.format == L"%d") return {L"2147483647", L"-2147483648", L"-1", L"0"};
  return {L"nan", L"inf", L"-inf", L"3e38", L"-3e38", L"-1", L"0"};
}

// Runs the table with `chain` before every parameter of the image chain; the synthetic tests'
// settings run on a small grid instead when `withTestSettings` is set (else they are skipped).
void RunTable(const std::vector<std::wstring>& chain, bool withTestSettings) {
  ScratchDir dir{ScratchDir::kEnter};
  WriteTestImage("in/a.png");
  RunParams registered;
  TestParams testSettings;
  RegisterParameters(registered, testSettings);
  const char* const tpBegin = reinterpret_cast<const char*>(&testSettings);
  const char* const tpEnd = tpBegin + sizeof(TestParams);

  int runs = 0;
  for (const ParamEntry& e : registered.paramsIO.Entries()) {
    if (e.format.empty()) continue;  // strings
    const char* target = static_cast<const char*>(e.target);
    const bool testSetting = target >= tpBegin && target < tpEnd;
    if (testSetting && !withTestSettings) continue;
    // The value under test comes last, so it wins over the chain's own settings.
    std::vector<std::wstring> base =
        testSetting
            ? std::vector<std::wstring>{L"orlix", L"-testStats", L"stats.txt", L"-testSize", L"24",   L"-angle_n",
                                        L"1",     L"-curve_n",   L"2",         L"-noise_n",  L"1",    L"-dumpTests",
                                        L"0",     L"-outFlags",  L"0",         L"-outdir",   L"synth"}
            : chain;
    for (const std::wstring& value : ValuesFor(e)) {
      std::vector<std::wstring> args = base;
      if (value.size() > 1 && value[0] == L'-' && !iswdigit(value[1])) {
        // "-inf" on the command line would be taken for a name: it comes in a parameter file.
        test::WriteFile("case.params", ToUtf8(e.name + L" " + value + L"\n"));
        args.push_back(L"-params");
        args.push_back(L"case.params");
      } else {
        args.push_back(L"-" + e.name);
        args.push_back(value);
      }
      const std::string what = ToUtf8(L"-" + e.name + L" " + value);
      SCOPED_TRACE(what);
      const Outcome o = RunIsolated(args);
      ++runs;
      ASSERT_TRUE(o.exited) << "ended by signal " << o.status
                            << (o.status == SIGALRM ? " (no end within the time bound)" : "") << "\n"
                            << o.err;
      EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == 2) << o.status << "\n" << o.err;
      EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("runtime error"), std::string::npos) << o.err;
      if (o.status == 2) {
        EXPECT_NE(o.err.find("Error: -" + ToUtf8(e.name) + " "), std::string::npos) << o.err;
      }
      // NaN is never a usable value.
      if (value == L"nan") {
        EXPECT_EQ(o.status, 2) << o.err;
      }
    }
  }
  EXPECT_GT(runs, 0);
}

// Steerable edgels, every stage (ellipses, bitangents and vanishing points on whole curves), and
// the synthetic tests.
TEST(ParameterTable, SteerableChainAndSyntheticTests) {
  RunTable({L"orlix", L"-indir", L"in", L"-outdir", L"out", L"-outFlags", L"63"}, true);
}

// DoG edgels with the curves broken before the later stages.
TEST(ParameterTable, DoGChainWithBreaking) {
  RunTable(
      {L"orlix", L"-indir", L"in", L"-outdir", L"out", L"-outFlags", L"63", L"-useDoG", L"1", L"-breakCurves", L"1"},
      false);
}

}  // namespace
}  // namespace kx
