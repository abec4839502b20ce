// The Python module `orlix`: the program's stages as functions over numpy arrays, its overlays
// as arrays, and the whole program (run). Parameters are the program's named parameters, by the
// same names and with the defaults its registration gives (RegisterParameters); every function
// takes any of them as a keyword and refuses other names. The work runs without the GIL.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrays.h"
#include "core/random.h"
#include "examples/edgedetection/driver.h"
#include "examples/edgedetection/output_files.h"
#include "examples/edgedetection/param_limits.h"
#include "examples/edgedetection/pipeline.h"
#include "examples/edgedetection/run_params.h"
#include "examples/edgedetection/text_util.h"
#include "features/edges/breaking.h"
#include "features/edges/dog.h"
#include "features/edges/linking.h"
#include "features/edges/overlay.h"
#include "features/edges/silhouette.h"
#include "features/edges/steerable.h"
#include "fileio/imagefile.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace orlix {
namespace {

// Runs `work` with the interpreter lock released, so other Python threads go on meanwhile.
template <typename Work>
kx::HRESULT WithoutGil(const Work& work) {
  // The lock is taken back when release goes out of scope after work returns, so work must touch
  // no Python object. Every caller converts its arrays before calling.
  py::gil_scoped_release release;
  return work();
}

// The process-wide generator is not synchronised; the searches that draw from it (and whole
// runs, which do too) take turns.
std::mutex& GeneratorMutex() {
  // A function-local static, built on first use with thread-safe initialisation.
  static std::mutex m;
  return m;
}

// The program's parameters with the named form's defaults, and a call's keywords applied.
struct Params {
  kx::RunParams rp;
  kx::TestParams tp;
  // Registration fills rp.paramsIO with entries whose targets are then written through by Assign
  // and read as fields of rp and tp.
  Params() { kx::RegisterParameters(rp, tp); }
};

// Keys are turned into text through str().
std::string NameOf(const py::handle& key) { return py::str(key).cast<std::string>(); }

// The entry's format string picks the type: "%d" is an int32, "%f" a float, and anything else a
// wide string. A Python bool is an int, so True sets an int parameter to 1.
void Assign(kx::ParamEntry& e, const std::string& name, const py::handle& value) {
  if (e.format == L"%d") {
    if (!py::isinstance<py::int_>(value)) throw py::type_error("parameter " + name + " takes an int");
    const auto v = value.cast<long long>();  // Python ints beyond 64 bits raise here
    // For example, 2**31 is refused with E_INVALIDARG rather than wrapping.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      throw KxError{kx::E_INVALIDARG, "parameter " + name + " = " + std::to_string(v) + " does not fit 32 bits"};
    }
    *static_cast<int32_t*>(e.target) = static_cast<int32_t>(v);
  } else if (e.format == L"%f") {
    if (!py::isinstance<py::int_>(value) && !py::isinstance<py::float_>(value)) {
      throw py::type_error("parameter " + name + " takes a float");
    }
    *static_cast<float*>(e.target) = static_cast<float>(value.cast<double>());
  } else {
    if (!py::isinstance<py::str>(value)) throw py::type_error("parameter " + name + " takes a str");
    *static_cast<std::wstring*>(e.target) = kx::FromUtf8(value.cast<std::string>());
  }
}

// Applies the keywords, then the program's limits (orlix.Error E_INVALIDARG with its messages).
std::unique_ptr<Params> ParamsFrom(const py::kwargs& kw) {
  // Created through unique_ptr so that the object the entries were registered against is never
  // moved or copied afterwards.
  auto p = std::make_unique<Params>();
  for (const auto& [key, value] : kw) {
    const std::string name = NameOf(key);
    kx::ParamEntry* e = p->rp.paramsIO.FindEntry(kx::FromUtf8(name));
    // An unknown name raises TypeError, as Python does for a stray keyword.
    if (e == nullptr) {
      throw py::type_error("unexpected keyword argument '" + name +
                           "': not a parameter of orlix (orlix.parameters() lists them)");
    }
    Assign(*e, name, value);
  }
  // Limits are checked only after every keyword is set, so limits that relate two parameters see
  // their final values. The polarity override below runs after the check and replaces any filter
  // type that was given.
  const std::vector<std::wstring> refused = kx::CheckParameterLimits(p->rp, p->tp);
  if (!refused.empty()) {
    std::wstring message;
    // All refused parameters are reported in one message, one per line.
    for (const std::wstring& line : refused) message += (message.empty() ? L"" : L"\n") + line;
    throw KxError{kx::E_INVALIDARG, kx::ToUtf8(message)};
  }
  // As in the program: polarity tests need the filter type that records the edge's sign.
  if (p->rp.ellipse.min_polarity != 0.0f) p->rp.edge.filterType = kx::kOddFilters;
  return p;
}

