// Overlay drawing: the input photograph dimmed (or bleached), as 8-bit colour and optionally
// enlarged, with features painted on it.
//
// PrepareCanvas resamples the source by `magnification` (bilinear, replicated borders) when it
// is above 1, then writes byte * dim + offset into the canvas, offset = (1 - dim) * 255 with
// `invert` (a bleached background: dim 0.25 maps black to 191) and dim otherwise.
//
// Feature colours: IndexColour(i) spreads the bits of i over the three channels (0 is white,
// 1 light yellow, 2 light magenta, 4 light cyan); DirectionColour(vx, vy) looks the direction
// up on a 3520-entry colour wheel (red, yellow, green, cyan, blue, magenta) and fades it to
// white for vectors shorter than 1. With `invert` every feature colour is complemented.
//
// An edgel is painted on its pixel: (trunc(x + 0.5), trunc(y + 0.5)) for steerable edgels,
// (trunc(x), trunc(y)) with the truncate flag (DoG edgels, whose positions lie on cell sides).
// When magnified, edgels become short lines and curves polylines. DrawLine clips to the canvas
// (Cohen-Sutherland) and draws either plain pixels or an anti-aliased line whose pixels are
// blended by (1 - perpendicular distance) * (1 - overshoot past the end points).
//
// pseudoColor: 0 white curves and lines; 1 one colour per curve or line; 2 colour by edgel
// direction; 3 colour curves by curvature. Canvas colours are (R, G, B) stored blue first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/image.h"
#include "features/edges/curve.h"
#include "features/edges/edgel.h"
#include "features/edges/linesegments.h"

namespace kx {

using Colour = RGBType<uint8_t>;  // stored blue, green, red

// Display settings of an overlay, from the run configuration.
struct OverlayStyle {
  int32_t pseudoColor = 1;
  float magnification = 1.0f;
  int32_t invertBackground = 0;
  int32_t antiAlias = 1;
};

HRESULT PrepareCanvas(CRGBByteImg& canvas, const CImg& source, float dim, float magnification, bool invert);
void DrawLine(CRGBByteImg& canvas, float x0, float y0, float x1, float y1, Colour colour, bool antiAlias);

// Rows [begin, end) of a canvas: the part a worker draws. Every mark is drawn into each window
// it meets, as a whole canvas would get it, its pixels outside the window left alone; so the
// windows of a canvas can be drawn at once, and any split gives the same pixels as one window.
struct RowWindow {
  int32_t begin = 0, end = 0;
};
void DrawLine(CRGBByteImg& canvas, float x0, float y0, float x1, float y1, Colour colour, bool antiAlias,
              RowWindow rows);
// The rows [first, last] that DrawLine may touch for a line from row y0 to row y1 (false for a
// line with a NaN end, which draws nothing).
bool LineReach(float y0, float y1, float& first, float& last);
// Calls draw(i, rows) for the marks i = 0 .. count-1 in order, in windows of rows of the canvas
// on the workers (one window, the whole canvas, on one thread). reach(i, first, last) gives the
// rows mark i may touch, [first, last], or false when it touches none (it is called once a
// mark); each window draws only the marks that reach it. E_OUTOFMEMORY (nothing drawn).
HRESULT DrawInRowWindows(const CRGBByteImg& canvas, size_t count,
                         const std::function<bool(size_t, float&, float&)>& reach,
                         const std::function<void(size_t, RowWindow)>& draw);
Colour IndexColour(uint32_t i);
Colour DirectionColour(float vx, float vy);

HRESULT DrawEdgelOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<Edgel>& edgels,
                         bool truncate, const OverlayStyle& style);
HRESULT DrawCurveOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<Curve>& curves,
                         const std::vector<Edgel>& edgels, bool truncate, const OverlayStyle& style);
// S_FALSE when there are no segments (the canvas is still prepared).
HRESULT DrawLineOverlay(CRGBByteImg& canvas, const CImg& source, float dim, const std::vector<LineSegment>& segments,
                        const OverlayStyle& style);

// The colour a feature gets on a canvas: complemented when the background is inverted.
inline Colour FeatureColour(Colour c, bool invert) {
  return invert
             ? Colour{static_cast<uint8_t>(255 - c.b), static_cast<uint8_t>(255 - c.g), static_cast<uint8_t>(255 - c.r)}
             : c;
}

// Sets a pixel when it lies inside the canvas.
inline void SetPixel(CRGBByteImg& canvas, int32_t x, int32_t y, Colour c) {
  if (x >= 0 && y >= 0 && x < canvas.Width() && y < canvas.Height()) *canvas.Pix(x, y) = c;
}

}  // namespace kx
