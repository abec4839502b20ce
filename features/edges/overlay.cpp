/*
 * Draws edgels, linked curves and line segments over a dimmed, optionally magnified and inverted
 * copy of a source image. PrepareCanvas builds the canvas, then each Draw*Overlay hands its marks
 * to DrawInRowWindows. When there are several threads, that function splits the canvas into bands
 * of rows and draws each mark in every band it reaches, clipped to that band, so no two workers
 * write the same row. At unit magnification a mark is one pixel; when magnified it is a short
 * segment drawn by DrawLine, optionally anti-aliased. Colours come from a bit-interleaved index
 * palette (IndexColour) or from a colour wheel looked up by direction (DirectionColour).
 */
#include "features/edges/overlay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/convert.h"
#include "core/parallel.h"
#include "imageproc/border.h"
#include "imageproc/warp.h"

namespace kx {

namespace {

// Equals the sum of the segment lengths below times 64: (15+6+4+11+13+6)*64 = 55*64 = 3520.
constexpr int32_t kWheelSize = 3520;

struct Wheel {
  float rgb[kWheelSize][3];
  // Each segment linearly blends one corner into the next over lengths[seg]*64 entries, stopping
  // one step short of the next corner, so each corner appears once and the table ends just before
  // red again.
  Wheel() {
    static const float corners[7][3] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}};
    static const int32_t lengths[6] = {15, 6, 4, 11, 13, 6};
    int32_t at = 0;
    for (int32_t seg = 0; seg < 6; ++seg) {
      const int32_t n = lengths[seg] * 64;
      for (int32_t i = 0; i < n; ++i, ++at) {
        for (int32_t ch = 0; ch < 3; ++ch) {
          const float a = corners[seg][ch], b = corners[seg + 1][ch];
          rgb[at][ch] = a + (static_cast<float>(i) / static_cast<float>(n)) * (b - a);
        }
      }
    }
  }
};

const Wheel& ColourWheel() {
  // A function-local static, so its construction is thread-safe when the first draws run in
  // parallel.
  static const Wheel wheel;  // built on first use
  return wheel;
}

// Must match how linking put edgels on pixels: truncate for DoG edgels, round-half-up (trunc(v +
// 0.5)) for steerable ones.
int32_t EdgelPixel(float v, bool truncate) { return static_cast<int32_t>(truncate ? v : v + 0.5f); }

void DrawEdgelMark(CRGBByteImg& canvas, const Edgel& e, float m, bool truncate, Colour colour, bool antiAlias,
                   RowWindow rows) {
  // When magnified, the mark is a segment along (n_x, n_y) of 0.8 * length centred on the edgel,
  // in canvas coordinates. Otherwise it is the edgel's own pixel, written only inside the window's
  // rows.
  if (m > 1.0f) {
    const float ax = 0.4f * e.length * e.n_x, ay = 0.4f * e.length * e.n_y;
    DrawLine(canvas, (e.x + ax) * m, (e.y + ay) * m, (e.x - ax) * m, (e.y - ay) * m, colour, antiAlias, rows);
  } else {
    const int32_t y = EdgelPixel(e.y, truncate);
    if (y >= rows.begin && y < rows.end) SetPixel(canvas, EdgelPixel(e.x, truncate), y, colour);
  }
}

// The rows an edgel's mark may touch.
bool EdgelReach(const Edgel& e, float m, bool truncate, float& first, float& last) {
  // Must cover every row DrawEdgelMark can touch, or DrawInRowWindows would leave part of the mark
  // undrawn.
  if (m > 1.0f) {
    const float ay = 0.4f * e.length * e.n_y;
    return LineReach((e.y + ay) * m, (e.y - ay) * m, first, last);
  }
  first = last = static_cast<float>(EdgelPixel(e.y, truncate));
  return true;
}

