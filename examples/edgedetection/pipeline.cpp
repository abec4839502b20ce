#include "examples/edgedetection/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "examples/edgedetection/batch_threads.h"
#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/run_report.h"
#include "examples/edgedetection/stage_timer.h"
#include "features/edges/breaking.h"
#include "features/edges/curve.h"
#include "features/edges/dog.h"
#include "features/edges/linesegments.h"
#include "features/edges/linking.h"
#include "features/edges/silhouette.h"
#include "features/edges/steerable.h"
#include "features/geometry/bitangent.h"
#include "features/geometry/ellipse.h"
#include "features/geometry/vanishing.h"
#include "fileio/imagefile.h"
#include "imageproc/warp.h"
#include "numerics/fixed_matrix.h"

namespace kx {

namespace {

// Times one stage against the image's timer.
class Stage {
 public:
  explicit Stage(const StageTimer& timer) : timer_(timer), before_(timer.Ticks()) {}
  double Seconds() const { return StageTimer::Seconds(before_, timer_.Ticks()); }

 private:
  const StageTimer& timer_;
  uint64_t before_;
};

// The silhouette branch: the outline of one object on a white background replaces the edge
// chain. An image without an outline is no failure; a failing extraction is.
HRESULT ProcessSilhouette(const RunParams& rp, const CRGBByteImg& img) {
  const StageTimer timer;
  std::vector<Curve> curves;
  std::vector<Edgel> edgels;
  const Stage stage(timer);
  KX_RETURN_IF_FAILED(ExtractSilhouette(curves, edgels, rp.outputDir, rp.imagePrefix, img));
  const double seconds = stage.Seconds();
  // The extraction writes its two masks itself; the run report shows them with the overlays.
  if (rp.imageReport != nullptr) {
    for (const wchar_t* name : {L"binary.png", L"boutput.png"}) {
      const std::wstring path = rp.outputDir + L"/" + rp.imagePrefix + name;
      CImg mask;
      if (Succeeded(LoadImage(path, mask))) NoteOverlay(rp, path, mask);
    }
  }
  Silhouette silhouette;
  if (curves.empty()) return S_OK;
  KX_RETURN_IF_FAILED(SelectSilhouette(curves, edgels, silhouette));
  if (silhouette.curve < 0) return S_OK;
  std::vector<Curve> outline(1);
  outline[0] = std::move(curves[static_cast<size_t>(silhouette.curve)]);
  std::fprintf(rp.console, "[TIMING] Found %s silhouette with %d edges in %8.3lf s.\n",
               silhouette.closed ? "closed" : "open", static_cast<int>(outline[0].size()), seconds);
  std::fflush(rp.console);
  NoteStage(rp, L"silhouette", static_cast<int32_t>(outline[0].size()), seconds);
  WriteSilhouetteFiles(rp, img, outline, edgels);
  return S_OK;
}

// With several images in flight: waits until the images before this one have handed on what
// the next step reads from them (the generator, the camera block, the prior bitangent, the rows
// of the angles table). Nothing in a one-at-a-time batch.
void WaitForTurn(RunParams& rp) {
  if (rp.turn != nullptr) rp.turn->Enter(rp);
}

// Records which stage failed, for the batch's message, and hands its code on.
int32_t Fail(RunParams& rp, const wchar_t* stage, HRESULT status) {
  rp.failedStage = stage;
  return status;
}

}  // namespace

void ApplyRegionOfInterest(const RunParams& rp, CRGBByteImg& img) {
  // In 64 bits: a region file may hold any two ints.
  if (int64_t{rp.roi.right} - rp.roi.left <= 0 || (rp.ignoreROIorModel & kIgnoreRegion) != 0) return;
  // Keep a copy of the region, paint the whole image black, put the region back. The copy
  // clamps the rectangle to the image; when nothing of it lies inside, the copy and the view
  // fail and the image stays black, which is what a region outside the image asks for.
  CRGBByteImg kept;
  const HRESULT copied = img.CopyTo(kept, &rp.roi);
  const RGBType<uint8_t> black{0, 0, 0};
  img.Fill(&black);
  if (Failed(copied)) return;
  CRGBByteImg view;
  if (Succeeded(img.Share(view, &rp.roi))) kept.CopyTo(view);
}

void DiscardSegmentsTouchingBlack(const CRGBByteImg& img, std::vector<LineSegment>& lines) {
  const auto black = [&img](double x, double y) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const double px = std::floor(x + dx + 0.5), py = std::floor(y + dy + 0.5);
        if (!(px >= 0.0 && py >= 0.0 && px < img.Width() && py < img.Height())) continue;
        const RGBType<uint8_t>& c = *img.Pix(static_cast<int32_t>(px), static_cast<int32_t>(py));
        if (c.r == 0 && c.g == 0 && c.b == 0) return true;
      }
    }
    return false;
  };
  // Each segment is looked at on its own: in ranges on the workers (a 12 MP photo's 70,000
  // segments read 1.3 million scattered pixels).
  constexpr int64_t kSegmentsPerTask = 4096;
  ParallelFor(static_cast<int64_t>(lines.size()), kSegmentsPerTask, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      LineSegment& s = lines[static_cast<size_t>(i)];
      if (black(s.x1, s.y1) || black(s.x2, s.y2)) {
        s.x1 = s.y1 = s.x2 = -1.0;  // y2 keeps its value; the zero length is what counts
        s.length = 0.0f;
      }
    }
  });
}

