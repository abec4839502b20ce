#include "features/edges/dog.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/convert.h"
#include "core/parallel.h"
#include "features/edges/edgel_theta.h"
#include "features/edges/sign_words.h"
#include "imageproc/border.h"
#include "imageproc/kernel.h"
#include "imageproc/pyramid.h"
#include "imageproc/separable.h"

namespace kx {

namespace {

// Where the zero of the linear interpolation between p (at 0) and q (at 1) lies. Both corners
// zero with different sign bits (+0.0 and -0.0) would give 0 / 0: the whole side is zero, and
// its middle stands for it.
inline float Crossing(float p, float q) {
  const float diff = p - q;
  return diff == 0.0f ? 0.5f : p / diff;
}

HRESULT MakeExpandKernelSet(CKernelSet1D& set) {
  static const float kEven[3] = {0.125f, 0.75f, 0.125f};
  static const float kOdd[2] = {0.5f, 0.5f};
  CKernel1D even, odd;
  KX_RETURN_IF_FAILED(even.Create(3, 1, kEven));
  KX_RETURN_IF_FAILED(odd.Create(2, 0, kOdd));
  KX_RETURN_IF_FAILED(set.Resize(2));
  set.SetCycle(1);
  KX_RETURN_IF_FAILED(set.SetKernel(0, even, -1));
  return set.SetKernel(1, odd, 0);
}

bool IsOneBandFloat(const CImg& img) { return img.Elem() == ElemF32 && img.Bands() == 1; }

}  // namespace

namespace {

// CellEdgel without the angle: the band loop sets the angles of a whole band at once.
inline bool CellEdgelNoTheta(int32_t x, int32_t y, float a, float b, float c, float d, float threshold, Edgel& edgel) {
  const bool sa = std::signbit(a), sb = std::signbit(b), sc = std::signbit(c), sd = std::signbit(d);
  const bool top = sa != sb, right = sb != sd, bottom = sc != sd, left = sa != sc;
  if (static_cast<int>(top) + right + bottom + left != 2) return false;

  float gx, gy;
  if ((top && bottom) || (left && right)) {
    gx = ((b - a) + (d - c)) / 2.0f;
    gy = ((c - a) + (d - b)) / 2.0f;
  } else {
    gx = top ? b - a : d - c;
    gy = left ? c - a : d - b;
  }
  const float strength = gx * gx + gy * gy;
  if (threshold > strength) return false;

  float px[2] = {0.0f, 0.0f}, py[2] = {0.0f, 0.0f};
  int n = 0;
  if (top) {
    px[n] = Crossing(a, b);
    py[n++] = 0.0f;
  }
  if (bottom) {
    px[n] = Crossing(c, d);
    py[n++] = 1.0f;
  }
  if (left) {
    px[n] = 0.0f;
    py[n++] = Crossing(a, c);
  }
  if (right) {
    px[n] = 1.0f;
    py[n++] = Crossing(b, d);
  }

  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  const float dx = px[0] - px[1], dy = py[0] - py[1];
  edgel.x = fx + (px[0] + px[1]) / 2.0f;
  edgel.y = fy + (py[0] + py[1]) / 2.0f;
  edgel.n_x = dx;
  edgel.n_y = dy;
  if (dy * gx - dx * gy < 0.0f) {
    edgel.n_x = -dx;
    edgel.n_y = -dy;
  }
  edgel.x1 = fx + px[0];
  edgel.y1 = fy + py[0];
  edgel.x2 = fx + px[1];
  edgel.y2 = fy + py[1];
  edgel.strength = strength;
  edgel.phi = 0.0f;
  edgel.aux0 = 0;
  edgel.aux1 = 0;
  edgel.curvature = 0.0f;
  NormaliseDirection(edgel);
  return true;
}

}  // namespace

bool CellEdgel(int32_t x, int32_t y, float a, float b, float c, float d, float threshold, Edgel& edgel) {
  if (!CellEdgelNoTheta(x, y, a, b, c, d, threshold, edgel)) return false;
  UpdateTheta(edgel);
  return true;
}

HRESULT BuildDoGImage(CImg& dog, const CImg& working, int32_t numLevels) {
  if (working.IsEmpty()) return E_IMG_BAD_INPUT;
  if (!IsOneBandFloat(working)) return E_INVALIDARG;
  if (dog.SharesMemory(working)) return E_IMG_BAD_OUTPUT;
  const int32_t w = working.Width(), h = working.Height();

  // Octaves between T and the coarse image, limited to what the image holds.
  const int64_t requested = numLevels >= 1 ? numLevels : -static_cast<int64_t>(numLevels);
  const int32_t levels = static_cast<int32_t>(std::min<int64_t>(requested, PyramidLevelCount(w, h, true) - 1));
  if (levels <= 0) {
    KX_RETURN_IF_FAILED(PrepareOutput(dog, w, h, kTypeLumaF32));
    if (!IsOneBandFloat(dog)) return E_IMG_BAD_OUTPUT;
    return dog.Clear();
  }

  const BorderExtend replicate(ExtendReplicate);
  CImg t;
  if (numLevels >= 1) {
    CKernel1D binomial;
    KX_RETURN_IF_FAILED(binomial.Create(5, 2, kKernelBinomial5));
    KX_RETURN_IF_FAILED(SeparableFilter(t, working.Rect(), working, binomial, binomial, replicate));
  } else {
    // T is only read from here on, so it may show the working image's pixels.
    KX_RETURN_IF_FAILED(working.Share(t));
  }

  CPyramidParams options;
  options.reduceKind = kReduceBinomial;
  options.postFlag = 0;
  options.truncateOdd = 1;
  options.keepSubLevelSize = 0;
  options.sizeStepsPerOctave = 1;
  options.subLevelsPerOctave = 1;
  CCompositePyramid<CLumaFloatImg> pyramid;
  KX_RETURN_IF_FAILED(pyramid.Create(t, &options));

  CKernelSet1D expand;
  KX_RETURN_IF_FAILED(MakeExpandKernelSet(expand));
  // The first request (level L) reduces every level before any of them is overwritten.
  for (int32_t k = levels - 1; k >= 0; --k) {
    HRESULT hr = S_OK;
    const CImg& source = pyramid.GetLevel(k + 1, 0, &hr);
    KX_RETURN_IF_FAILED(hr);
    if (k > 0) {
      CImg& destination = pyramid.GetLevel(k, 0, &hr);
      KX_RETURN_IF_FAILED(hr);
      KX_RETURN_IF_FAILED(SeparableFilterSet(destination, destination.Rect(), source, expand, expand, replicate));
    } else {
      KX_RETURN_IF_FAILED(SeparableFilterSet(dog, ImgRect{0, 0, w, h}, source, expand, expand, replicate));
    }
  }
  if (!IsOneBandFloat(dog)) return E_IMG_BAD_OUTPUT;
  return Subtract(t, dog, dog);
}

HRESULT DetectEdgelsDoG(std::vector<Edgel>& edgels, const CImg& input, const EdgelParams& params) {
  edgels.clear();
  if (input.IsEmpty()) return E_IMG_BAD_INPUT;

  CLumaFloatImg working;
  KX_RETURN_IF_FAILED(ConvertImage(working, input));
  const float k255 = 255.0f;
  KX_RETURN_IF_FAILED(Scale(working, working, &k255));
  const int32_t w = working.Width(), h = working.Height();
  try {
    // At least one record per 20 pixels; photographs give up to one per 6, so the room is
    // made for one per 4 (untouched room costs address space only), and its fresh pages are
    // faulted in as huge pages.
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (edgels.capacity() < pixels / 20) {
      edgels = std::vector<Edgel>();
      edgels.reserve(pixels / 20);
      try {
        edgels.reserve(pixels / 4);
      } catch (const std::bad_alloc&) {
      }
      AdviseHugePages(edgels.data(), edgels.capacity() * sizeof(Edgel));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }

  CLumaFloatImg dog;
  KX_RETURN_IF_FAILED(BuildDoGImage(dog, working, params.numLevelsForDoG));

  const int64_t m = std::max<int32_t>(params.margin, 0);
  const int64_t yEnd = static_cast<int64_t>(h) - m - 1;
  const int64_t xEnd = static_cast<int64_t>(w) - m - 1;
  const float threshold = params.gradientMagnitudeThreshold;
  if (yEnd <= m || xEnd <= m) return S_OK;
  // Bands of cell rows on any worker, each into its own list; the lists are appended in band
  // order, so the edgels keep the raster order of one pass.
  constexpr int64_t kBandRows = 128;
  const int64_t bandCount = (yEnd - m + kBandRows - 1) / kBandRows;
  std::vector<std::vector<Edgel>> found;
  std::vector<char> failed;
  try {
    found.resize(static_cast<size_t>(bandCount));
    failed.assign(static_cast<size_t>(bandCount), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // One band alone (the common small image), or the bands one after the other on one thread,
  // go straight into the output, whose room was made above: no second copy of the records.
  const bool direct = bandCount == 1 || ParallelThreads() == 1;
  ParallelFor(bandCount, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      std::vector<Edgel>& out = direct ? edgels : found[static_cast<size_t>(b)];
      const size_t before = out.size();  // the band's records start here
      const int64_t y0 = m + b * kBandRows, y1 = std::min(yEnd, y0 + kBandRows);
      Edgel e;
      try {
        if (!direct) out.reserve(static_cast<size_t>((xEnd - m) * (y1 - y0) / 8));
        // Most cells have no sign change at all: the rows' sign bits, 64 cells a word, leave only
        // the cells with two changes (the count is always even, so: some, not four) to look at.
        const size_t words = static_cast<size_t>(w + 63) / 64;
        std::vector<uint64_t> above(words + 1, 0), below(words + 1, 0);
        SignWords(dog.Row(static_cast<int32_t>(y0)), static_cast<size_t>(w), above.data());
        for (int64_t y = y0; y < y1; ++y) {
          const float* r0 = dog.Row(static_cast<int32_t>(y));
          const float* r1 = dog.Row(static_cast<int32_t>(y + 1));
          SignWords(r1, static_cast<size_t>(w), below.data());
          for (size_t k = static_cast<size_t>(m) / 64; k * 64 < static_cast<size_t>(xEnd); ++k) {
            const uint64_t a = above[k], c = below[k];
            const uint64_t b = (a >> 1) | (above[k + 1] << 63), d = (c >> 1) | (below[k + 1] << 63);
            const uint64_t top = a ^ b, bottom = c ^ d, left = a ^ c, right = b ^ d;
            uint64_t cells = (top | bottom | left | right) & ~(top & bottom & left & right);
            const int64_t first = static_cast<int64_t>(k * 64);
            if (first < m) cells &= ~uint64_t{0} << (m - first);
            if (xEnd - first < 64) cells &= (uint64_t{1} << (xEnd - first)) - 1;
            for (; cells != 0; cells &= cells - 1) {
              const int64_t x = first + __builtin_ctzll(cells);
              if (CellEdgelNoTheta(static_cast<int32_t>(x), static_cast<int32_t>(y), r0[x], r0[x + 1], r1[x], r1[x + 1],
                                   threshold, e)) {
                out.push_back(e);
              }
            }
          }
          above.swap(below);
        }
        UpdateThetas(out.data() + before, out.size() - before);
      } catch (const std::bad_alloc&) {
        failed[static_cast<size_t>(b)] = 1;
      }
    }
  });
  for (size_t b = 0; b < found.size(); ++b) {
    if (!direct) {
      try {
        edgels.insert(edgels.end(), found[b].begin(), found[b].end());
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      std::vector<Edgel>().swap(found[b]);
    }
    if (failed[b] != 0) return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace kx
