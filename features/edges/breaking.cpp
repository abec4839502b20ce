#include "features/edges/breaking.h"

#include <cmath>
#include <new>

namespace kx {

HRESULT BreakCurves(std::vector<Curve>& broken, const std::vector<Edgel>& edgels, const std::vector<Curve>& curves,
                    float threshold, int32_t minCount) {
  const bool flatness = threshold < 0.0f;
  const float T = std::fabs(threshold);
  const int64_t M = minCount;
  try {
    Curve piece;
    for (const Curve& curve : curves) {
      if (static_cast<int64_t>(curve.size()) < M) continue;
      for (int32_t i : curve) KX_CHECK_ARG(i >= 0 && static_cast<size_t>(i) < edgels.size());
      if (curve.empty()) continue;

      piece.clear();
      float kRef = edgels[curve.front()].curvature;
      for (int32_t i : curve) {
        const float k = edgels[i].curvature;
        const bool strong = std::fabs(k) > T;
        const bool breaks = strong && (flatness || (std::fabs(kRef) > T && std::signbit(k) != std::signbit(kRef)));
        if (breaks) {
          // With M <= 0 a break right after another would otherwise emit an empty curve.
          if (!piece.empty() && static_cast<int64_t>(piece.size()) >= M) broken.push_back(piece);
          piece.clear();
        } else {
          // In the flatness mode every strong edgel breaks, so only flat ones get here.
          piece.push_back(i);
        }
        if (strong) kRef = k;
      }
      if (!piece.empty() && static_cast<int64_t>(piece.size()) > M) broken.push_back(piece);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace kx