CameraBlock BitangentCamera(const RunParams& rp, int32_t width, int32_t height) {
  CameraBlock camera;
  camera.imageWidth = width;
  camera.imageHeight = height;
  camera.focalLength = rp.vp.focalLength;
  camera.cx = rp.vp.cx;
  camera.cy = rp.vp.cy;
  // A focal length given alone must not pin the principal point to the image corner.
  if (camera.cx == 0.0f && camera.cy == 0.0f) {
    camera.cx = static_cast<float>(width) * 0.5f;
    camera.cy = static_cast<float>(height) * 0.5f;
  }
  return camera;
}

BitangentModel ChooseBitangentModel(const RunParams& rp) {
  BitangentModel model;
  if (rp.modelPoints[0] == 0.0f) return model;
  // Only the two sets the model file holds can be selected; any other selector uses both.
  if ((rp.modelSelector == 1 || rp.modelSelector == 2) && (rp.ignoreROIorModel & kIgnoreModelSelector) == 0) {
    model.mode = kOneModelSet;
    model.sets = rp.modelPoints.data() + 12 * (rp.modelSelector - 1);
  } else {
    model.mode = kTwoModelSets;
    model.sets = rp.modelPoints.data();
  }
  return model;
}

HRESULT WriteBitangentOutputs(RunParams& rp, CRGBByteImg& canvas, int32_t width, int32_t height, int32_t imageNumber,
                              const std::vector<Bitangent>& bitangents, int32_t& ties) {
  ties = 0;
  if (bitangents.empty()) return S_OK;
  const Bitangent& first = bitangents[0];
  if (first.sc > 0.0f) {
    // The overlay with the bitangent, and the same rectified: the warp takes destination to
    // source, so it gets the inverse of the rectifying H. H works in image pixels; on a canvas
    // enlarged s times it becomes diag(s, s, 1) H diag(1/s, 1/s, 1), over the whole canvas.
    CRGBByteImg copy;
    KX_RETURN_IF_FAILED(canvas.CopyTo(copy));
    WriteBitangentFiles(rp, copy, width, height, imageNumber, bitangents);
    SaveEllipseOverlay(rp, copy);
    const double s = OverlayScale(rp);
    CMtx33 inverse = Inverse(first.H);
    inverse(0, 2) *= s, inverse(1, 2) *= s;
    inverse(2, 0) /= s, inverse(2, 1) /= s;
    float m[9];
    for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(inverse.m[i]);
    CRGBByteImg warped;
    KX_RETURN_IF_FAILED(WarpImage(warped, ImgRect{0, 0, copy.Width(), copy.Height()}, copy, m, InterpBilinear,
                                  BorderExtend(ExtendZero)));
    SaveRectifiedEllipseOverlay(rp, warped);
  }
  WriteBitangentFiles(rp, canvas, width, height, imageNumber, bitangents);
  if (rp.modelPoints[0] != 0.0f) {
    ties = 1;
    for (size_t i = 1; i < bitangents.size(); ++i) ties += bitangents[i].sc == first.sc ? 1 : 0;
    WriteProjectionFile(rp, ProjectionPath(rp), bitangents, ties);
    rp.priorBitangent = first;
  }
  return S_OK;
}

void DrawModelOverlays(RunParams& rp, const CImg& img, const std::vector<Bitangent>& bitangents, int32_t ties) {
  int32_t count = ties;
  if (rp.modelPoints[0] != 0.0f && rp.priorBitangent.f > 0.0f) count = std::max(count, 1);
  for (int32_t i = 0; i < count; ++i) {
    if (static_cast<size_t>(i) < bitangents.size()) rp.priorBitangent = bitangents[static_cast<size_t>(i)];
    CRGBByteImg canvas;
    if (Failed(DrawBitangentModel(canvas, img, 0.25f, rp.priorBitangent, rp.modelPoints.data()))) continue;
    const std::wstring path = ModelOverlayPath(rp, i);
    if (!path.empty()) SaveOutputImage(rp, path, canvas);
  }
}

