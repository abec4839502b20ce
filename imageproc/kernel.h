// One-dimensional kernels and polyphase kernel sets.
//
// A CKernel1D with n taps and center c computes, for output position x along its axis,
//
//     out(x) = sum_{i=0}^{n-1} coefficient[i] * in(x - c + i)          (a correlation)
//
// summed in 32-bit float in tap order. A CKernelSet1D resamples: it holds N kernels (one per
// output phase), a cycle and one offset per kernel. Output X uses kernel k = X mod N (floor
// modulo, q = floor(X / N)) and reads inputs start = offsets[k] + q * cycle onwards:
//
//     out(X) = sum_i kernels[k][i] * in(start + i)
//
// so N outputs advance `cycle` inputs. The kernels' own centers are unused inside a set. A set
// is *simple* when it has one kernel, cycle 1 and offset -center: it then acts as that kernel.
// Examples: the 5-tap binomial reduction is one kernel [1/16, 1/4, 3/8, 1/4, 1/16], cycle 2,
// offset -2; doubling is two kernels with cycle 1.
//
// BuildResampleKernelSet makes the set that resamples by D/S with output j placed on input
// position j * S / D + phase, sampling a shape function (tent, Keys cubic, cubic B-spline,
// Lanczos, windowed sinc, pixel-integrated Gaussian); shapes widen by s = max(S / D, 1) when
// the signal shrinks so that they also low-pass filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/result.h"

namespace kx {

class CKernel1D {
 public:
  CKernel1D() = default;
  CKernel1D(const CKernel1D& other);
  CKernel1D& operator=(const CKernel1D& other);
  CKernel1D(CKernel1D&& other) noexcept;
  CKernel1D& operator=(CKernel1D&& other) noexcept;
  ~CKernel1D();

  // Taps >= 1, 0 <= center < taps (else E_INVALIDARG). The coefficients become the unit impulse
  // at the center, then `coefficients` (taps values) when given. Out of memory: E_OUTOFMEMORY
  // and an empty kernel.
  HRESULT Create(int32_t taps, int32_t center, const float* coefficients = nullptr);
  void Release();

  int32_t Taps() const { return taps_; }
  int32_t Center() const { return center_; }
  bool HasCoefficients() const { return taps_ > 0 && data_ != nullptr; }
  const float* Coefficients() const { return data_; }
  float* Coefficients() { return data_; }
  float operator[](int32_t i) const { return data_[i]; }

  // Same taps, center and coefficient bits.
  friend bool operator==(const CKernel1D& a, const CKernel1D& b);

 private:
  float* data_ = nullptr;  // 16-byte aligned
  size_t bytes_ = 0;       // allocated size
  int32_t taps_ = 0;
  int32_t center_ = 0;
};

class CKernelSet1D {
 public:
  int32_t Count() const { return static_cast<int32_t>(kernels_.size()); }
  uint32_t Cycle() const { return cycle_; }
  void SetCycle(uint32_t cycle) { cycle_ = cycle; }
  const CKernel1D& Kernel(int32_t k) const { return kernels_[static_cast<size_t>(k)]; }
  int32_t Offset(int32_t k) const { return offsets_[static_cast<size_t>(k)]; }

  // New kernels are empty (taps 0) with offset 0.
  HRESULT Resize(int32_t count);
  // E_INVALIDARG for k out of range or a kernel without coefficients.
  HRESULT SetKernel(int32_t k, const CKernel1D& kernel, int32_t offset);
  HRESULT CopyFrom(const CKernelSet1D& other);
  // The set that acts as `kernel`: one kernel, cycle 1, offset -center.
  HRESULT MakeSimple(const CKernel1D& kernel);

  bool IsSimple() const;
  // Every kernel has coefficients and the cycle is at least 1.
  bool IsValid() const;
  // Inputs [*first, *end) that outputs [x0, x0 + n) read (n >= 1, valid set).
  void InputSpan(int32_t x0, int32_t n, int32_t* first, int32_t* end) const;
  // Kernel index and first input of output x.
  void Locate(int32_t x, int32_t* kernel, int32_t* start) const;

  // Same cycle, kernel count, kernels and offsets.
  friend bool operator==(const CKernelSet1D& a, const CKernelSet1D& b);

 private:
  std::vector<CKernel1D> kernels_;
  std::vector<int32_t> offsets_;
  uint32_t cycle_ = 1;
};

// Built-in coefficient tables.
extern const float kKernelHalving3[3];   // [0.25, 0.5, 0.25]
extern const float kKernelBinomial5[5];  // [1/16, 1/4, 3/8, 1/4, 1/16]

// f(x) with x in input samples; `params` is the shape's parameter block.
using KernelShapeFn = float (*)(float x, const void* params);

// The set resampling S input units to D output units (both >= 1, else E_INVALIDARG), output j
// on input position j * S / D + phase, weights f(i + start - p) over half-width max(H, 1),
// optionally normalised to sum 1, near-zero end weights dropped.
HRESULT BuildResampleKernelSet(CKernelSet1D& set, int32_t S, int32_t D, int32_t H, bool normalise, float phase,
                               KernelShapeFn f, const void* params);

enum class KernelShape : int32_t {
  Tent,
  KeysCubic,
  CubicBSpline,
  Lanczos,  // param: lobes (at least 2)
  WindowedSinc,
  Gaussian,  // param: sigma; the half-width is the caller's
};

// Shape parameters as the shape functions read them: s = max(S / D, 1) and the shape's own one.
struct KernelShapeParams {
  float s = 1.0f;
  float param = 0.0f;
};

KernelShapeFn ShapeFunction(KernelShape shape);
// The half-width the shape's builder uses for the widening s.
int32_t ShapeHalfWidth(KernelShape shape, float s, float param);

// BuildResampleKernelSet for a shape, normalised, with the shape's half-width (Gaussian:
// `gaussianHalfWidth`).
HRESULT BuildShapedKernelSet(CKernelSet1D& set, int32_t S, int32_t D, float phase, KernelShape shape,
                             float param = 0.0f, int32_t gaussianHalfWidth = 1);

}  // namespace kx