std::wstring PathArg(const py::object& path) {
  // os.fspath accepts str, bytes and PathLike; a bytes result is refused on the next line.
  const py::object s = py::module_::import("os").attr("fspath")(path);
  if (!py::isinstance<py::str>(s)) throw py::type_error("paths must be str or os.PathLike of str");
  return kx::FromUtf8(s.cast<std::string>());
}

// (height, width) from a shape tuple or an array.
std::pair<int32_t, int32_t> SizeArg(const py::object& shapeOrImage) {
  // An array contributes its shape, so an H x W x 3 image gives (H, W, 3), and only the first two
  // entries are used. A list works as well as a tuple.
  const py::object shape = py::isinstance<py::array>(shapeOrImage) ? shapeOrImage.attr("shape") : shapeOrImage;
  std::vector<long long> dims;
  try {
    dims = shape.cast<std::vector<long long>>();
  } catch (const py::cast_error&) {
    throw py::type_error("shape must be (height, width, ...) or an image array");
  }
  if (dims.size() < 2 || dims[0] < 1 || dims[1] < 1 || dims[0] > INT32_MAX || dims[1] > INT32_MAX) {
    throw py::value_error("shape must start with a positive height and width");
  }
  // Returned as (height, width); callers unpack it in that order and pass w, h on.
  return {static_cast<int32_t>(dims[0]), static_cast<int32_t>(dims[1])};
}

// The mode picks which image class is handed to LoadImage; ArrayFromImage then gives the matching
// numpy form.
py::array LoadImageArray(const py::object& path, const std::string& mode) {
  const std::wstring p = PathArg(path);
  std::unique_ptr<kx::CImg> img;
  if (mode == "rgb") {
    img = std::make_unique<kx::CRGBByteImg>();
  } else if (mode == "gray") {
    img = std::make_unique<kx::CLumaByteImg>();
  } else if (mode == "float") {
    img = std::make_unique<kx::CLumaFloatImg>();
  } else {
    throw py::value_error("mode must be 'rgb', 'gray' or 'float'");
  }
  // The path is converted while the GIL is still held, because PathArg calls into Python.
  const kx::HRESULT hr = WithoutGil([&] { return kx::LoadImage(p, *img); });
  Check(hr, ("loading " + kx::ToUtf8(p)).c_str());
  return ArrayFromImage(*img);
}

void SaveImageArray(const py::object& path, const py::object& image) {
  const std::wstring p = PathArg(path);
  // The array is copied into a library image before the lock is released, so the work never reads
  // numpy memory.
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  const kx::HRESULT hr = WithoutGil([&] { return kx::SaveImage(p, *img); });
  Check(hr, ("saving " + kx::ToUtf8(p)).c_str());
}

py::array DetectEdgels(const py::object& image, const py::kwargs& kw) {
  // Keywords are validated before the image, so a bad parameter raises before a bad image does.
  const auto p = ParamsFrom(kw);
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  std::vector<kx::Edgel> edgels;
  const kx::HRESULT hr = WithoutGil([&] {
    // A nonzero useDoG selects the Difference-of-Gaussians detector; otherwise the steerable
    // filters are used.
    return p->rp.useDoG != 0 ? kx::DetectEdgelsDoG(edgels, *img, p->rp.edge)
                             : kx::DetectEdgelsSteerable(edgels, *img, p->rp.edge);
  });
  Check(hr, "edgel detection");
  return EdgelArray(edgels);
}

py::tuple LinkCurves(const py::object& edgelArray, const py::object& shape, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  // A mutable copy, because linking rewrites edgels, and it is these rewritten edgels that are
  // returned alongside the curves.
  std::vector<kx::Edgel> edgels = EdgelsFromArray(edgelArray);
  const auto [h, w] = SizeArg(shape);
  std::vector<kx::Curve> curves;
  const kx::HRESULT hr =
      WithoutGil([&] { return kx::LinkEdgels(curves, edgels, w, h, p->rp.useDoG != 0, p->rp.edge); });
  Check(hr, "curve linking");
  return py::make_tuple(EdgelArray(edgels), IndexListsToPython(curves));
}

