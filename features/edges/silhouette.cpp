/*
 * Turns a photograph of one object into its outline. The luminance is thresholded into a
 * background mask, which is cleaned by closing and opening; both masks are saved, then DoG edgel
 * detection and linking run on the mask. SelectSilhouette then picks the longest linked curve and
 * closes it when its ends meet. Both mask paths are built and length-checked before any image
 * work, so a rejected path leaves no file written.
 */
#include "features/edges/silhouette.h"

#include <new>

#include "core/convert.h"
#include "features/edges/dog.h"
#include "features/edges/linking.h"
#include "fileio/fileutil.h"
#include "fileio/imagefile.h"
#include "imageproc/morphology.h"
#include "numerics/matrix.h"

namespace kx {

EdgelParams SilhouetteEdgelParams() {
  EdgelParams p;
  p.orientationEnergyThreshold = 400.0f;
  p.gradientMagnitudeThreshold = 4.0f;
  p.steerableFilterScale = 1.0f;
  p.numLevelsForDoG = 2;
  p.margin = 4;
  p.curvatureThreshold = 0.4f;
  p.flatnessThreshold = 0.02f;
  p.useColorChannels = 0;
  p.filterType = kOddAndEvenFilters;
  return p;
}

LinkingParams SilhouetteLinkingParams() {
  LinkingParams p;
  p.minEdgelCount = 200;
  p.minLineSegmentLength = 10;
  p.lineSegmentMergingDistThreshold = 4.0f;
  p.lineSegmentMergingAngleThreshold = 0.99619f;
  p.lineEqnFitThreshold = 0.75f;
  p.edgeOrientationThreshold = 0.7f;
  p.curveSmoothingSigma = 5.0f;
  p.lineSimplificationThreshold = 2.0f;
  return p;
}

namespace {

// Appending can throw bad_alloc, which becomes E_OUTOFMEMORY. The limit is checked on the UTF-8
// form, because one wide character may encode to several bytes.
HRESULT MaskPath(const std::wstring& dir, const std::wstring& prefix, const wchar_t* name, std::wstring& path) {
  try {
    path = dir;
    path += L'/';
    path += prefix;
    path += name;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return WideToUtf8(path).size() > kMaxSilhouettePathBytes ? E_PATH_TOO_LONG : S_OK;
}

// 0.0 where the luminance is below the background level, else 1.0.
HRESULT Threshold(const CLumaFloatImg& luminance, CFloatImg& mask) {
  const int32_t w = luminance.Width(), h = luminance.Height();
  KX_RETURN_IF_FAILED(mask.Create(w, h, MakeImgType(ElemF32, 1)));
  for (int32_t y = 0; y < h; ++y) {
    const float* in = luminance.Row(y);
    float* out = mask.Row(y);
    // A luminance of 250.9 gives 0 (object) and one of 251.0 gives 1 (background).
    for (int32_t x = 0; x < w; ++x) out[x] = in[x] < kSilhouetteBackgroundLevel ? 0.0f : 1.0f;
  }
  return S_OK;
}

}  // namespace

HRESULT ExtractSilhouette(std::vector<Curve>& curves, std::vector<Edgel>& edgels, const std::wstring& outputDir,
                          const std::wstring& prefix, const CImg& input) {
  curves.clear();
  edgels.clear();
  std::wstring binaryPath, cleanedPath;
  KX_RETURN_IF_FAILED(MaskPath(outputDir, prefix, L"binary.png", binaryPath));
  KX_RETURN_IF_FAILED(MaskPath(outputDir, prefix, L"boutput.png", cleanedPath));
  if (input.IsEmpty()) return E_IMG_BAD_INPUT;

  CLumaFloatImg luminance;
  KX_RETURN_IF_FAILED(ConvertImage(luminance, input));
  const float k255 = 255.0f;
  // Scaled in place so the threshold compares on the 0-255 scale that kSilhouetteBackgroundLevel
  // uses.
  KX_RETURN_IF_FAILED(Scale(luminance, luminance, &k255));

  CFloatImg mask;
  KX_RETURN_IF_FAILED(Threshold(luminance, mask));
  // The luminance is not read after thresholding, so its memory goes before the morphology runs.
  luminance.Release();
  KX_RETURN_IF_FAILED(SaveImage(binaryPath, mask));

  CMtx<unsigned char> element(3, 3);
  // Reports whether the 3 x 3 element was allocated; its cells are only written after this
  // succeeds.
  KX_RETURN_IF_FAILED(element.Code());
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) element(r, c) = 1;
  }
  // Source and destination are the same mask, over its whole rectangle; closing must come before
  // opening.
  KX_RETURN_IF_FAILED(MorphClose(mask, mask.Rect(), mask, nullptr, element));
  KX_RETURN_IF_FAILED(MorphOpen(mask, mask.Rect(), mask, nullptr, element));
  KX_RETURN_IF_FAILED(SaveImage(cleanedPath, mask));

  KX_RETURN_IF_FAILED(DetectEdgelsDoG(edgels, mask, SilhouetteEdgelParams()));
  return LinkEdgels(curves, edgels, mask.Width(), mask.Height(), true, SilhouetteLinkingParams());
}

HRESULT SelectSilhouette(std::vector<Curve>& curves, const std::vector<Edgel>& edgels, Silhouette& silhouette) {
  silhouette = Silhouette{};
  // curves.size() marks no choice yet. The strict > keeps the first of equal lengths: sizes 3, 5,
  // 5 choose index 1.
  size_t best = curves.size();
  for (size_t i = 0; i < curves.size(); ++i) {
    if (best == curves.size() || curves[i].size() > curves[best].size()) best = i;
  }
  // The chosen curve is the longest, so if it is empty every curve is empty.
  if (best == curves.size() || curves[best].empty()) return S_OK;

  Curve& curve = curves[best];
  const int32_t first = curve.front(), last = curve.back();
  const int64_t count = static_cast<int64_t>(edgels.size());
  // Both end indices are checked before they index the edgels.
  if (first < 0 || first >= count || last < 0 || last >= count) return E_INVALIDARG;
  silhouette.curve = static_cast<int32_t>(best);
  if (first == last) {
    silhouette.closed = true;
    return S_OK;
  }
  const Edgel& f = edgels[static_cast<size_t>(first)];
  const Edgel& l = edgels[static_cast<size_t>(last)];
  const double dx = static_cast<double>(f.x) - l.x, dy = static_cast<double>(f.y) - l.y;
  // A squared distance below 4 means less than 2 pixels. For example, dx = 1, dy = 1 gives 2 and
  // closes the curve; dx = 2, dy = 0 gives 4 and leaves it open.
  if (dx * dx + dy * dy < 4.0) {
    try {
      curve.push_back(first);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    silhouette.closed = true;
  }
  return S_OK;
}

}  // namespace kx
