// Edgel linking: unordered edgels of one image -> curves, with smoothed tangents and curvature.
//
// Order of work in LinkEdgels:
//  1. Label image. Every edgel is put on a pixel: (trunc(x), trunc(y)) for DoG edgels (their
//     position lies inside the 2x2 cell whose top-left pixel names it), (trunc(x + 0.5),
//     trunc(y + 0.5)) for steerable ones. Only pixels with 1 <= px <= width-2 and
//     1 <= py <= height-2 take labels; a later edgel on a taken pixel replaces the earlier one.
//  2. Neighbours of a pixel whose edgel is E (FindLinkNeighbours), among unvisited labelled
//     pixels with 1 <= px <= width-1, 1 <= py <= height-1:
//       steerable: the 8 neighbours in the order E, S, W, N, SE, SW, NW, NE whose edgel N has
//                  |t_E . t_N| > edgeOrientationThreshold;
//       DoG:       for each end point of E (first, then second) the cell across the side it lies
//                  on, if that cell's edgel has exactly the same end point (shared zero crossing).
//  3. AppendEdgel drops near-duplicates across the edge: with L the chain's last edgel, N the
//     new one and d = p_L - p_N, if min(|t_L . d|, |t_N . d|) < 0.3 the new edgel replaces L.
//  4. Tracing, pixels in raster order from (1, 1): a pixel with one neighbour starts a chain at
//     its end and walks it; a pixel with two or more walks both ways (first and second
//     neighbour) and joins the halves. A walk always steps to the first listed neighbour.
//     Chains of more than minEdgelCount edgels are kept.
//  5. Tangent smoothing along each curve into TX, TY:
//       sigma > 0: pixel-integrated Gaussian, half-width max(trunc(3 sigma), 1), replicated ends;
//                  every edgel's (n_x, n_y) becomes (TX, TY) normalised, theta follows.
//       sigma <= 0: trunc(|sigma|) iterations that move each edgel across its tangent and turn
//                  it towards its neighbours, weighting each gap by the agreement of its two
//                  tangents to the 4th power; positions and directions of curve edgels change.
//  6. Curvature of curve edgels: per step i -> i+1 with unit chord u, a = TY_i u_x - TX_i u_y,
//     b likewise for i+1, k = sin(acos(a) - acos(b)) (the sine of the turn per step, so about
//     1/r on a circle of radius r sampled at unit spacing); inner edgels average their two steps.
//
// Units: positions in pixels, sigma in edgels along the curve, curvature dimensionless.
// Results: curves in the order their chains were found; the edgel vector's n_x, n_y, theta and
// curvature (and x, y when sigma <= 0) are rewritten for edgels on curves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"

namespace kx {

// Largest |curveSmoothingSigma|. The work grows with it (kernels of 6 sigma + 1 taps per edgel,
// or one pass over every curve per iteration) while the result stops changing long before: a
// kernel of 6001 taps spans far more than any curve, and 1000 iterations settle any chain.
// Beyond it (and for NaN or infinity) linking fails with E_INVALIDARG instead of running for
// hours.
constexpr float kMaxCurveSmoothingSigma = 1000.0f;

// Adds edgel j to the chain under construction, replacing the chain's last edgel when the two
// are side by side across the edge rather than one after the other along it.
// E_OUTOFMEMORY if the chain cannot grow.
HRESULT AppendEdgel(Curve& chain, int32_t j, const std::vector<Edgel>& edgels);

// Links edgels and keeps its working buffers between calls, so a program that links image after
// image reuses them (and no per-edgel step allocates once they are large enough).
class CEdgelLinker {
 public:
  // Clears `curves` (capacity raised to width*height/4) and fills it. width or height <= 0:
  // E_IMG_EMPTY. A curveSmoothingSigma that is NaN or beyond +-kMaxCurveSmoothingSigma:
  // E_INVALIDARG. Out of memory: E_OUTOFMEMORY, curves found so far stay.
  HRESULT LinkEdgels(std::vector<Curve>& curves, std::vector<Edgel>& edgels, int32_t width, int32_t height, bool useDoG,
                     const LinkingParams& params);

