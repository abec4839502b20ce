/*
 * Converts between numpy arrays and the library's images and record vectors for the orlix module.
 * Inbound arrays are checked for dtype, rank and size, then copied element by element through
 * their byte strides, so any layout works, negative strides included. Outbound data always goes
 * into a freshly allocated contiguous array, by whole-row memcpy or field by field. Structured
 * records pass through RecordsOf and RecordAt, which need the dtypes that RegisterDtypes declares.
 * Index lists are bounds-checked against the number of records they index, and ellipses and
 * vanishing points take exactly one index array per record.
 */
#include "arrays.h"

#include <cstdio>
#include <cstring>

namespace orlix {

namespace {

// The array's elements as bytes, whatever its strides: element i starts at base + i * step.
struct RecordView {
  // Address of element 0; step may be negative or not a multiple of the record size.
  const uint8_t* base;
  ptrdiff_t step;
  size_t count;
};

// A 1-D structured array of exactly the dtype of T (compared as numpy compares dtypes).
template <typename T>
RecordView RecordsOf(const py::handle& obj, const char* what) {
  // Raises TypeError for anything that is not an ndarray, naming the dtype the caller should use,
  // such as "edgel must be a numpy structured array (orlix.edgel_dtype)".
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy structured array (orlix." + what + "_dtype)");
  }
  const py::array arr = py::reinterpret_borrow<py::array>(obj);
  const py::dtype expected = py::dtype::of<T>();
  // Uses Python equality rather than pointer identity, so an equal dtype built on the Python side
  // is accepted; a result of -1 means a Python error is already set.
  const int equal = PyObject_RichCompareBool(arr.dtype().ptr(), expected.ptr(), Py_EQ);
  if (equal < 0) throw py::error_already_set();
  if (equal == 0) {
    throw py::type_error(std::string(what) + " must have dtype orlix." + what + "_dtype, not " +
                         py::str(arr.dtype()).cast<std::string>());
  }
  // Checked after the dtype, so a wrong 2-D array reports its dtype first.
  if (arr.ndim() != 1) throw py::value_error(std::string(what) + " must be a 1-D array");
  return {static_cast<const uint8_t*>(arr.data()), arr.strides(0), static_cast<size_t>(arr.shape(0))};
}

// memcpy copes with element addresses that arbitrary strides leave unaligned; it needs T to be
// trivially copyable.
template <typename T>
T RecordAt(const RecordView& v, size_t i) {
  T r;
  std::memcpy(&r, v.base + static_cast<ptrdiff_t>(i) * v.step, sizeof(T));
  return r;
}

// A new contiguous array of n records; every caller writes each element before returning it.
template <typename T>
py::array_t<T> NewRecords(size_t n) {
  return py::array_t<T>(static_cast<py::ssize_t>(n));
}

}  // namespace

// For a failed code such as 0x80070057 and what = "loading a.png", it throws KxError with the text
// "loading a.png failed: 0x80070057".
void Check(kx::HRESULT hr, const char* what) {
  if (kx::Succeeded(hr)) return;
  char text[160];
  std::snprintf(text, sizeof text, "%s failed: 0x%08X", what, static_cast<unsigned>(hr));
  throw KxError{hr, text};
}

void RegisterDtypes() {
  // Each field list gives the names and order of the structured dtype's fields. It must run before
  // any py::dtype::of call on these types, which RecordsOf, NewRecords and the module attributes
  // all make.
  PYBIND11_NUMPY_DTYPE(kx::Edgel, x, y, n_x, n_y, theta, length, strength, phi, aux0, aux1, x1, y1, x2, y2, curvature);
  PYBIND11_NUMPY_DTYPE(LineRecord, x1, y1, x2, y2, length);
  PYBIND11_NUMPY_DTYPE(EllipseRecord, cx, cy, ax, ay, theta, min_t, max_t, diff_t, strength, density, score, n_points,
                       polarity);
  PYBIND11_NUMPY_DTYPE(VanishingPointRecord, vx, vy, vz, score, numLines);
}