py::list BreakCurvesPy(const py::object& edgelArray, const py::object& curveList, bool flatness, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::vector<kx::Edgel> edgels = EdgelsFromArray(edgelArray);
  const std::vector<kx::Curve> curves = IndexListsFromPython(curveList, edgels.size(), "curve");
  // Flatness cutting passes the negated flatnessThreshold (0.1 becomes -0.1); the two modes reach
  // BreakCurves only through this sign.
  const float threshold = flatness ? -p->rp.edge.flatnessThreshold : p->rp.edge.curvatureThreshold;
  std::vector<kx::Curve> broken;
  const kx::HRESULT hr =
      WithoutGil([&] { return kx::BreakCurves(broken, edgels, curves, threshold, p->rp.edge.minLineSegmentLength); });
  Check(hr, "curve breaking");
  return IndexListsToPython(broken);
}

py::array FitLines(const py::object& edgelArray, const py::object& curveList, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::vector<kx::Edgel> edgels = EdgelsFromArray(edgelArray);
  const std::vector<kx::Curve> curves = IndexListsFromPython(curveList, edgels.size(), "curve");
  std::vector<kx::LineSegment> lines;
  const kx::HRESULT hr = WithoutGil([&] { return kx::FitLineSegments(lines, edgels, curves, p->rp.edge); });
  Check(hr, "line fitting");
  return LineArray(lines);
}

py::tuple DetectEllipsesPy(const py::object& edgelArray, const py::object& curveList, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::vector<kx::Edgel> edgels = EdgelsFromArray(edgelArray);
  const std::vector<kx::Curve> curves = IndexListsFromPython(curveList, edgels.size(), "curve");
  std::vector<kx::Ellipse> ellipses;
  const kx::HRESULT hr = WithoutGil([&] { return kx::DetectEllipses(ellipses, curves, edgels, p->rp.ellipse); });
  Check(hr, "ellipse detection");
  std::vector<kx::Curve> supports;
  supports.reserve(ellipses.size());
  // Each support is copied out of its ellipse, so record i and index array i describe the same
  // ellipse; EllipsesFromArrays pairs them back in the same way.
  for (const kx::Ellipse& e : ellipses) supports.push_back(e.points);
  return py::make_tuple(EllipseArray(ellipses), IndexListsToPython(supports));
}

// The image as the program's vanishing-point step sees it: only its pure black pixels matter
// (segments ending next to one are left out), so a grey image becomes black where it is 0.
kx::CRGBByteImg BlackMask(const kx::CImg& img) {
  kx::CRGBByteImg rgb;
  Check(rgb.Create(img.Width(), img.Height()), "allocating the image");
  const kx::ImgType type = img.Type() & kx::kTypeMask;
  for (int32_t y = 0; y < img.Height(); ++y) {
    for (int32_t x = 0; x < img.Width(); ++x) {
      kx::RGBType<uint8_t>& d = *rgb.Pix(x, y);
      if (type == kx::kTypeRGBU8) {
        d = *reinterpret_cast<const kx::RGBType<uint8_t>*>(img.PixelAddress(x, y));
      } else {
        const bool black = type == kx::kTypeLumaU8 ? *img.PixelAddress(x, y) == 0
                                                   : *reinterpret_cast<const float*>(img.PixelAddress(x, y)) == 0.0f;
        const uint8_t v = black ? 0 : 255;
        d = kx::RGBType<uint8_t>{v, v, v};
      }
    }
  }
  return rgb;
}

