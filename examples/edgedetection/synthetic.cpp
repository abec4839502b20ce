#include "examples/edgedetection/synthetic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>

#include "core/random.h"
#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/text_util.h"
#include "fileio/imagefile.h"

namespace kx {

namespace {

// Running sums of one error.
struct ErrorSums {
  double sum = 0.0;
  double sumSq = 0.0;
  void Add(double e) {
    sum += e;
    sumSq += e * e;
  }
  void Store(size_t n, float* bias, float* stddev) const {
    if (n == 0) {
      *bias = *stddev = std::numeric_limits<float>::quiet_NaN();
      return;
    }
    const double mean = sum / static_cast<double>(n);
    *bias = static_cast<float>(mean);
    *stddev = static_cast<float>(std::sqrt(std::max(sumSq / static_cast<double>(n) - mean * mean, 0.0)));
  }
};

}  // namespace

HRESULT BuildTestGrid(TestParams& tp) {
  tp.testTable.clear();
  if (tp.angle_n < 1 || tp.curve_n < 1 || tp.noise_n < 1) return S_OK;
  const int64_t count = static_cast<int64_t>(tp.angle_n) * tp.curve_n * tp.noise_n;
  try {
    tp.testTable.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }
  for (int32_t a = 0; a < tp.angle_n; ++a) {
    for (int32_t c = 0; c < tp.curve_n; ++c) {
      for (int32_t k = 0; k < tp.noise_n; ++k) {
        TestEntry entry;
        entry.angle = static_cast<float>(a) * tp.angle_incr;
        entry.curvature = static_cast<float>(c) * tp.curve_incr;
        entry.noise_stddev = static_cast<float>(k) * tp.noise_incr;
        tp.testTable.push_back(entry);
      }
    }
  }
  return S_OK;
}

float CurveDistance(const TestEntry& entry, int32_t size, float x, float y, float* orientation) {
  const double theta = static_cast<double>(entry.angle) * std::numbers::pi / 180.0;
  const float centre = static_cast<float>(size) * 0.5f;
  const double dx = static_cast<double>(x - centre);
  const double dy = static_cast<double>(y - centre);
  const double k = std::fabs(static_cast<double>(entry.curvature));
  const double sinT = std::sin(theta);
  const double cosT = std::cos(theta);
  // (p, q - 1) are the point's coordinates along and across the tangent at the centre, scaled
  // by k, so that the circle's centre sits at (0, 0) and its radius is 1.
  const double p = k * (dy * sinT + dx * cosT);
  const double q = k * (dy * cosT - dx * sinT) + 1.0;
  const double d = k != 0.0 ? (std::sqrt(p * p + q * q) - 1.0) / k : dy * cosT - dx * sinT;
  if (orientation != nullptr) {
    *orientation = static_cast<float>(static_cast<double>(entry.angle) - std::atan2(p, q) * 180.0 / std::numbers::pi);
  }
  return static_cast<float>(d);
}

HRESULT GenerateTestImage(const TestEntry& entry, CRGBByteImg& img, int32_t size, bool bar) {
  if (img.Width() != size || img.Height() != size || !img.HasPixels()) {
    KX_RETURN_IF_FAILED(img.Create(size, size));
  }
  CRandom& random = ProcessRandom();
  const float noise = entry.noise_stddev;
  for (int32_t y = 0; y < size; ++y) {
    RGBType<uint8_t>* row = img.PixRow(y);
    for (int32_t x = 0; x < size; ++x) {
      const float d = CurveDistance(entry, size, static_cast<float>(x), static_cast<float>(y));
      const float profile = std::clamp(bar ? 1.0f - std::fabs(d) : 0.5f - d, 0.0f, 1.0f);
      const float grey = profile * 128.0f + 64.0f;
      const float u1 = static_cast<float>(random.Next()) / static_cast<float>(CRandom::kMax);
      const float u2 = static_cast<float>(random.Next()) / static_cast<float>(CRandom::kMax);
      const double radius = std::sqrt(-2.0 * std::log(static_cast<double>(u1 == 0.0f ? 1.0f : u1)));
      const float g = static_cast<float>(radius * std::cos(2.0 * std::numbers::pi * static_cast<double>(u2)));
      // Strong noise saturates at black and white instead of wrapping round to the other end.
      const double value = std::clamp(static_cast<double>(g * noise + grey) + 0.5, 0.0, 255.0);
      const uint8_t level = static_cast<uint8_t>(static_cast<int32_t>(value));
      row[x] = {level, level, level};
    }
  }
  return S_OK;
}

std::wstring TestImageName(const TestEntry& entry) {
  char name[96];
  std::snprintf(name, sizeof(name), "test-a%.2f-c%.2f-n%.2f.png", static_cast<double>(entry.angle),
                static_cast<double>(entry.curvature), static_cast<double>(entry.noise_stddev));
  return FromUtf8(name);
}

void ScoreTestEntry(TestEntry& entry, const std::vector<Edgel>& edgels, int32_t size, float distThresh) {
  ErrorSums location, angle, curvature;
  size_t n = 0;
  for (const Edgel& e : edgels) {
    float orientation = 0.0f;
    const float d = CurveDistance(entry, size, e.x, e.y, &orientation);
    if (std::fabs(d) > distThresh) continue;
    location.Add(d);
    // Which of the two tangent senses an edgel keeps encodes the edge's polarity, not its
    // direction, and theta is wrapped to [-180, 180) while the curve's direction runs on past
    // the seam: the error is the difference of the two lines' orientations, in [-90, 90).
    double angleError = static_cast<double>(e.theta) - static_cast<double>(orientation);
    const double halfTurns = std::floor((angleError + 90.0) / 180.0);
    angleError -= 180.0 * halfTurns;
    angle.Add(angleError);
    // An edgel's curvature is the turn of its own tangent per pixel, in theta's sense, so it
    // changes sign with the tangent sense, i.e. with the polarity. Along the curve's direction
    // (the orientation above) the arcs drawn here turn by -|curvature|; against it by
    // +|curvature|, the sign the table compares with. So the curvature of an edgel whose tangent
    // follows the curve's direction (an even number of half turns folded) is negated, and that
    // of one running against it (odd) is taken as it stands.
    const bool against = std::fmod(halfTurns, 2.0) != 0.0;
    const double edgelCurvature = against ? static_cast<double>(e.curvature) : -static_cast<double>(e.curvature);
    curvature.Add(edgelCurvature - static_cast<double>(entry.curvature));
    ++n;
  }
  location.Store(n, &entry.loc_bias, &entry.loc_stddev);
  angle.Store(n, &entry.angle_bias, &entry.angle_stddev);
  curvature.Store(n, &entry.curve_bias, &entry.curve_stddev);
}

void WriteTestHeader(std::FILE* table) {
  std::fputs("angle\tcurvature\tnoise_stddev\t", table);
  std::fputs("loc_bias\tloc_stddev\t", table);
  std::fputs("angle_bias\tangle_stddev\t", table);
  std::fputs("curve_bias\tcurve_stddev\n", table);
}

void WriteTestRow(const TestEntry& e, std::FILE* table) {
  const auto v = [](float f) { return static_cast<double>(f); };
  std::fprintf(table, "%.2f\t%.4f\t%.2f\t", v(e.angle), v(e.curvature), v(e.noise_stddev));
  std::fprintf(table, "%.4f\t%.4f\t", v(e.loc_bias), v(e.loc_stddev));
  std::fprintf(table, "%.2f\t%.2f\t", v(e.angle_bias), v(e.angle_stddev));
  std::fprintf(table, "%.4f\t%.4f\n", v(e.curve_bias), v(e.curve_stddev));
}

namespace {

HRESULT RunTestRows(TestParams& tp, RunParams& rp, std::FILE* out, std::FILE* table) {
  CRGBByteImg img;
  for (size_t i = 0; i < tp.testTable.size(); ++i) {
    TestEntry& entry = tp.testTable[i];
    KX_RETURN_IF_FAILED(GenerateTestImage(entry, img, tp.testSize, tp.testBar != 0));
    const std::wstring name = TestImageName(entry);
    if (tp.dumpTests != 0) KX_RETURN_IF_FAILED(SaveImage(name, img));
    PrintText(out, L"Processing " + name + L"\n");
    rp.currentFileName = name;
    rp.imagePrefix = StripExtension(name) + L"-";
    // The console and the table may be one stream: keep the pipeline's lines in order.
    std::fflush(out);
    const int32_t status = ProcessImage(rp, img, static_cast<int32_t>(i));
    if (status < 0) return status;
    ScoreTestEntry(entry, rp.edgels, tp.testSize, tp.distThresh);
    WriteTestRow(entry, table);
  }
  return S_OK;
}

}  // namespace

HRESULT RunSyntheticTests(TestParams& tp, RunParams& rp, std::FILE* out) {
  AtomicFile file;
  std::FILE* table = out;
  if (tp.testStats.size() != 1) {
    if (Failed(file.Create(tp.testStats))) {
      PrintText(out, L"Error in creating statistics file " + tp.testStats + L"\n");
      return E_FAIL;
    }
    table = file.get();
  }
  WriteTestHeader(table);

  // Tests that end early keep the rows of those that ran, as a table of its own.
  const HRESULT hr = RunTestRows(tp, rp, out, table);
  if (file && !CheckOutput(rp, tp.testStats, file.Commit())) return Failed(hr) ? hr : E_IMG_FILE_WRITE;
  return hr;
}

}  // namespace kx