// Checks run in order: dtype, then shape, then size. Float32 with a third axis of 3 passes the
// dtype test but is refused as a shape, and so is an H x W x 4 uint8 array.
std::unique_ptr<kx::CImg> ImageFromArray(const py::handle& obj) {
  if (!py::isinstance<py::array>(obj)) throw py::type_error("image must be a numpy array");
  const py::array arr = py::reinterpret_borrow<py::array>(obj);
  const bool isU8 = arr.dtype().is(py::dtype::of<uint8_t>());
  const bool isF32 = arr.dtype().is(py::dtype::of<float>());
  const bool rgb = arr.ndim() == 3 && arr.shape(2) == 3;
  if (!isU8 && !isF32) {
    throw py::type_error("image must be uint8 (H x W x 3 or H x W) or float32 (H x W), not " +
                         py::str(arr.dtype()).cast<std::string>());
  }
  if (!(arr.ndim() == 2 || rgb) || (rgb && !isU8)) {
    throw py::value_error("image must be H x W x 3 uint8, H x W uint8 or H x W float32");
  }
  // Bounds each side to int32 because Create and the loops take int32 sizes; empty images are
  // refused.
  if (arr.shape(0) < 1 || arr.shape(1) < 1 || arr.shape(0) > INT32_MAX || arr.shape(1) > INT32_MAX) {
    throw py::value_error("image must have at least one pixel and at most 2^31 - 1 rows and columns");
  }
  const auto h = static_cast<int32_t>(arr.shape(0)), w = static_cast<int32_t>(arr.shape(1));
  const auto* base = static_cast<const uint8_t*>(arr.data());
  const ptrdiff_t s0 = arr.strides(0), s1 = arr.strides(1);
  std::unique_ptr<kx::CImg> img;
  if (rgb) {
    auto out = std::make_unique<kx::CRGBByteImg>();
    Check(out->Create(w, h), "allocating the image");
    const ptrdiff_t s2 = arr.strides(2);
    for (int32_t y = 0; y < h; ++y) {
      kx::RGBType<uint8_t>* row = out->PixRow(y);
      for (int32_t x = 0; x < w; ++x) {
        // The int32 index is promoted to ptrdiff_t before it is multiplied by the stride, so
        // offsets in large images do not wrap at 32 bits.
        const uint8_t* p = base + y * s0 + x * s1;
        row[x].r = p[0];
        // Green and blue sit one and two channel strides after red, whatever the order of the
        // array's axes in memory.
        row[x].g = p[s2];
        row[x].b = p[2 * s2];
      }
    }
    img = std::move(out);
  } else if (isU8) {
    auto out = std::make_unique<kx::CLumaByteImg>();
    Check(out->Create(w, h), "allocating the image");
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = out->RowPtr(y);
      for (int32_t x = 0; x < w; ++x) row[x] = base[y * s0 + x * s1];
    }
    img = std::move(out);
  } else {
    auto out = std::make_unique<kx::CLumaFloatImg>();
    Check(out->Create(w, h), "allocating the image");
    for (int32_t y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<float*>(out->RowPtr(y));
      // memcpy instead of a float load, because a strided source may be unaligned.
      for (int32_t x = 0; x < w; ++x) std::memcpy(&row[x], base + y * s0 + x * s1, sizeof(float));
    }
    img = std::move(out);
  }
  return img;
}

py::array ArrayFromImage(const kx::CImg& img) {
  const int32_t w = img.Width(), h = img.Height();
  // Only the masked base type decides the numpy form; other flag bits are dropped.
  const kx::ImgType type = img.Type() & kx::kTypeMask;
  if (type == kx::kTypeRGBU8) {
    py::array_t<uint8_t> out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), py::ssize_t{3}});
    uint8_t* dst = out.mutable_data();
    for (int32_t y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const kx::RGBType<uint8_t>*>(img.RowPtr(y));
      // The output is contiguous, so dst simply advances by 3 per pixel through all rows.
      for (int32_t x = 0; x < w; ++x, dst += 3) {
        dst[0] = row[x].r;
        dst[1] = row[x].g;
        dst[2] = row[x].b;
      }
    }
    return out;
  }
  if (type == kx::kTypeLumaU8 || type == kx::kTypeLumaF32) {
    const size_t bytes = type == kx::kTypeLumaU8 ? 1 : 4;
    py::array out = bytes == 1 ? py::array(py::array_t<uint8_t>({h, w})) : py::array(py::array_t<float>({h, w}));
    auto* dst = static_cast<uint8_t*>(out.mutable_data());
    // One memcpy per row. For w = 640 float pixels, row 2 starts at 2 * 640 * 4 = 5120 bytes.
    for (int32_t y = 0; y < h; ++y) std::memcpy(dst + static_cast<size_t>(y) * w * bytes, img.RowPtr(y), w * bytes);
    return out;
  }
  // Any other base type raises orlix.Error with E_NOTIMPL.
  throw KxError{kx::E_NOTIMPL, "image type has no numpy form here"};
}