  // LinkEdgels in its two halves, with the same results and failures: steps 1-4, which only read
  // the edgels (so a caller may do other reading work on them meanwhile), then steps 5-6, which
  // rewrite them. Between the two the edgels must not change: RefineCurves reads what tracing
  // kept of them.
  HRESULT TraceCurves(std::vector<Curve>& curves, const std::vector<Edgel>& edgels, int32_t width, int32_t height,
                      bool useDoG, const LinkingParams& params);
  HRESULT RefineCurves(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, const LinkingParams& params);

  // The stages after tracing, callable on their own (they run inside LinkEdgels). Each starts
  // TX, TY from the edgels' directions. Curves must index valid edgels (E_INVALIDARG otherwise).
  HRESULT SmoothDirections(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, float sigma);
  HRESULT SmoothCurveIterative(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, float sigma);
  // Reads TX, TY as left by the smoothing above.
  HRESULT EstimateCurvature(std::vector<Edgel>& edgels, const std::vector<Curve>& curves) const;

  // Smoothed (for sigma > 0 unnormalised) tangent of every edgel from the last smoothing.
  const std::vector<float>& TX() const { return tx_; }
  const std::vector<float>& TY() const { return ty_; }

 private:
  struct Pixel {
    int32_t x, y;
  };
  struct Neighbours {
    int32_t count = 0;
    Pixel p[8];
  };
  struct Gap {
    float c, w, L;
  };
  // What tracing reads of an edgel, a quarter of its record: a walk's steps land all over the
  // edgel table, and four places share a cache line where an edgel has one to itself.
  struct Place {
    float x, y, n_x, n_y;
  };

  // open_ has a bit a pixel, set while the pixel holds an edgel not yet visited (rows of
  // wordsPerRow_ 64-bit words); label_ holds the edgel's index, written and read only where a
  // pixel holds one. Tracing scans and tests the bits, 1.5 MB on a 12 MP photo, and loads a
  // label (48 MB in all) only for a pixel that can be linked.
  bool Open(Pixel p) const {
    return (open_[static_cast<size_t>(p.y) * wordsPerRow_ + (static_cast<uint32_t>(p.x) >> 6)] >> (p.x & 63)) & 1u;
  }
  int32_t Label(Pixel p) const { return label_[static_cast<size_t>(p.y) * width_ + p.x]; }
  void MarkVisited(Pixel p) {
    open_[static_cast<size_t>(p.y) * wordsPerRow_ + (static_cast<uint32_t>(p.x) >> 6)] &= ~(uint64_t{1} << (p.x & 63));
  }
  bool Usable(Pixel p) const;
  // Lists at most maxCount neighbours of p (whose label must be set), in linking order.
  void FindLinkNeighbours(Pixel p, int32_t maxCount, Neighbours& nb) const;
  // AppendEdgel on the places.
  HRESULT Append(Curve& chain, int32_t j) const;
  HRESULT Walk(Curve& chain, Pixel cur);
  HRESULT Trace(std::vector<Curve>& curves);
  // TX, TY from the edgels, or from their places when tracing left them (nullptr otherwise).
  HRESULT StartDirections(const std::vector<Edgel>& edgels, const Place* places);
  HRESULT SmoothDirections(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, float sigma,
                           const Place* places);
  // Positions from the places when they are the edgels' own (nullptr: from the edgels).
  HRESULT EstimateCurvature(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, const Place* places) const;
  template <typename Record>
  HRESULT CurvatureRange(std::vector<Edgel>& edgels, const std::vector<Curve>& curves, const Record* positions,
                         size_t first, size_t last) const;

  // Per-call view of the inputs.
  const std::vector<Edgel>* edgels_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  bool useDoG_ = false;
  float orientationThreshold_ = 0.0f;
  int32_t minEdgelCount_ = 0;

  // Buffers reused between calls.
  std::unique_ptr<int32_t[]> label_;
  std::vector<uint64_t> open_;
  size_t wordsPerRow_ = 0;
  size_t labelCapacity_ = 0;
  std::vector<Place> places_;
  const Edgel* tracedEdgels_ = nullptr;  // whose places places_ holds
  std::vector<float> tx_, ty_;
  Curve chainA_, chainB_;
  std::vector<float> kernel_, scratch_;
  std::vector<Edgel> copies_[2];
  std::vector<Gap> gaps_;
};

// One-shot form of CEdgelLinker::LinkEdgels.
HRESULT LinkEdgels(std::vector<Curve>& curves, std::vector<Edgel>& edgels, int32_t width, int32_t height, bool useDoG,
                   const LinkingParams& params);

}  // namespace kx