py::tuple DetectVanishingPointsPy(const py::object& lineArray, const py::object& shapeOrImage,
                                  const std::optional<long long>& seed, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  std::vector<kx::LineSegment> lines = LinesFromArray(lineArray);
  const auto [h, w] = SizeArg(shapeOrImage);
  std::unique_ptr<kx::CImg> img;
  if (py::isinstance<py::array>(shapeOrImage)) img = ImageFromArray(shapeOrImage);
  // A seed of -1 or 2**32 is refused; any value in range is narrowed to uint32 unchanged.
  if (seed && (*seed < 0 || *seed > std::numeric_limits<uint32_t>::max())) {
    throw KxError{kx::E_INVALIDARG, "seed must lie in 0 .. 2^32 - 1"};
  }
  std::vector<kx::VanishingPoint> points;
  kx::HRESULT hr;
  {
    py::gil_scoped_release release;
    // Segments are filtered in place. The filtered list is returned as the third element, and the
    // point index lists refer to it, not to the input array.
    if (img) kx::DiscardSegmentsTouchingBlack(BlackMask(*img), lines);
    // The camera parameters are derived from the image width and height before the search.
    kx::InitCameraParams(p->rp.vp, w, h);
    if (seed) {
      // A seeded search draws from its own local generator, so it needs no lock; equal seeds reach
      // the search from the same starting state.
      kx::CRandom random(static_cast<uint32_t>(*seed));
      hr = kx::DetectVanishingPoints(points, lines, p->rp.vp, random);
    } else {
      // An unseeded search uses the shared generator, and holding the mutex keeps it from running
      // alongside another unseeded search or a whole run.
      const std::lock_guard<std::mutex> lock(GeneratorMutex());
      hr = kx::DetectVanishingPoints(points, lines, p->rp.vp);
    }
  }
  Check(hr, "vanishing-point detection");
  std::vector<kx::Curve> assigned;
  for (const kx::VanishingPoint& vp : points) assigned.push_back(vp.lines);
  return py::make_tuple(VanishingPointArray(points), IndexListsToPython(assigned), LineArray(lines));
}

py::tuple ExtractSilhouettePy(const py::object& image, const py::object& outdir, const std::string& prefix) {
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  std::wstring dir;
  std::filesystem::path scratch;
  if (outdir.is_none()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orlix-silhouette-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder; on failure,
    // errno becomes the result code for orlix.Error.
    if (mkdtemp(pattern.data()) == nullptr) Check(kx::HResultFromErrno(errno), "making a scratch folder");
    scratch = pattern;
    dir = kx::FromUtf8(pattern);
  } else {
    dir = PathArg(outdir);
  }
  std::vector<kx::Curve> curves;
  std::vector<kx::Edgel> edgels;
  kx::Silhouette silhouette;
  kx::HRESULT hr;
  {
    py::gil_scoped_release release;
    hr = kx::ExtractSilhouette(curves, edgels, dir, kx::FromUtf8(prefix), *img);
    // Selection runs only when extraction succeeded and found curves; otherwise silhouette keeps
    // its initial values.
    if (kx::Succeeded(hr) && !curves.empty()) hr = kx::SelectSilhouette(curves, edgels, silhouette);
    std::error_code ignored;
    // The scratch folder is removed even when extraction failed, and any error during removal is
    // ignored. A caller-given outdir is never removed.
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
  }
  Check(hr, "silhouette extraction");
  return py::make_tuple(EdgelArray(edgels), IndexListsToPython(curves), silhouette.curve, silhouette.closed);
}

py::array Overlay(const char* what, kx::HRESULT hr, const kx::CRGBByteImg& canvas) {
  // Raises before conversion, so a failed draw never returns a half-drawn canvas.
  Check(hr, what);
  return ArrayFromImage(canvas);
}

py::array DrawEdgels(const py::object& image, const py::object& edgelArray, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  const std::vector<kx::Edgel> edgels = EdgelsFromArray(edgelArray);
  kx::CRGBByteImg canvas;
  const kx::HRESULT hr = WithoutGil(
      [&] { return kx::DrawEdgelOverlay(canvas, *img, 0.25f, edgels, p->rp.useDoG != 0, kx::OverlayStyleOf(p->rp)); });
  return Overlay("drawing edgels", hr, canvas);
}

py::array DrawCurves(const py::object& image, const py::object& edgelArray, const py::object& curveList,
                     const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  const std::vector<kx::Edgel> edgels = EdgelsFromArray(edgelArray);
  const std::vector<kx::Curve> curves = IndexListsFromPython(curveList, edgels.size(), "curve");
  kx::CRGBByteImg canvas;
  const kx::HRESULT hr = WithoutGil([&] {
    return kx::DrawCurveOverlay(canvas, *img, 0.25f, curves, edgels, p->rp.useDoG != 0, kx::OverlayStyleOf(p->rp));
  });
  return Overlay("drawing curves", hr, canvas);
}

py::array DrawLines(const py::object& image, const py::object& lineArray, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  const std::vector<kx::LineSegment> lines = LinesFromArray(lineArray);
  kx::CRGBByteImg canvas;
  const kx::HRESULT hr =
      WithoutGil([&] { return kx::DrawLineOverlay(canvas, *img, 0.5f, lines, kx::OverlayStyleOf(p->rp)); });
  return Overlay("drawing lines", hr, canvas);
}