// Cohen-Sutherland outcodes against [0, w-1] x [0, h-1].
int32_t OutCode(float x, float y, float xmax, float ymax) {
  int32_t code = 0;
  if (y > ymax) code |= 1;
  if (y < 0.0f) code |= 2;
  if (x < 0.0f) code |= 4;
  if (x > xmax) code |= 8;
  return code;
}

// Moves each outside end point onto the boundary it violates, one boundary per pass. Each division
// is safe: the point being moved lies past that boundary and the other point does not, so its
// coordinate differs there.
bool Clip(float& x0, float& y0, float& x1, float& y1, float xmax, float ymax) {
  int32_t c0 = OutCode(x0, y0, xmax, ymax), c1 = OutCode(x1, y1, xmax, ymax);
  // A normal clip needs at most four moves (two per end point); the bound of 8 stops float
  // rounding from cycling forever.
  for (int32_t guard = 0; guard < 8; ++guard) {
    if ((c0 | c1) == 0) return true;
    if (c0 & c1) return false;
    const int32_t out = c0 ? c0 : c1;
    float x = 0.0f, y = 0.0f;
    if (out & 1) {
      x = x0 + (x1 - x0) * (ymax - y0) / (y1 - y0);
      y = ymax;
    } else if (out & 2) {
      x = x0 + (x1 - x0) * (0.0f - y0) / (y1 - y0);
      y = 0.0f;
    } else if (out & 8) {
      y = y0 + (y1 - y0) * (xmax - x0) / (x1 - x0);
      x = xmax;
    } else {
      y = y0 + (y1 - y0) * (0.0f - x0) / (x1 - x0);
      x = 0.0f;
    }
    if (out == c0) {
      x0 = x;
      y0 = y;
      c0 = OutCode(x0, y0, xmax, ymax);
    } else {
      x1 = x;
      y1 = y;
      c1 = OutCode(x1, y1, xmax, ymax);
    }
  }
  return (c0 | c1) == 0;  // rounding kept a point a hair outside: give up rather than loop
}

// Moves b towards c by the truncated fraction weight of their difference; for weight in [0, 1] the
// result stays between b and c.
void Blend(uint8_t& b, uint8_t c, float weight) {
  b = static_cast<uint8_t>(b + static_cast<int32_t>((static_cast<float>(c) - static_cast<float>(b)) * weight));
}

}  // namespace

HRESULT PrepareCanvas(CRGBByteImg& canvas, const CImg& source, float dim, float magnification, bool invert) {
  if (source.IsEmpty()) return E_IMG_BAD_INPUT;
  // Passed unchanged to ScaleOffset; invert only changes the second value.
  const float ab[2] = {dim, invert ? (1.0f - dim) * 255.0f : dim};
  // Magnifies with bilinear sampling, mapping canvas pixel (x, y) back to source (x/m, y/m) and
  // replicating the border. The canvas size is trunc(size * m).
  if (magnification > 1.0f) {
    CRGBByteImg big;
    const int32_t w = static_cast<int32_t>(static_cast<float>(source.Width()) * magnification);
    const int32_t h = static_cast<int32_t>(static_cast<float>(source.Height()) * magnification);
    const float inv = 1.0f / magnification;
    KX_RETURN_IF_FAILED(ResizeScaleTranslate(big, {0, 0, w, h}, source, inv, 0.0f, inv, 0.0f, InterpBilinear,
                                             BorderExtend(ExtendReplicate)));
    return ScaleOffset(big, canvas, ab);
  }
  return ScaleOffset(source, canvas, ab);
}

