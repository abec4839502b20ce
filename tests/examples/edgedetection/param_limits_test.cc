#include "examples/edgedetection/param_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx {
namespace {

// Refusals for the named form with these words on the command line.
std::vector<std::wstring> Refusals(std::vector<std::wstring> words) {
  RunParams rp;
  TestParams tp;
  RegisterParameters(rp, tp);
  rp.paramsIO.SetMessageSink([](const std::wstring&) {});
  rp.paramsIO.ParseArgs(words);
  return CheckParameterLimits(rp, tp);
}

TEST(ParameterLimits, BoundsAreInclusiveAndRefusalsNameTheValue) {
  const struct {
    std::vector<std::wstring> words;
    std::vector<std::wstring> refused;
  } cases[] = {
      {{}, {}},
      // The limits themselves are usable; values a stage itself turns down are left to it.
      {{L"-steerableFilterScale",
        L"256",
        L"-curveSmoothingSigma",
        L"-1000",
        L"-magnification",
        L"64",
        L"-n_ellipse_iter",
        L"1000",
        L"-minRansacTries",
        L"10000000",
        L"-numVPoints",
        L"1000",
        L"-testSize",
        L"4096",
        L"-angle_n",
        L"1000",
        L"-curve_n",
        L"100",
        L"-noise_n",
        L"1"},
       {}},
      {{L"-steerableFilterScale", L"0.5", L"-margin", L"-50", L"-numVPoints", L"-3"}, {}},
      {{L"-steerableFilterScale", L"256.5"},
       {L"Error: -steerableFilterScale 256.5 refused: it must be a finite number at most 256: the "
        L"filter kernel would be too large (2 * ceil(4 * scale) + 1 taps)"}},
      // "-inf" would be read as a name on the command line; -1e39 overflows to it.
      {{L"-curveSmoothingSigma", L"-1e39"},
       {L"Error: -curveSmoothingSigma -inf refused: it must be a finite number from -1000 to 1000: "
        L"the smoothing work (kernel taps or iterations) grows with it and would take hours"}},
      {{L"-minRansacTries", L"2147483647"},
       {L"Error: -minRansacTries 2147483647 refused: it must be at most 10000000: the "
        L"vanishing-point search would run for hours"}},
      // NaN is refused for every float parameter, in registration order.
      {{L"-minAngleBetweenVPs", L"nan", L"-orientationEnergyThreshold", L"NAN"},
       {L"Error: -orientationEnergyThreshold nan refused: not a number",
        L"Error: -minAngleBetweenVPs nan refused: not a number"}},
      // Infinity is a threshold like any other where nothing is sized by it.
      {{L"-orientationEnergyThreshold", L"inf", L"-max_dist", L"-1e39"}, {}},
      // report and progress are switches; progress's default (-1, decided by the terminal) is
      // not a value the user may give.
      {{L"-report", L"1", L"-progress", L"0"}, {}},
      {{L"-report", L"0", L"-progress", L"1"}, {}},
      {{L"-report", L"2", L"-progress", L"-1"},
       {L"Error: -report 2 refused: it must be from 0 to 1: give 1 to write index.html, 0 not to",
        L"Error: -progress -1 refused: it must be from 0 to 1: give 1 for the progress line on "
        L"standard error, 0 for none"}},
      {{L"-angle_n", L"1000", L"-curve_n", L"1000", L"-noise_n", L"1"},
       {L"Error: -angle_n x -curve_n x -noise_n = 1000000 refused: at most 100000 test images"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "defaults" : std::string(c.words[0].begin(), c.words[0].end()));
    EXPECT_EQ(Refusals(c.words), c.refused);
  }
}

}  // namespace
}  // namespace kx