py::array DrawEllipses(const py::object& image, const py::object& edgelArray, const py::object& ellipseArray,
                       const py::object& supports, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  const std::vector<kx::Edgel> edgels = EdgelsFromArray(edgelArray);
  // The supports are bounds-checked against the number of edgels, so the overlay never indexes
  // outside them.
  const std::vector<kx::Ellipse> ellipses = EllipsesFromArrays(ellipseArray, supports, edgels.size());
  kx::CRGBByteImg canvas;
  const kx::HRESULT hr = WithoutGil([&] {
    return kx::DrawEllipseOverlay(canvas, *img, 0.25f, ellipses, edgels, p->rp.useDoG != 0, kx::OverlayStyleOf(p->rp));
  });
  return Overlay("drawing ellipses", hr, canvas);
}

py::array DrawVanishingPoints(const py::object& image, const py::object& pointArray, const py::object& pointLines,
                              const py::object& lineArray, const py::kwargs& kw) {
  const auto p = ParamsFrom(kw);
  const std::unique_ptr<kx::CImg> img = ImageFromArray(image);
  // The segments are parsed first, because their count bounds the indices in pointLines.
  const std::vector<kx::LineSegment> lines = LinesFromArray(lineArray);
  const std::vector<kx::VanishingPoint> points = VanishingPointsFromArrays(pointArray, pointLines, lines.size());
  kx::CRGBByteImg canvas;
  // The count that the overlay reports is not returned to Python.
  int32_t drawn = 0;
  const kx::HRESULT hr = WithoutGil([&] {
    return kx::DrawVanishingPointOverlay(canvas, *img, drawn, 0.25f, points, lines, p->rp.magnification,
                                         p->rp.invertBackground != 0, p->rp.antiAlias != 0);
  });
  return Overlay("drawing vanishing points", hr, canvas);
}

py::dict Parameters() {
  // A fresh Params holds only the registered defaults, unaffected by any call's keywords.
  Params p;
  py::dict out;
  for (const kx::ParamEntry& e : p.rp.paramsIO.Entries()) {
    const std::string name = kx::ToUtf8(e.name);
    if (e.format == L"%d") {
      out[py::str(name)] = *static_cast<const int32_t*>(e.target);
    } else if (e.format == L"%f") {
      // Floats are widened as stored, so a default of 0.1f shows as 0.10000000149011612.
      out[py::str(name)] = static_cast<double>(*static_cast<const float*>(e.target));
    } else {
      out[py::str(name)] = kx::ToUtf8(*static_cast<const std::wstring*>(e.target));
    }
  }
  return out;
}

// The text a memory stream collected; closes it.
std::string TakeStream(std::FILE* f, char*& buffer, size_t& size) {
  // For an open_memstream stream, fclose flushes it and leaves the final buffer and size in the
  // variables; f must not be used afterwards.
  std::fclose(f);
  // A stream that never received a byte may leave buffer null, which gives an empty string.
  std::string text(buffer != nullptr ? buffer : "", size);
  std::free(buffer);
  buffer = nullptr;
  return text;
}

struct RunResult {
  int status = 0;
  std::string output;
  std::string errors;
};