Colour IndexColour(uint32_t i) {
  uint8_t bytes[3] = {255, 255, 255};
  // Channel j takes bits j, j+3, j+6, … of i, and bit k of that run subtracts 128 >> k from 255.
  // Low bits change the colour most, so consecutive indices contrast. Example: 0 -> (255,255,255),
  // 1 -> (127,255,255), 2 -> (255,127,255). The subtractions total at most 255, so no byte wraps.
  for (uint32_t j = 0; j < 3; ++j) {
    for (uint32_t k = 0; j + 3 * k < 32; ++k) {
      if ((i >> (j + 3 * k)) & 1u) bytes[j] = static_cast<uint8_t>(bytes[j] - (128u >> k));
    }
  }
  // Keeps the second channel at 15 or more, so it never reaches zero.
  bytes[1] = std::max<uint8_t>(bytes[1], 15);
  return Colour{bytes[0], bytes[1], bytes[2]};
}

Colour DirectionColour(float vx, float vy) {
  const Wheel& wheel = ColourWheel();
  // The index runs from 0 at angle -pi to 3456 at +pi. Example: (0, -1) gives atan2(1, -0) = pi/2
  // and index (0.5 + 1) * 0.5 * 3456 = 2592.
  const double angle = std::atan2(-static_cast<double>(vy), -static_cast<double>(vx));
  const int32_t index =
      std::clamp(static_cast<int32_t>(((angle / std::numbers::pi) + 1.0) * 0.5 * 3456.0), 0, kWheelSize - 1);
  const float r = std::sqrt(vx * vx + vy * vy);
  uint8_t rgb[3];
  for (int32_t ch = 0; ch < 3; ++ch) {
    const float c = wheel.rgb[index][ch];
    // For length r up to 1, the colour fades from white at r = 0 to the full wheel colour at r =
    // 1. Longer vectors get 0.75 of the wheel colour.
    const float v = r < 1.00001f ? (r * c + 1.00001f - r) * 255.0f : 0.75f * c * 255.0f;
    rgb[ch] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
  // The wheel's channels are put into Colour in reverse order.
  return Colour{rgb[2], rgb[1], rgb[0]};
}

void DrawLine(CRGBByteImg& canvas, float x0, float y0, float x1, float y1, Colour colour, bool antiAlias) {
  DrawLine(canvas, x0, y0, x1, y1, colour, antiAlias, RowWindow{0, canvas.Height()});
}

void DrawLine(CRGBByteImg& canvas, float x0, float y0, float x1, float y1, Colour colour, bool antiAlias,
              RowWindow rows) {
  const int32_t width = canvas.Width(), height = canvas.Height();
  if (width <= 0 || height <= 0) return;
  // Non-finite coordinates would poison the clip arithmetic, so the line is dropped.
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  if (!Clip(x0, y0, x1, y1, static_cast<float>(width - 1), static_cast<float>(height - 1))) return;

  const float dx = x1 - x0, dy = y1 - y0;
  // After clipping, both ends coincide, so the line is drawn as one rounded pixel.
  if (std::fabs(dx) >= std::fabs(dy) && dx == 0.0f) {
    const int32_t y = static_cast<int32_t>(std::floor(y0 + 0.5f));
    if (y >= rows.begin && y < rows.end) SetPixel(canvas, static_cast<int32_t>(std::floor(x0 + 0.5f)), y, colour);
    return;
  }
  // Steps along the axis of larger extent, so |slope| <= 1 and each major step yields at most a
  // couple of minor pixels.
  const bool yMajor = std::fabs(dx) < std::fabs(dy);
  float s0 = yMajor ? y0 : x0, s1 = yMajor ? y1 : x1;  // major coordinates
  float m0 = yMajor ? x0 : y0, m1 = yMajor ? x1 : y1;  // minor coordinates
  if (s1 < s0) {
    std::swap(s0, s1);
    std::swap(m0, m1);
  }
  const float slope = (m1 - m0) / (s1 - s0);
  // h is the line length per major step. Dividing a minor offset by h gives the perpendicular
  // distance to the line.
  const float h = std::hypot(1.0f, slope);
  const float len = std::hypot(dx, dy);
  const int32_t lastMajor = (yMajor ? height : width) - 1;
  const int32_t lastMinor = (yMajor ? width : height) - 1;
  // Drops pixels outside the canvas width or the window's rows. This is what keeps a parallel
  // window from writing its neighbours' rows.
  auto pixel = [&](int32_t major, int32_t minor) -> Colour* {
    const int32_t x = yMajor ? minor : major, y = yMajor ? major : minor;
    if (x < 0 || y < rows.begin || x >= width || y >= rows.end) return nullptr;
    return canvas.Pix(x, y);
  };

  if (!antiAlias) {
    const int32_t t0 = static_cast<int32_t>(std::floor(s0 + 0.5f)), t1 = static_cast<int32_t>(std::floor(s1 + 0.5f));
    for (int32_t t = t0; t <= t1; ++t) {
      const float c = m0 + (static_cast<float>(t) - s0) * slope;
      if (Colour* p = pixel(t, static_cast<int32_t>(std::floor(c + 0.5f)))) *p = colour;
    }
    return;
  }
  // Pixels up to spread before the first or past the last major position can still lie within one
  // pixel of the line perpendicularly, so the range is widened by that much.
  const float spread = std::fabs(slope) / h;
  const int32_t t0 = static_cast<int32_t>(std::max(0.0f, std::floor(s0) - spread));
  const int32_t t1 = static_cast<int32_t>(std::min(static_cast<float>(lastMajor), std::ceil(s1) + spread));
  for (int32_t t = t0; t <= t1; ++t) {
    const float c = m0 + (static_cast<float>(t) - s0) * slope;
    // a is the distance along the line from its start. over is how far t lies past either end, so
    // the weight fades to zero one pixel beyond each end.
    const float a = (static_cast<float>(t) - s0) * h;
    const float over = a < 0.0f ? -a : (a > len ? a - len : 0.0f);
    if (over >= 1.0f) continue;
    const int32_t j0 = static_cast<int32_t>(std::max(0.0f, std::ceil(c - h)));
    const int32_t j1 = static_cast<int32_t>(std::min(static_cast<float>(lastMinor), std::floor(c + h)));
    for (int32_t j = j0; j <= j1; ++j) {
      // Weight falls linearly with perpendicular distance. Example: a horizontal line at c = 10.5
      // (h = 1) gives rows 10 and 11 weight 0.5 each; c = 10 gives row 10 weight 1 and rows 9 and
      // 11 nothing.
      const float p = std::fabs(static_cast<float>(j) - c) / h;
      if (p >= 1.0f) continue;
      if (Colour* px = pixel(t, j)) {
        const float weight = (1.0f - over) * (1.0f - p);
        Blend(px->b, colour.b, weight);
        Blend(px->g, colour.g, weight);
        Blend(px->r, colour.r, weight);
      }
    }
  }
}

bool LineReach(float y0, float y1, float& first, float& last) {
  // An anti-aliased line reaches a row and a half past its ends across it, two along it.
  first = std::min(y0, y1) - 3.0f;
  last = std::max(y0, y1) + 3.0f;
  return first <= last;  // false for NaN: such a line draws nothing
}

HRESULT DrawInRowWindows(const CRGBByteImg& canvas, size_t count,
                         const std::function<bool(size_t, float&, float&)>& reach,
                         const std::function<void(size_t, RowWindow)>& draw) {
  const int32_t height = canvas.Height();
  // Windows of rows a few times as many as the workers, for balance; a mark crossing several is
  // drawn (clipped) in each.
  constexpr int32_t kWindowRows = 128;
  // Example: height 300 gives 3 windows of rows [0,128), [128,256), [256,300).
  const int64_t windows = (static_cast<int64_t>(height) + kWindowRows - 1) / kWindowRows;
  // Serial path: every mark is drawn once over the whole canvas, in index order.
  if (ParallelThreads() <= 1 || windows < 2 || count == 0) {
    const RowWindow all{0, height};
    for (size_t i = 0; i < count; ++i) draw(i, all);
    return S_OK;
  }
  // The marks of each window, in mark order (a counting sort on the windows each reaches).
  std::vector<int32_t> firstWindow, lastWindow;
  std::vector<size_t> start;
  std::vector<uint32_t> marks;
  try {
    firstWindow.assign(count, 0);
    // firstWindow 0 with lastWindow -1 means the mark lies in no window, so marks whose reach
    // fails or misses the canvas are never drawn.
    lastWindow.assign(count, -1);
    start.assign(static_cast<size_t>(windows) + 1, 0);
    for (size_t i = 0; i < count; ++i) {
      float first = 0.0f, last = 0.0f;
      if (!reach(i, first, last) || last < 0.0f || first >= static_cast<float>(height)) continue;
      // Example: reach [120, 140] gives windows 0 to 1, so the mark is drawn twice, each time
      // clipped to one window's rows.
      const int32_t w0 = static_cast<int32_t>(std::max(first, 0.0f)) / kWindowRows;
      const int32_t w1 = static_cast<int32_t>(std::min(last, static_cast<float>(height - 1))) / kWindowRows;
      firstWindow[i] = w0;
      lastWindow[i] = w1;
      for (int32_t w = w0; w <= w1; ++w) ++start[static_cast<size_t>(w) + 1];
    }
    // Prefix sums turn per-window counts into offsets: window w's marks occupy [start[w],
    // start[w+1]).
    for (size_t w = 0; w < static_cast<size_t>(windows); ++w) start[w + 1] += start[w];
    marks.resize(start.back());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::vector<size_t> next(start.begin(), start.end() - 1);
  // Fills marks in increasing i, so within a window marks are drawn in the same order as on the
  // serial path, and later marks still cover earlier ones.
  for (size_t i = 0; i < count; ++i) {
    for (int32_t w = firstWindow[i]; w <= lastWindow[i]; ++w)
      marks[next[static_cast<size_t>(w)]++] = static_cast<uint32_t>(i);
  }
  // Windows share no rows, so workers write disjoint pixels while reading the same inputs.
  ParallelFor(windows, 1, [&](int64_t b, int64_t e) {
    for (int64_t w = b; w < e; ++w) {
      const RowWindow rows{static_cast<int32_t>(w) * kWindowRows,
                           std::min(height, static_cast<int32_t>(w + 1) * kWindowRows)};
      for (size_t k = start[static_cast<size_t>(w)]; k < start[static_cast<size_t>(w) + 1]; ++k) draw(marks[k], rows);
    }
  });
  return S_OK;
}

HRESULT DrawEdgelOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<Edgel>& edgels,
                         bool truncate, const OverlayStyle& style) {
  const bool invert = style.invertBackground != 0;
  KX_RETURN_IF_FAILED(PrepareCanvas(canvas, source, dim, style.magnification, invert));
  const Colour yellow{0, 255, 255};
  const float m = style.magnification;
  return DrawInRowWindows(
      canvas, edgels.size(),
      [&](size_t i, float& first, float& last) { return EdgelReach(edgels[i], m, truncate, first, last); },
      [&](size_t i, RowWindow rows) {
        const Edgel& e = edgels[i];
        // pseudoColor 2 colours each edgel by its direction; any other value draws yellow.
        const Colour c = FeatureColour(style.pseudoColor == 2 ? DirectionColour(e.n_x, e.n_y) : yellow, invert);
        DrawEdgelMark(canvas, e, m, truncate, c, style.antiAlias != 0, rows);
      });
}

HRESULT DrawCurveOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<Curve>& curves,
                         const std::vector<Edgel>& edgels, bool truncate, const OverlayStyle& style) {
  const bool invert = style.invertBackground != 0;
  KX_RETURN_IF_FAILED(PrepareCanvas(canvas, source, dim, style.magnification, invert));
  const float m = style.magnification;
  const bool aa = style.antiAlias != 0;
  for (const Curve& curve : curves) {
    for (const int32_t index : curve) {
      // Every index is checked before anything is drawn, so the drawing lambdas can index edgels
      // unchecked. The canvas is already prepared when E_INVALIDARG is returned.
      if (index < 0 || static_cast<size_t>(index) >= edgels.size()) return E_INVALIDARG;
    }
  }
  // Polyline mode joins consecutive edgels with lines when magnified, unless marks are coloured
  // per edgel (pseudoColor 2 or 3).
  const bool polyline = m > 1.0f && style.pseudoColor < 2;
  // A curve reaches the rows of its edgels' marks (of the lines between its edgels, magnified).
  const auto reach = [&](size_t ci, float& first, float& last) {
    first = INFINITY;
    last = -INFINITY;
    for (const int32_t index : curves[ci]) {
      const Edgel& e = edgels[static_cast<size_t>(index)];
      float f, l;
      // In polyline mode, each vertex's ±3 rows are united; this covers every segment between
      // consecutive vertices.
      if (!(polyline ? LineReach(m * e.y, m * e.y, f, l) : EdgelReach(e, m, truncate, f, l))) continue;
      first = std::min(first, f);
      last = std::max(last, l);
    }
    // An empty curve leaves first = +inf > last, so it is skipped.
    return first <= last;
  };
  return DrawInRowWindows(canvas, curves.size(), reach, [&](size_t ci, RowWindow rows) {
    // With pseudoColor 0 every curve gets IndexColour(0), which is white; otherwise each curve
    // gets a colour from its position in the list.
    const Colour curveColour = IndexColour(style.pseudoColor != 0 ? static_cast<uint32_t>(ci) : 0u);
    const Edgel* prev = nullptr;
    for (const int32_t index : curves[ci]) {
      const Edgel& e = edgels[static_cast<size_t>(index)];
      Colour c = curveColour;
      if (style.pseudoColor == 2) {
        c = DirectionColour(e.n_x, e.n_y);
      } else if (style.pseudoColor == 3) {
        // Curvature k becomes the vector (clamp(2k), 0). Positive k lands on wheel entry 0 and
        // negative k on entry 1728, with strength growing with |k| up to 0.5. Example: k = 0.25
        // gives entry 0 at half strength.
        c = DirectionColour(std::clamp(2.0f * e.curvature, -1.0f, 1.0f), 0.0f);
      }
      c = FeatureColour(c, invert);
      if (polyline) {
        // The first edgel of a curve only sets prev; each later one draws the segment back to its
        // predecessor.
        if (prev != nullptr) DrawLine(canvas, m * e.x, m * e.y, m * prev->x, m * prev->y, c, aa, rows);
      } else {
        DrawEdgelMark(canvas, e, m, truncate, c, aa, rows);
      }
      prev = &e;
    }
  });
}

HRESULT DrawLineOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<LineSegment>& segments,
                        const OverlayStyle& style) {
  const bool invert = style.invertBackground != 0;
  KX_RETURN_IF_FAILED(PrepareCanvas(canvas, source, dim, style.magnification, invert));
  const float m = style.magnification;
  KX_RETURN_IF_FAILED(DrawInRowWindows(
      canvas, segments.size(),
      [&](size_t i, float& first, float& last) {
        return LineReach(m * static_cast<float>(segments[i].y1), m * static_cast<float>(segments[i].y2), first, last);
      },
      [&](size_t i, RowWindow rows) {
        const LineSegment& s = segments[i];
        const Colour c = FeatureColour(IndexColour(style.pseudoColor != 0 ? static_cast<uint32_t>(i) : 0u), invert);
        DrawLine(canvas, m * static_cast<float>(s.x1), m * static_cast<float>(s.y1), m * static_cast<float>(s.x2),
                 m * static_cast<float>(s.y2), c, style.antiAlias != 0, rows);
      }));
  // S_FALSE tells the caller the canvas was prepared but there was nothing to draw.
  return segments.empty() ? S_FALSE : S_OK;
}

}  // namespace kx
