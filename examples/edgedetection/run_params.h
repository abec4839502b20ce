// RunParams: the run configuration of the orlix program, and the synthetic-test settings.
//
// One RunParams lives for the whole run. It holds the parameters with their defaults, the paths
// derived from them and the per-image state. The feature stages read their thresholds from
// three contiguous parameter blocks whose field order is fixed (each block is handed to the
// stages of one family as a unit):
//   EdgeParams     from orientationEnergyThreshold: the edgel detectors; curve linking and
//                  line fitting read the run that starts at minEdgelCount;
//   EllipseParams  from min_extent: ellipses and bitangents;
//   VanishingParams from imageWidth: camera values and vanishing points; its first five
//                  fields are the camera block of the bitangent step.
//
// Every parameter is registered with CParamsIO under the name the user types (RegisterParameters
// lists the order). Parameters are ints ("%d"), floats ("%f") or wide strings.
//
// outFlags bits: OutFlag below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/image.h"
#include "examples/edgedetection/params_io.h"
#include "examples/edgedetection/text_util.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"
#include "features/edges/edgel_params.h"
#include "features/geometry/bitangent.h"
#include "features/geometry/ellipse_params.h"
#include "features/geometry/vanishing.h"

namespace kx {

// Bits of outFlags: the outputs a run writes.
enum OutFlag : int32_t {
  kOutEdgels = 1,           // edgel table and overlay
  kOutCurves = 2,           // curve (and broken-curve) tables and overlays
  kOutLines = 4,            // line segments; curves are then broken at -flatnessThreshold
  kOutEllipses = 8,         // ellipse table and overlay
  kOutBitangents = 16,      // bitangent tables and the angles table
  kOutVanishingPoints = 32  // vanishing-point table and overlay
};

// Bits of ignoreROIorModel: inputs a run leaves aside.
enum IgnoreFlag : int32_t {
  kIgnoreRegion = 1,        // the region file
  kIgnoreModel = 2,         // the model file (projPts)
  kIgnoreModelSelector = 8  // modelSelector: both model sets are used
};

class ImageTurn;     // batch_threads.h
class Progress;      // progress.h
class RunReport;     // run_report.h
struct ImageReport;  // run_report.h

// The parameter scanner and the angles table belong to the run: a copy of the configuration
// made for one image of a threaded batch gets neither (an empty scanner, no open file).
struct RunParamsIO : CParamsIO {
  RunParamsIO() = default;
  RunParamsIO(const RunParamsIO&) : CParamsIO() {}
  RunParamsIO& operator=(const RunParamsIO&) { return *this; }
};
struct RunAtomicFile : AtomicFile {
  RunAtomicFile() = default;
  RunAtomicFile(const RunAtomicFile&) : AtomicFile() {}
  RunAtomicFile& operator=(const RunAtomicFile&) { return *this; }
};

// The edge block: the detectors' run (from orientationEnergyThreshold) followed by the curve
// stages' run (from minEdgelCount). Each stage takes its run as it is.
struct EdgeParams : EdgelParams, LinkingParams {};

// The camera and vanishing-point block is the stage's own parameter struct (its field order,
// defaults and meaning are documented in features/geometry/vanishing.h). dumpVPlines defaults to
// 0: the vanishing-point table then lists the points only, not the lines of each point.
using VanishingParams = VPParams;

// The blocks are read field by field as 4-byte runs: no padding, fixed offsets.
static_assert(sizeof(EdgeParams) == sizeof(EdgelParams) + sizeof(LinkingParams) && sizeof(EdgeParams) == 17 * 4);
static_assert(offsetof(EllipseParams, min_extent) == 0);
static_assert(offsetof(EllipseParams, min_polarity) == 32);
static_assert(offsetof(EllipseParams, BTD_var) == 60);
static_assert(offsetof(EllipseParams, centreLineAngleLimit) == 64);
static_assert(sizeof(EllipseParams) == 17 * 4);
static_assert(offsetof(VanishingParams, imageWidth) == 0);
static_assert(offsetof(VanishingParams, focalLength) == 8);
static_assert(offsetof(VanishingParams, cy) == 16);
static_assert(offsetof(VanishingParams, numVPoints) == 20);
static_assert(offsetof(VanishingParams, dumpVPlines) == 48);
static_assert(offsetof(VanishingParams, minAngleBetweenVPs) == 52);
static_assert(sizeof(VanishingParams) == 14 * 4);

struct RunParams {
  // --- Paths and names.
  std::wstring infile;  // file name or wildcard pattern of the input, relative to indir
  std::wstring indir = L".";
  std::wstring outdir = L".";
  std::wstring projPts;          // model file, relative to indir
  std::wstring imagePrefix;      // current image's base name + "-", prefixed to output names
  std::wstring outputDir;        // receives the overlay images
  std::wstring textDir;          // outputDir + "/text", receives the tables
  std::wstring modelName;        // projPts up to its last "-"
  std::wstring currentFileName;  // file name (no directory) of the current image