RunResult Run(const py::object& indir, const py::object& outdir, const py::kwargs& kw) {
  // -indir and -outdir always come first; the params file follows them whatever the keyword order.
  std::vector<std::wstring> args{L"orlix", L"-indir", PathArg(indir), L"-outdir", PathArg(outdir)};
  py::kwargs rest;
  for (const auto& [key, value] : kw) {
    const std::string name = NameOf(key);
    // kwargs keys are unique, so only one parameter file can be named this way. Its contents are
    // not checked here; only the program checks them.
    if (name == "params") {  // parameter files, read by the program's scanner before the rest
      args.push_back(L"-params");
      args.push_back(PathArg(py::reinterpret_borrow<py::object>(value)));
    } else {
      rest[key] = value;
    }
  }
  // Unknown names, wrong types and limits raise before anything runs, so the entry lookup below
  // never returns null.
  const auto p = ParamsFrom(rest);  // names, types and limits, before anything runs
  for (const auto& [key, value] : rest) {
    args.push_back(L"-" + kx::FromUtf8(NameOf(key)));
    const kx::ParamEntry* e = p->rp.paramsIO.FindEntry(kx::FromUtf8(NameOf(key)));
    if (e->format == L"%d") {
      args.push_back(std::to_wstring(*static_cast<const int32_t*>(e->target)));
    } else if (e->format == L"%f") {
      char text[64];
      // Nine significant digits give back the exact float: 0.1 is stored as a float and written as
      // "0.100000001".
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(*static_cast<const float*>(e->target)));
      args.push_back(kx::FromUtf8(text));
    } else {
      // The stored value is written back rather than the original Python object, so every argument
      // is in the form Assign accepted.
      args.push_back(*static_cast<const std::wstring*>(e->target));
    }
  }
  char *outBuf = nullptr, *errBuf = nullptr;
  size_t outSize = 0, errSize = 0;
  std::FILE* out = open_memstream(&outBuf, &outSize);
  std::FILE* err = open_memstream(&errBuf, &errSize);
  if (out == nullptr || err == nullptr) {
    // If only one stream opened, it is closed and its buffer freed before raising.
    if (out != nullptr) TakeStream(out, outBuf, outSize);
    if (err != nullptr) TakeStream(err, errBuf, errSize);
    throw KxError{kx::E_OUTOFMEMORY, "could not open the run's console streams"};
  }
  RunResult result;
  {
    py::gil_scoped_release release;
    // The whole run holds the generator mutex, so unseeded vanishing-point searches wait until it
    // ends.
    const std::lock_guard<std::mutex> lock(GeneratorMutex());
    result.status = kx::RunOrlix(args, out, err, out);
  }
  result.output = TakeStream(out, outBuf, outSize);
  result.errors = TakeStream(err, errBuf, errSize);
  // Status 2 raises Error with the program's error text; any other status is returned for the
  // caller to inspect.
  if (result.status == 2) throw KxError{kx::E_INVALIDARG, result.errors};
  return result;
}