std::vector<kx::Edgel> EdgelsFromArray(const py::handle& obj) {
  const RecordView v = RecordsOf<kx::Edgel>(obj, "edgel");
  std::vector<kx::Edgel> edgels(v.count);
  for (size_t i = 0; i < v.count; ++i) edgels[i] = RecordAt<kx::Edgel>(v, i);
  return edgels;
}

py::array EdgelArray(const std::vector<kx::Edgel>& edgels) {
  auto out = NewRecords<kx::Edgel>(edgels.size());
  // memcpy copies the whole 60-byte records, so the dtype registered for Edgel must match its C++
  // layout exactly.
  if (!edgels.empty()) std::memcpy(out.mutable_data(), edgels.data(), edgels.size() * sizeof(kx::Edgel));
  return out;
}

std::vector<kx::Curve> IndexListsFromPython(const py::handle& obj, size_t count, const char* what) {
  // A str is a Python sequence too, but it is refused here.
  if (!py::isinstance<py::sequence>(obj) || py::isinstance<py::str>(obj)) {
    throw py::type_error(std::string(what) + " must be a list of 1-D integer arrays");
  }
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<kx::Curve> lists(seq.size());
  for (size_t k = 0; k < lists.size(); ++k) {
    // ensure turns a plain Python list into an array, so lists of ints are accepted as well.
    const py::array arr = py::array::ensure(seq[k]);
    if (!arr) throw py::type_error(std::string(what) + " must be a list of 1-D integer arrays");
    const char kind = arr.dtype().kind();
    // An empty array of any dtype is allowed, since np.array([]) is float64; non-empty arrays must
    // be signed or unsigned integers, and bool ('b') is refused.
    if ((kind != 'i' && kind != 'u' && arr.size() > 0) || arr.ndim() != 1) {
      throw py::type_error(std::string(what) + " must be a list of 1-D integer arrays (entry " + std::to_string(k) +
                           " is not)");
    }
    const auto values = py::array_t<int64_t, py::array::forcecast>::ensure(arr);
    if (!values) throw py::error_already_set();
    const auto r = values.unchecked<1>();
    kx::Curve& list = lists[k];
    list.resize(static_cast<size_t>(r.shape(0)));
    for (py::ssize_t i = 0; i < r.shape(0); ++i) {
      // With count = 5, the valid indices are 0..4; with count = 0, every index is refused and the
      // message reads "outside 0..-1".
      if (r(i) < 0 || static_cast<uint64_t>(r(i)) >= count) {
        throw py::index_error(std::string(what) + " " + std::to_string(k) + " holds index " + std::to_string(r(i)) +
                              ", outside 0.." + std::to_string(static_cast<int64_t>(count) - 1));
      }
      list[static_cast<size_t>(i)] = static_cast<int32_t>(r(i));
    }
  }
  return lists;
}

py::list IndexListsToPython(const std::vector<kx::Curve>& lists) {
  py::list out;
  for (const kx::Curve& c : lists) {
    // Each curve becomes its own int32 array, so an empty curve yields a length-0 array.
    py::array_t<int32_t> a(static_cast<py::ssize_t>(c.size()));
    if (!c.empty()) std::memcpy(a.mutable_data(), c.data(), c.size() * sizeof(int32_t));
    out.append(a);
  }
  return out;
}