int32_t ProcessImage(RunParams& rp, CRGBByteImg& img, int32_t imageNumber) {
  const StageTimer timer;
  ApplyRegionOfInterest(rp, img);
  if (rp.silhouette != 0) {
    const HRESULT status = ProcessSilhouette(rp, img);
    return Failed(status) ? Fail(rp, L"silhouette", status) : 1;
  }
  const int32_t width = img.Width(), height = img.Height();
  const bool useDoG = rp.useDoG != 0;
  const LinkingParams& linking = rp.edge;
  HRESULT status = S_OK;

  // Edgels. Linking with Gaussian smoothing sets every edgel's angle again: the detector leaves
  // them to it unless the edgel files show them first.
  {
    const Stage stage(timer);
    const bool anglesRead = (rp.outFlags & kOutEdgels) != 0 || !(linking.curveSmoothingSigma > 0.0f);
    status = useDoG ? DetectEdgelsDoG(rp.edgels, img, rp.edge)
                    : (anglesRead ? DetectEdgelsSteerable(rp.edgels, img, rp.edge)
                                  : DetectEdgelsSteerableForLinking(rp.edgels, img, rp.edge));
    if (Failed(status)) return Fail(rp, L"edgels", status);
    const double seconds = stage.Seconds();
    std::fprintf(rp.console, "[TIMING] Found %5d edgels in  %8.3lf s.\n", static_cast<int>(rp.edgels.size()), seconds);
    std::fflush(rp.console);
    NoteStage(rp, L"edgels", static_cast<int32_t>(rp.edgels.size()), seconds);
  }

  // Curves. Tracing only reads the edgels, and on a 12 MP photo it is a tenth of a second on
  // one core: the edgel files are written meanwhile, where a core is free (otherwise first, on
  // this thread, as before). Refining rewrites the edgels, so it waits for the files.
  std::vector<Curve> curves;
  {
    CEdgelLinker linker;
    double traceSeconds = 0.0;
    std::exception_ptr thrown[2];  // one a part: the two may fail at once
    ParallelFor(2, 1, [&](int64_t begin, int64_t end) {
      for (int64_t part = begin; part < end; ++part) {
        try {
          if (part == 0) {
            WriteEdgelFiles(rp, img, rp.edgels);
          } else {
            const Stage trace(timer);
            status = linker.TraceCurves(curves, rp.edgels, width, height, useDoG, linking);
            traceSeconds = trace.Seconds();
          }
        } catch (...) {
          // Out of memory in either part: raised again below, as if nothing ran alongside.
          thrown[part] = std::current_exception();
        }
      }
    });
    for (const std::exception_ptr& e : thrown)
      if (e) std::rethrow_exception(e);
    if (Failed(status)) return Fail(rp, L"curves", status);
    const Stage stage(timer);
    status = linker.RefineCurves(rp.edgels, curves, linking);
    if (Failed(status)) return Fail(rp, L"curves", status);
    const double seconds = traceSeconds + stage.Seconds();
    std::fprintf(rp.console, "[TIMING] Found %5d curves in  %8.3lf s.\n", static_cast<int>(curves.size()), seconds);
    NoteStage(rp, L"curves", static_cast<int32_t>(curves.size()), seconds);
    if (rp.outFlags & kOutCurves) WriteCurveFiles(rp, img, rp.edgels, curves, L"curves");
  }

  // Curve breaking; from here on "curves" are the broken ones.
  if (rp.breakCurves != 0) {
    const Stage stage(timer);
    const float threshold = (rp.outFlags & kOutLines) ? -rp.edge.flatnessThreshold : rp.edge.curvatureThreshold;
    std::vector<Curve> broken;
    status = BreakCurves(broken, rp.edgels, curves, threshold, rp.edge.minLineSegmentLength);
    if (Failed(status)) return Fail(rp, L"curve breaking", status);
    const double seconds = stage.Seconds();
    std::fprintf(rp.console, "[TIMING] Took %8.3lf s to break curves.\n", seconds);
    NoteStage(rp, L"curve breaking", static_cast<int32_t>(broken.size()), seconds);
    curves = std::move(broken);
    if (rp.outFlags & kOutCurves) WriteCurveFiles(rp, img, rp.edgels, curves, L"brokencurves");
  }

  // Line segments.
  std::vector<LineSegment> lines;
  if (rp.outFlags & kOutLines) {
    const Stage stage(timer);
    status = FitLineSegments(lines, rp.edgels, curves, linking);
    if (Failed(status)) return Fail(rp, L"line segments", status);
    const double seconds = stage.Seconds();
    std::fprintf(rp.console, "[TIMING] Found %5d lines in  %8.3lf s.\n", static_cast<int>(lines.size()), seconds);
    NoteStage(rp, L"line segments", static_cast<int32_t>(lines.size()), seconds);
    WriteLineFiles(rp, img, lines);
  }

  // Ellipses, and the bitangents between them drawn on the ellipse overlay.
  std::vector<Bitangent> bitangents;
  int32_t ties = 0;
  if (rp.outFlags & kOutEllipses) {
    std::vector<Ellipse> ellipses;
    {
      const Stage stage(timer);
      status = DetectEllipses(ellipses, curves, rp.edgels, rp.ellipse);
      if (Failed(status)) return Fail(rp, L"ellipses", status);
      const double seconds = stage.Seconds();
      std::fprintf(rp.console, "[TIMING] Found %5d ellipses in  %8.3lf s.\n", static_cast<int>(ellipses.size()),
                   seconds);
      NoteStage(rp, L"ellipses", static_cast<int32_t>(ellipses.size()), seconds);
    }
    CRGBByteImg canvas;
    DrawEllipseOverlay(canvas, img, 0.25f, ellipses, rp.edgels, useDoG, OverlayStyleOf(rp));
    WriteEllipseTableFile(rp, ellipses);
    if ((rp.outFlags & kOutBitangents) && ellipses.size() >= 2) {
      {
        // The camera block is the one the last vanishing-point search left; the model runs
        // carry the prior bitangent from image to image.
        if (rp.turn != nullptr &&
            (rp.modelPoints[0] != 0.0f || ((rp.outFlags & kOutVanishingPoints) && !rp.turn->CameraSettled(rp)))) {
          WaitForTurn(rp);
        }
        const Stage stage(timer);
        const CameraBlock camera = BitangentCamera(rp, width, height);
        const BitangentModel model = ChooseBitangentModel(rp);
        DetectBitangents(bitangents, ellipses, rp.ellipse, camera, model.sets, model.mode,
                         [&rp](const std::string& line) { std::fputs(line.c_str(), rp.console); });
        const double seconds = stage.Seconds();
        if (!bitangents.empty()) {
          std::fprintf(rp.console, "[TIMING] Found bitangent with ratio %.2f in  %8.3lf s.\n",
                       static_cast<double>(bitangents[0].ar), seconds);
        }
        NoteStage(rp, L"bitangents", static_cast<int32_t>(bitangents.size()), seconds);
      }
      if (rp.modelPoints[0] != 0.0f) WaitForTurn(rp);  // the prior bitangent
      status = WriteBitangentOutputs(rp, canvas, width, height, imageNumber, bitangents, ties);
      if (Failed(status)) return Fail(rp, L"bitangents", status);
    }
    SaveEllipseOverlay(rp, canvas);
  }

  // The model posed by this image's best bitangents, or by the last good one of an earlier image.
  if (rp.modelPoints[0] != 0.0f) WaitForTurn(rp);
  DrawModelOverlays(rp, img, bitangents, ties);

  // Vanishing points, from the segments of the line stage or, without it, from segments fitted
  // here silently. Only the search itself is timed.
  if (rp.outFlags & kOutVanishingPoints) {
    if (lines.empty()) {
      status = FitLineSegments(lines, rp.edgels, curves, linking);
      if (Failed(status)) return Fail(rp, L"line segments", status);
    }
    DiscardSegmentsTouchingBlack(img, lines);
    // The search draws from the process-wide generator: images draw in input order.
    WaitForTurn(rp);
    // The camera block lives in the run configuration: defaults derived from the first image
    // stay in force for the later images.
    InitCameraParams(rp.vp, width, height);
    std::vector<VanishingPoint> points;
    double seconds = 0.0;
    {
      const Stage stage(timer);
      status = DetectVanishingPoints(points, lines, rp.vp);
      seconds = stage.Seconds();
    }
    // Nothing after the search reads what the next image waits for.
    if (rp.turn != nullptr) rp.turn->Leave(rp);
    if (Failed(status)) return Fail(rp, L"vanishing points", status);
    int32_t count = 0;
    WriteVanishingPointFiles(rp, img, count, points, lines, rp.vp.dumpVPlines != 0);
    std::fprintf(rp.console, "[TIMING] Found %5d vanishing points in  %8.3lf s.\n", static_cast<int>(count), seconds);
    NoteStage(rp, L"vanishing points", count, seconds);
  }

  return status != S_OK ? status : 1;
}

}  // namespace kx