  // --- Switches.
  int32_t useDoG = 0;  // Difference-of-Gaussians edgels instead of steerable filters
  int32_t silhouette = 0;
  int32_t outFlags = -1;
  int32_t breakCurves = 1;
  int32_t pseudoColor = 1;
  float magnification = 1.0f;
  int32_t invertBackground = 0;
  int32_t antiAlias = 1;
  // Parameter "maxMegapixels": larger images are refused from their header, before any pixel
  // memory is taken; 0 or less means what this machine's memory carries (MaxImagePixels).
  float maxMegapixels = 0.0f;
  RunAtomicFile anglesFile;  // open while outFlags bit 4 is set and the table could be created
  // In a threaded batch, the image's own buffer for its angles rows, which the ordered writer
  // moves into the table; null otherwise (the rows go to anglesFile).
  std::FILE* anglesStream = nullptr;
  std::wstring anglesPath;
  int32_t anglesRows = 0;  // data rows written below the header (spreadsheet rows 2, 3, ...)

  // --- Per-image and per-run state.
  std::vector<Edgel> edgels;            // the current image's edgels; capacity kept across images
  ImgRect roi;                          // from the per-image region file, right/bottom exclusive
  std::array<float, 24> modelPoints{};  // two sets of twelve; a model exists when [0] != 0
  int32_t modelSelector = 0;            // 1-based model set of the region file, 0 = none
  int32_t ignoreROIorModel = 0;         // bit 0 region, bit 1 model file, bit 3 modelSelector
  // Best bitangent of the last image with a model; its f > 0 means there is one. Its pose draws
  // the model on later images that find no bitangent.
  Bitangent priorBitangent;
  RunParamsIO paramsIO;
  // Parameter "listParams": non-zero prints every parameter with its type and default instead
  // of running.
  int32_t listParams = 0;
  // Parameter "shard": "K/N" takes only the K-th of N slices of the input list (shard.h); empty
  // takes every image.
  std::wstring shard;
  // The stage whose failure ended the last ProcessImage ("edgels", "curves", ...), or null.
  const wchar_t* failedStage = nullptr;
  // The exit status when ParseRunParams ends the run early.
  int32_t exitStatus = 1;
  // Output files that could not be written whole (each reported on `errors`); any makes the
  // run's exit status non-zero. Counted from the writers, which see the run as const.
  mutable int32_t outputFailures = 0;
  std::FILE* errors = nullptr;  // where failed writes are reported; null means stderr
  // Parameter "threads" (positional form: the environment variable ORLIX_THREADS): images and
  // row bands worked on at once; 0 = every core the process may use, 1 = one at a time.
  int32_t threads = 0;
  // Where the pipeline's console lines go ("[TIMING] ...", the bitangent stage's report).
  std::FILE* console = stdout;
  // Set while several images are in flight: the steps that read what earlier images leave
  // behind (the process-wide generator, the camera block, the prior bitangent) wait on it for
  // this image's turn in input order. Null in a one-at-a-time batch.
  ImageTurn* turn = nullptr;
  // Parameter "report": 1 also writes index.html (run_report.h) into the output directory, with
  // thumbnails of the overlays in its "thumbs" subdirectory.
  int32_t report = 0;
  // Parameter "progress": 1 keeps one updating line on standard error while the batch runs,
  // 0 none; when not given (-1), on when standard error is a terminal.
  int32_t progress = -1;
  // The run's report and progress line, owned by the driver; touched only by the thread that
  // writes results in input order. Null when not asked for.
  RunReport* runReport = nullptr;
  Progress* progressLine = nullptr;
  // What the current image's stages and writers leave for the report (each image in flight has
  // its own); null without a report.
  ImageReport* imageReport = nullptr;

  // --- Parameter blocks.
  EdgeParams edge;
  EllipseParams ellipse;
  VanishingParams vp;
};

// One synthetic test image: the curve it shows (angle in degrees, curvature in 1/pixels, noise
// standard deviation in grey levels) and the statistics of the edgels detected in it.
struct TestEntry {
  float angle = 0.0f;
  float curvature = 0.0f;
  float noise_stddev = 0.0f;
  float loc_bias = 0.0f;
  float loc_stddev = 0.0f;
  float angle_bias = 0.0f;
  float angle_stddev = 0.0f;
  float curve_bias = 0.0f;
  float curve_stddev = 0.0f;
};

struct TestParams {
  int32_t testSize = 256;
  int32_t testBar = 0;
  float distThresh = 2.0f;
  std::wstring testStats;
  int32_t dumpTests = 1;
  float angle_incr = 5.0f;
  float curve_incr = 0.01f;
  float noise_incr = 1.0f;
  int32_t angle_n = 10;
  int32_t curve_n = 5;
  int32_t noise_n = 4;
  std::vector<TestEntry> testTable;  // filled by BuildTestGrid (synthetic.h)
};

// Registers every parameter with rp.paramsIO, then sets the named form's defaults: outFlags 32,
// breakCurves, useDoG and silhouette 0, minLineSegmentLength 2.
void RegisterParameters(RunParams& rp, TestParams& tp);

}  // namespace kx