std::vector<kx::LineSegment> LinesFromArray(const py::handle& obj) {
  const RecordView v = RecordsOf<LineRecord>(obj, "line");
  std::vector<kx::LineSegment> lines(v.count);
  for (size_t i = 0; i < v.count; ++i) {
    const LineRecord r = RecordAt<LineRecord>(v, i);
    lines[i] = kx::LineSegment{r.x1, r.y1, r.x2, r.y2, r.length};
  }
  return lines;
}

py::array LineArray(const std::vector<kx::LineSegment>& lines) {
  auto out = NewRecords<LineRecord>(lines.size());
  auto m = out.mutable_unchecked<1>();
  for (size_t i = 0; i < lines.size(); ++i) {
    const kx::LineSegment& s = lines[i];
    m(static_cast<py::ssize_t>(i)) = LineRecord{s.x1, s.y1, s.x2, s.y2, s.length};
  }
  return out;
}

py::array EllipseArray(const std::vector<kx::Ellipse>& ellipses) {
  auto out = NewRecords<EllipseRecord>(ellipses.size());
  auto m = out.mutable_unchecked<1>();
  for (size_t i = 0; i < ellipses.size(); ++i) {
    const kx::Ellipse& e = ellipses[i];
    // diff_t is derived here, not stored: min_t 0.5 and max_t 2.0 give 1.5.
    m(static_cast<py::ssize_t>(i)) =
        EllipseRecord{e.cx,       e.cy,      e.ax,    e.ay,       e.theta,   e.min_t, e.max_t, e.max_t - e.min_t,
                      e.strength, e.density, e.score, e.n_points, e.polarity};
  }
  return out;
}

std::vector<kx::Ellipse> EllipsesFromArrays(const py::handle& records, const py::handle& points, size_t edgelCount) {
  const RecordView v = RecordsOf<EllipseRecord>(records, "ellipse");
  // Support indices are bounds-checked against edgelCount before the number of supports is
  // compared with the number of records.
  std::vector<kx::Curve> supports = IndexListsFromPython(points, edgelCount, "ellipse support");
  if (supports.size() != v.count) throw py::value_error("one support (index array) is needed per ellipse");
  std::vector<kx::Ellipse> ellipses(v.count);
  for (size_t i = 0; i < v.count; ++i) {
    const EllipseRecord r = RecordAt<EllipseRecord>(v, i);
    kx::Ellipse& e = ellipses[i];
    // The record's diff_t is ignored on the way in; the span follows from min_t and max_t.
    e.n_points = r.n_points;
    e.cx = r.cx, e.cy = r.cy, e.ax = r.ax, e.ay = r.ay, e.theta = r.theta;
    e.min_t = r.min_t, e.max_t = r.max_t;
    e.strength = r.strength, e.density = r.density, e.score = r.score, e.polarity = r.polarity;
    e.points = std::move(supports[i]);
  }
  return ellipses;
}

py::array VanishingPointArray(const std::vector<kx::VanishingPoint>& points) {
  auto out = NewRecords<VanishingPointRecord>(points.size());
  auto m = out.mutable_unchecked<1>();
  for (size_t i = 0; i < points.size(); ++i) {
    const kx::VanishingPoint& p = points[i];
    m(static_cast<py::ssize_t>(i)) =
        VanishingPointRecord{p.vx, p.vy, p.vz, p.score, static_cast<int32_t>(p.lines.size())};
  }
  return out;
}

std::vector<kx::VanishingPoint> VanishingPointsFromArrays(const py::handle& records, const py::handle& lines,
                                                          size_t lineCount) {
  const RecordView v = RecordsOf<VanishingPointRecord>(records, "vanishing_point");
  std::vector<kx::Curve> assigned = IndexListsFromPython(lines, lineCount, "vanishing-point segment list");
  if (assigned.size() != v.count) throw py::value_error("one segment list is needed per vanishing point");
  std::vector<kx::VanishingPoint> points(v.count);
  for (size_t i = 0; i < v.count; ++i) {
    const VanishingPointRecord r = RecordAt<VanishingPointRecord>(v, i);
    // The record's numLines is ignored; the segment list comes from the matching index array.
    points[i].score = r.score;
    points[i].vx = r.vx, points[i].vy = r.vy, points[i].vz = r.vz;
    points[i].lines = std::move(assigned[i]);
  }
  return points;
}

}  // namespace orlix