// Executed in the module's namespace at import, so Error is a plain Python exception class whose
// code and message attributes are set on construction.
const char kErrorClass[] = R"(
class Error(Exception):
    """A failure of the orlix library. `code` is the 32-bit result code (as the program prints
    it, e.g. 0x80070057 for an invalid argument), `message` says what failed."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message
)";

}  // namespace
}  // namespace orlix

PYBIND11_MODULE(orlix, m) {
  using namespace orlix;
  m.doc() = "Edgels, curves, line segments, ellipses, silhouettes and vanishing points of photographs.";
  m.attr("__version__") = py::str(static_cast<const char*>(kx::kOrlixVersion));
  // Must come before the dtype attributes below, which need the registered layouts.
  RegisterDtypes();
  m.attr("edgel_dtype") = py::dtype::of<kx::Edgel>();
  m.attr("line_dtype") = py::dtype::of<LineRecord>();
  m.attr("ellipse_dtype") = py::dtype::of<EllipseRecord>();
  m.attr("vanishing_point_dtype") = py::dtype::of<VanishingPointRecord>();

  py::exec(kErrorClass, m.attr("__dict__"));
  // Kept for the life of the process: the translator may run during interpreter shutdown.
  static PyObject* errorClass = m.attr("Error").ptr();
  // This extra reference is never released, so the class outlives the module object.
  Py_INCREF(errorClass);
  py::register_exception_translator([](std::exception_ptr e) {
    try {
      // Only KxError is caught here; any other exception leaves this translator and goes on to
      // pybind11's other translators.
      if (e) std::rethrow_exception(e);
    } catch (const KxError& x) {
      // The code is passed as uint32, so a failed code appears as a positive number such as
      // 0x80070057 rather than a negative int.
      py::object instance = py::reinterpret_borrow<py::object>(errorClass)(static_cast<uint32_t>(x.code), x.message);
      PyErr_SetObject(errorClass, instance.ptr());
    }
  });
  // Exported as uint32 so that they compare equal to Error.code.
  m.attr("E_INVALIDARG") = static_cast<uint32_t>(kx::E_INVALIDARG);
  m.attr("E_OUTOFMEMORY") = static_cast<uint32_t>(kx::E_OUTOFMEMORY);
  m.attr("E_FILE_NOT_FOUND") = static_cast<uint32_t>(kx::E_FILE_NOT_FOUND);
  m.attr("E_IMG_FILE_UNKNOWN_FORMAT") = static_cast<uint32_t>(kx::E_IMG_FILE_UNKNOWN_FORMAT);

  m.def("parameters", &Parameters,
        "The program's named parameters and their defaults, in registration order. Every function "
        "below takes any of them as a keyword.");
  m.def("load_image", &LoadImageArray, "path"_a, "mode"_a = "rgb",
        "Loads frame 0 of an image file: mode 'rgb' H x W x 3 uint8 (as the program loads), 'gray' "
        "H x W uint8, 'float' H x W float32 in 0..1.");
  m.def("save_image", &SaveImageArray, "path"_a, "image"_a,
        "Saves an image array; the container follows the extension (.png, .jpg, .tif, .bmp, .gif).");
  m.def("detect_edgels", &DetectEdgels, "image"_a,
        "Edgels of an image (steerable filters, or Difference of Gaussians with useDoG=1), as a "
        "structured array of dtype edgel_dtype.");
  m.def("link_curves", &LinkCurves, "edgels"_a, "shape"_a,
        "Links edgels into curves. shape is (height, width, ...) or the image. Returns (edgels, "
        "curves): linking rewrites the direction and curvature of the edgels on curves; curves are "
        "int32 arrays of edgel indices.");
  m.def("break_curves", &BreakCurvesPy, "edgels"_a, "curves"_a, "flatness"_a = false,
        "Cuts curves at S-bends (|curvature| > curvatureThreshold) or, with flatness=True as the "
        "program does when it fits lines, wherever |curvature| > flatnessThreshold.");
  m.def("fit_lines", &FitLines, "edgels"_a, "curves"_a,
        "Line segments of the curves, a structured array of dtype line_dtype.");
  m.def("detect_ellipses", &DetectEllipsesPy, "edgels"_a, "curves"_a,
        "Ellipses among the curves, best first: (records of dtype ellipse_dtype, supports), supports "
        "being the edgel indices of each ellipse. The program's table lists the records with n_points > 0.");
  m.def("detect_vanishing_points", &DetectVanishingPointsPy, "lines"_a, "image"_a, "seed"_a = py::none(),
        "Vanishing points of line segments: (records of dtype vanishing_point_dtype, the segment "
        "indices of each point, the segments used). `image` is the image (segments ending next to a "
        "pure black pixel are left out, as in the program) or only its shape. Without a seed the "
        "search draws from the process-wide generator as the program does; seed=s uses a generator "
        "started at state s (1 is a fresh process). The table lists the records with score > 0.");
  m.def("extract_silhouette", &ExtractSilhouettePy, "image"_a, "outdir"_a = py::none(), "prefix"_a = "",
        "The outline of one object on a white background: (edgels, curves, index of the outline "
        "curve or -1, closed). The masks <prefix>binary.png and <prefix>boutput.png are saved in "
        "outdir when given.");
  m.def("draw_edgels", &DrawEdgels, "image"_a, "edgels"_a, "The edgel overlay as an RGB array.");
  m.def("draw_curves", &DrawCurves, "image"_a, "edgels"_a, "curves"_a, "The curve overlay as an RGB array.");
  m.def("draw_lines", &DrawLines, "image"_a, "lines"_a, "The line overlay as an RGB array.");
  m.def("draw_ellipses", &DrawEllipses, "image"_a, "edgels"_a, "ellipses"_a, "supports"_a,
        "The ellipse overlay as an RGB array.");
  m.def("draw_vanishing_points", &DrawVanishingPoints, "image"_a, "points"_a, "point_lines"_a, "lines"_a,
        "The vanishing-point overlay as an RGB array.");

  py::class_<RunResult>(m, "RunResult", "Exit status and console text of run().")
      .def_readonly("status", &RunResult::status)
      .def_readonly("output", &RunResult::output)
      .def_readonly("errors", &RunResult::errors)
      .def("__repr__", [](const RunResult& r) {
        // Shows only the byte counts of the console text, which may be long.
        return "RunResult(status=" + std::to_string(r.status) + ", output=<" + std::to_string(r.output.size()) +
               " bytes>, errors=<" + std::to_string(r.errors.size()) + " bytes>)";
      });
  m.def("run", &Run, "indir"_a, "outdir"_a,
        "The whole orlix program (its named form) on indir, writing into outdir: the same batch, "
        "files and exit status as `orlix -indir ... -outdir ... -name value ...`. params= names a "
        "parameter file. Returns RunResult; a refused command line raises Error.");
}
