#include "examples/edgedetection/param_limits.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "examples/edgedetection/shard.h"
#include "features/edges/linking.h"
#include "features/edges/steerable.h"

namespace kx {
namespace {

// Largest overlay magnification: a canvas 64 times the image's size in each direction.
constexpr float kMaxMagnification = 64.0f;
// Loop counts beyond these run for hours on any image without changing what the stage finds.
constexpr int32_t kMaxEllipseIterations = 1000;
constexpr int32_t kMaxRansacTries = 10000000;
constexpr int32_t kMaxVanishingPoints = 1000;
// Synthetic tests: images of at most 4096 x 4096, at most 1000 steps of each kind and
// 100000 images in all.
constexpr int32_t kMaxTestSize = 4096;
constexpr int32_t kMaxTestSteps = 1000;
constexpr int64_t kMaxTestImages = 100000;
// Each thread may hold two images in flight.
constexpr int32_t kMaxThreads = 256;

struct Limit {
  const wchar_t* name;
  double lo, hi;       // the value must lie in [lo, hi]
  const wchar_t* why;  // the reason given with the refusal
  // Checked only when the command line or a parameter file gives a value: the default lies
  // outside the range on purpose (it means "decide at run time").
  bool givenOnly = false;
};

// Upper (and lower) bounds of the parameters where a size or a loop count follows from the value.
const Limit kLimits[] = {
    {L"magnification", -HUGE_VAL, kMaxMagnification, L"the overlays would not fit in memory"},
    {L"steerableFilterScale", -HUGE_VAL, CSteerableFilterBank::kMaxScale,
     L"the filter kernel would be too large (2 * ceil(4 * scale) + 1 taps)"},
    {L"curveSmoothingSigma", -kMaxCurveSmoothingSigma, kMaxCurveSmoothingSigma,
     L"the smoothing work (kernel taps or iterations) grows with it and would take hours"},
    {L"n_ellipse_iter", -HUGE_VAL, kMaxEllipseIterations, L"the ellipse refinement would run for hours"},
    {L"minRansacTries", -HUGE_VAL, kMaxRansacTries, L"the vanishing-point search would run for hours"},
    {L"numVPoints", -HUGE_VAL, kMaxVanishingPoints, L"the vanishing-point search would run for hours"},
    {L"testSize", -HUGE_VAL, kMaxTestSize, L"the test images would not fit in memory"},
    {L"angle_n", -HUGE_VAL, kMaxTestSteps, L"the test grid would take hours"},
    {L"curve_n", -HUGE_VAL, kMaxTestSteps, L"the test grid would take hours"},
    {L"noise_n", -HUGE_VAL, kMaxTestSteps, L"the test grid would take hours"},
    {L"threads", 0, kMaxThreads, L"give 0 (every core) or a count of threads up to 256"},
    {L"report", 0, 1, L"give 1 to write index.html, 0 not to"},
    {L"progress", 0, 1, L"give 1 for the progress line on standard error, 0 for none", true},
};

std::wstring Shown(double value, bool isInt) {
  char text[64];
  std::snprintf(text, sizeof text, isInt ? "%.0f" : "%g", value);
  std::wstring wide;
  for (const char* c = text; *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
  return wide;
}

std::wstring Bound(double value) { return Shown(value, std::floor(value) == value); }

}  // namespace

std::vector<std::wstring> CheckParameterLimits(const RunParams& rp, const TestParams& tp) {
  std::vector<std::wstring> refused;
  const auto refuse = [&](const std::wstring& name, double value, bool isInt, const std::wstring& why) {
    refused.push_back(L"Error: -" + name + L" " + Shown(value, isInt) + L" refused: " + why);
  };
  for (const ParamEntry& e : rp.paramsIO.Entries()) {
    const bool isInt = e.format == L"%d", isFloat = e.format == L"%f";
    if (!isInt && !isFloat) continue;
    double value;
    if (isInt) {
      value = *static_cast<const int32_t*>(e.target);
    } else {
      value = *static_cast<const float*>(e.target);
      if (std::isnan(value)) {
        refuse(e.name, value, false, L"not a number");
        continue;
      }
    }
    for (const Limit& limit : kLimits) {
      if (e.name != limit.name || (limit.givenOnly && !e.found)) continue;
      if (std::isinf(value) || value < limit.lo || value > limit.hi) {
        const std::wstring range = limit.lo == -HUGE_VAL ? L"at most " + Bound(limit.hi)
                                                         : L"from " + Bound(limit.lo) + L" to " + Bound(limit.hi);
        refuse(e.name, value, isInt,
               std::wstring(isInt ? L"it must be " : L"it must be a finite number ") + range + L": " + limit.why);
      }
    }
  }
  if (tp.angle_n > 0 && tp.curve_n > 0 && tp.noise_n > 0) {
    const int64_t images = static_cast<int64_t>(tp.angle_n) * tp.curve_n * tp.noise_n;
    if (images > kMaxTestImages) {
      refused.push_back(L"Error: -angle_n x -curve_n x -noise_n = " + Shown(static_cast<double>(images), true) +
                        L" refused: at most " + Shown(kMaxTestImages, true) + L" test images");
    }
  }
  if (!rp.shard.empty()) {
    ShardSpec spec;
    std::wstring why;
    if (!ParseShard(rp.shard, &spec, &why)) {
      refused.push_back(L"Error: -shard " + rp.shard + L" refused: " + why);
    }
  }
  return refused;
}

}  // namespace kx
