// numpy arrays <-> the library's images and records, for the orlix module.
//
// Images: H x W x 3 uint8 (red, green, blue), H x W uint8 (grey) or H x W float32 (grey, 0 to 1).
// Any strides are accepted, negative ones included: the pixels are always copied into an image
// of the library, whose colour pixels are stored blue first. Other dtypes or shapes raise
// TypeError / ValueError.
//
// Records are numpy structured arrays whose fields are the columns of the program's tables
// (names, order, units): edgels (the whole 60-byte Edgel record), line segments, ellipses and
// vanishing points. Curves, ellipse supports and the segments of a vanishing point are lists of
// int32 arrays of indices.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/result.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"
#include "features/edges/linesegments.h"
#include "features/geometry/ellipse.h"
#include "features/geometry/vanishing.h"

namespace orlix {

namespace py = pybind11;

// A failure of the library: its result code and a message. Raised in Python as orlix.Error.
struct KxError {
  kx::HRESULT code;
  std::string message;
};
// Throws KxError for a failed code: "<what> failed: 0x<code>".
void Check(kx::HRESULT hr, const char* what);

// Line segment, ellipse and vanishing-point rows, as the tables print them.
struct LineRecord {
  double x1, y1, x2, y2;
  float length;
};
struct EllipseRecord {
  float cx, cy, ax, ay, theta, min_t, max_t, diff_t, strength, density, score;
  int32_t n_points;
  float polarity;
};
struct VanishingPointRecord {
  double vx, vy, vz;
  float score;
  int32_t numLines;
};

// Registers the record dtypes with pybind11; before any use of them.
void RegisterDtypes();

// A copy of a numpy image: RGB (CRGBByteImg), grey bytes (CLumaByteImg) or grey floats
// (CLumaFloatImg).
std::unique_ptr<kx::CImg> ImageFromArray(const py::handle& obj);
// A new array of the image's pixels: H x W x 3 uint8 for RGB byte images (red first), H x W for
// one-band uint8 and float32 images. Other types raise.
py::array ArrayFromImage(const kx::CImg& img);

std::vector<kx::Edgel> EdgelsFromArray(const py::handle& obj);
py::array EdgelArray(const std::vector<kx::Edgel>& edgels);

// A sequence of 1-D integer arrays (or lists) whose values index `count` records.
std::vector<kx::Curve> IndexListsFromPython(const py::handle& obj, size_t count, const char* what);
py::list IndexListsToPython(const std::vector<kx::Curve>& lists);

std::vector<kx::LineSegment> LinesFromArray(const py::handle& obj);
py::array LineArray(const std::vector<kx::LineSegment>& lines);

py::array EllipseArray(const std::vector<kx::Ellipse>& ellipses);
std::vector<kx::Ellipse> EllipsesFromArrays(const py::handle& records, const py::handle& points, size_t edgelCount);

py::array VanishingPointArray(const std::vector<kx::VanishingPoint>& points);
std::vector<kx::VanishingPoint> VanishingPointsFromArrays(const py::handle& records, const py::handle& lines,
                                                          size_t lineCount);

}  // namespace orlix
