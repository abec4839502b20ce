/*
 * Builds one-dimensional float kernels and periodic sets of them for resampling. A CKernel1D owns
 * a 16-byte aligned, zero-padded coefficient buffer. A CKernelSet1D holds N kernels with start
 * offsets plus a cycle: output x uses kernel x mod N and starts reading input at that kernel's
 * offset plus floor(x / N) times the cycle. BuildResampleKernelSet fills such a set by sampling a
 * shape function around each kernel's phase. BuildShapedKernelSet picks the shape, its scale and
 * its half-width first.
 */
#include "imageproc/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <numeric>

namespace kx {

// Both kernels sum to 1, so a flat region keeps its value.
const float kKernelHalving3[3] = {0.25f, 0.5f, 0.25f};
const float kKernelBinomial5[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};

// ---------------------------------------------------------------- CKernel1D

namespace {

// Coefficient storage: taps * 4 bytes rounded up to 16, plus 16 so vector loads of the last
// taps stay inside the allocation.
size_t KernelBytes(int32_t taps) { return ((static_cast<size_t>(taps) * 4 + 15) & ~size_t{15}) + 16; }

}  // namespace

// Runs operator= on an empty kernel; if allocation fails, the copy is left empty.
CKernel1D::CKernel1D(const CKernel1D& other) { *this = other; }

CKernel1D& CKernel1D::operator=(const CKernel1D& other) {
  if (this == &other) return *this;
  if (!other.HasCoefficients()) {
    Release();
  } else if (Failed(Create(other.taps_, other.center_, other.data_))) {
    Release();
  }
  return *this;
}

CKernel1D::CKernel1D(CKernel1D&& other) noexcept { *this = std::move(other); }

// Takes ownership of other's buffer and leaves other empty, so only one object ever frees it.
CKernel1D& CKernel1D::operator=(CKernel1D&& other) noexcept {
  if (this == &other) return *this;
  Release();
  data_ = other.data_;
  bytes_ = other.bytes_;
  taps_ = other.taps_;
  center_ = other.center_;
  other.data_ = nullptr;
  other.bytes_ = 0;
  other.taps_ = other.center_ = 0;
  return *this;
}

CKernel1D::~CKernel1D() { Release(); }

void CKernel1D::Release() {
  std::free(data_);
  data_ = nullptr;
  bytes_ = 0;
  taps_ = center_ = 0;
}

// The buffer is reused when the rounded byte size matches. On allocation failure the kernel is
// released, so its old coefficients are lost.
HRESULT CKernel1D::Create(int32_t taps, int32_t center, const float* coefficients) {
  KX_CHECK_ARG(taps >= 1 && center >= 0 && center < taps);
  const size_t bytes = KernelBytes(taps);
  if (bytes != bytes_) {
    float* data = static_cast<float*>(std::aligned_alloc(16, bytes));
    if (data == nullptr) {
      Release();
      return E_OUTOFMEMORY;
    }
    std::free(data_);
    data_ = data;
    bytes_ = bytes;
  }
  // Zeroing the whole buffer makes the padding past the last tap read as 0 in vector loads.
  std::memset(data_, 0, bytes_);
  if (coefficients != nullptr && coefficients != data_) {
    std::memcpy(data_, coefficients, static_cast<size_t>(taps) * sizeof(float));
  } else if (coefficients == nullptr) {
    // Null coefficients make an identity kernel: 1 at center, 0 elsewhere.
    data_[center] = 1.0f;
  }
  taps_ = taps;
  center_ = center;
  return S_OK;
}

// Only the taps are compared; the padding is ignored. Two empty kernels compare equal.
bool operator==(const CKernel1D& a, const CKernel1D& b) {
  if (a.taps_ != b.taps_ || a.center_ != b.center_) return false;
  return a.taps_ == 0 || std::memcmp(a.data_, b.data_, static_cast<size_t>(a.taps_) * sizeof(float)) == 0;
}

// ---------------------------------------------------------------- CKernelSet1D

HRESULT CKernelSet1D::Resize(int32_t count) {
  // Growing adds empty kernels with offset 0; shrinking drops kernels from the end.
  KX_CHECK_ARG(count >= 0);
  try {
    kernels_.resize(static_cast<size_t>(count));
    offsets_.resize(static_cast<size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The kernel is copied into slot k, unless it already is that slot.
HRESULT CKernelSet1D::SetKernel(int32_t k, const CKernel1D& kernel, int32_t offset) {
  KX_CHECK_ARG(k >= 0 && k < Count() && kernel.HasCoefficients());
  CKernel1D& dst = kernels_[static_cast<size_t>(k)];
  if (&dst != &kernel) KX_RETURN_IF_FAILED(dst.Create(kernel.Taps(), kernel.Center(), kernel.Coefficients()));
  offsets_[static_cast<size_t>(k)] = offset;
  return S_OK;
}

// A failure partway leaves the first kernels copied and cycle_ unchanged.
HRESULT CKernelSet1D::CopyFrom(const CKernelSet1D& other) {
  if (this == &other) return S_OK;
  KX_RETURN_IF_FAILED(Resize(other.Count()));
  for (int32_t k = 0; k < other.Count(); ++k) {
    CKernel1D& dst = kernels_[static_cast<size_t>(k)];
    const CKernel1D& src = other.kernels_[static_cast<size_t>(k)];
    if (src.HasCoefficients()) {
      KX_RETURN_IF_FAILED(dst.Create(src.Taps(), src.Center(), src.Coefficients()));
    } else {
      dst.Release();
    }
    offsets_[static_cast<size_t>(k)] = other.offsets_[static_cast<size_t>(k)];
  }
  cycle_ = other.cycle_;
  return S_OK;
}

// With offset -center, output x reads input from x - center, so the kernel is centred on x.
HRESULT CKernelSet1D::MakeSimple(const CKernel1D& kernel) {
  KX_CHECK_ARG(kernel.HasCoefficients());
  KX_RETURN_IF_FAILED(Resize(1));
  cycle_ = 1;
  return SetKernel(0, kernel, -kernel.Center());
}

bool CKernelSet1D::IsSimple() const {
  return Count() == 1 && cycle_ == 1 && kernels_[0].HasCoefficients() && offsets_[0] == -kernels_[0].Center();
}

bool CKernelSet1D::IsValid() const {
  if (Count() < 1 || cycle_ < 1) return false;
  for (const CKernel1D& k : kernels_) {
    if (!k.HasCoefficients()) return false;
  }
  return true;
}

// This is floor division of x by the count. With count 2 and x = -1, C++ gives q = 0 and k = -1,
// which are corrected to k = 1 and q = -1, so start = offsets_[1] - cycle_.
void CKernelSet1D::Locate(int32_t x, int32_t* kernel, int32_t* start) const {
  const int64_t n = Count();
  int64_t q = x / n;
  int64_t k = x % n;
  if (k < 0) {
    k += n;
    --q;
  }
  *kernel = static_cast<int32_t>(k);
  *start = static_cast<int32_t>(offsets_[static_cast<size_t>(k)] + q * static_cast<int64_t>(cycle_));
}

// The result is the half-open input range [first, end). With n = 0 it stays INT32_MAX, INT32_MIN.
void CKernelSet1D::InputSpan(int32_t x0, int32_t n, int32_t* first, int32_t* end) const {
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  // Every kernel appears within the first N outputs; later outputs only move further right, so
  // the span is the first period's minimum and the last period's maximum.
  const int32_t count = Count();
  for (int32_t i = 0; i < std::min(n, count); ++i) {
    int32_t k, s;
    Locate(x0 + i, &k, &s);
    lo = std::min(lo, s);
  }
  // Only the last period of outputs can hold the furthest-right end.
  for (int32_t i = std::max(0, n - count); i < n; ++i) {
    int32_t k, s;
    Locate(x0 + i, &k, &s);
    hi = std::max(hi, s + Kernel(k).Taps());
  }
  *first = lo;
  *end = hi;
}

bool operator==(const CKernelSet1D& a, const CKernelSet1D& b) {
  return a.cycle_ == b.cycle_ && a.kernels_ == b.kernels_ && a.offsets_ == b.offsets_;
}

// ---------------------------------------------------------------- resample sets

HRESULT BuildResampleKernelSet(CKernelSet1D& set, int32_t S, int32_t D, int32_t H, bool normalise, float phase,
                               KernelShapeFn f, const void* params) {
  // S input samples map to D outputs. Reducing by the gcd gives the period: S = 3, D = 2 gives 2
  // kernels, and the input advances 3 samples per 2 outputs.
  KX_CHECK_ARG(S >= 1 && D >= 1 && f != nullptr);
  const int32_t g = std::gcd(S, D);
  const int32_t cycle = S / g;
  const int32_t count = D / g;
  H = std::max(H, 1);
  KX_RETURN_IF_FAILED(set.Resize(count));
  set.SetCycle(static_cast<uint32_t>(cycle));
  std::vector<float> w;
  CKernel1D kernel;
  for (int32_t k = 0; k < count; ++k) {
    // p is kernel k's position in input units. With cycle 3 and count 2, kernel 1 sits at 1.5 plus
    // phase.
    const float p = static_cast<float>(static_cast<int64_t>(k) * cycle) / static_cast<float>(count) + phase;
    int32_t start = static_cast<int32_t>(std::floor(p)) - H;
    // A fractional position needs one extra tap. For H = 2, p = 1.5 gives start -1 and 6 taps
    // covering -1..4, while p = 0 gives 5 taps covering -2..2.
    const int32_t taps = 2 * H + 1 + (p != 0.0f ? 1 : 0);
    try {
      w.assign(static_cast<size_t>(taps), 0.0f);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < taps; ++i) {
      w[i] = f(static_cast<float>(i + start) - p, params);
      sum += w[i];
    }
    // The sum is checked to be positive before dividing by it, so a zero or negative sum leaves
    // the weights as sampled.
    if (normalise && sum > 0.0f) {
      for (float& v : w) v /= sum;
    }
    float largest = 0.0f;
    for (float v : w) largest = std::max(largest, std::fabs(v));
    // Leading and trailing weights at or below 1e-8 of the largest magnitude are trimmed, but at
    // least one tap is always kept.
    const float tiny = 1e-8f * largest;
    int32_t lo = 0, hi = taps;
    while (hi - lo > 1 && std::fabs(w[lo]) <= tiny) ++lo;
    while (hi - lo > 1 && std::fabs(w[hi - 1]) <= tiny) --hi;
    // Trimming lo taps from the left moves the first input sample right by lo. Center 0 makes the
    // offset the first tap's input index.
    start += lo;
    KX_RETURN_IF_FAILED(kernel.Create(hi - lo, 0, w.data() + lo));
    KX_RETURN_IF_FAILED(set.SetKernel(k, kernel, start));
  }
  return S_OK;
}

namespace {

// Falls linearly from 1 at 0 to 0 at |x| = s.
float Tent(float x, const void* p) {
  const double s = static_cast<const KernelShapeParams*>(p)->s;
  return static_cast<float>(std::max(0.0, 1.0 - std::fabs(static_cast<double>(x)) / s));
}

// A piecewise cubic in u = |x| / s: 1 at 0, and 0 from u = 2 on.
float KeysCubic(float x, const void* p) {
  if (x == 0.0f) return 1.0f;
  const double u = std::fabs(static_cast<double>(x)) / static_cast<const KernelShapeParams*>(p)->s;
  if (u < 1.0) return static_cast<float>(1.5 * u * u * u - 2.5 * u * u + 1.0);
  if (u < 2.0) return static_cast<float>(-0.5 * (u * u * u - 5.0 * u * u + 8.0 * u - 4.0));
  return 0.0f;
}

// 2/3 at 0, and 0 from u = 2 on.
float CubicBSpline(float x, const void* p) {
  if (x == 0.0f) return static_cast<float>(2.0 / 3.0);
  const double u = std::fabs(static_cast<double>(x)) / static_cast<const KernelShapeParams*>(p)->s;
  if (u < 1.0) {
    const double v = 1.0 - u;
    return static_cast<float>(((v * v + v - v * v * v) * 3.0 + 1.0) / 6.0);
  }
  if (u < 2.0) {
    const double v = 2.0 - u;
    return static_cast<float>(v * v * v / 6.0);
  }
  return 0.0f;
}

// param sets the lobe count a, which is at least 2; the result is 0 beyond u = a.
float Lanczos(float x, const void* p) {
  const auto* sp = static_cast<const KernelShapeParams*>(p);
  if (x == 0.0f) return 1.0f;
  const double a = std::max(static_cast<double>(sp->param), 2.0);
  const double u = std::fabs(static_cast<double>(x)) / sp->s;
  if (u > a) return 0.0f;
  const double pu = std::numbers::pi * u;
  return static_cast<float>(std::sin(pu) * std::sin(pu / a) * a / (pu * pu));
}

// A sinc whose window factor steps with floor(u), and 0 from u = 5 on.
float WindowedSinc(float x, const void* p) {
  static const double kWindow[5] = {1.0, 0.97, 0.91, 0.82, 0.44};
  if (x == 0.0f) return 1.0f;
  const double u = std::fabs(static_cast<double>(x)) / static_cast<const KernelShapeParams*>(p)->s;
  const double i = std::floor(u);
  if (i >= 5.0) return 0.0f;
  return static_cast<float>(std::sin(std::numbers::pi * u) / (std::numbers::pi * u) * kWindow[static_cast<int>(i)]);
}

// The mass of a normal distribution with standard deviation param over [x - 0.5, x + 0.5], taken
// as a difference of erf values; s is not used.
float Gaussian(float x, const void* p) {
  const double sigma = static_cast<const KernelShapeParams*>(p)->param;
  const double d = sigma * std::sqrt(2.0);
  return static_cast<float>(0.5 * (std::erf((x + 0.5) / d) - std::erf((x - 0.5) / d)));
}

}  // namespace

// Returns nullptr for a shape not in the switch; BuildShapedKernelSet rejects that with
// KX_CHECK_ARG.
KernelShapeFn ShapeFunction(KernelShape shape) {
  switch (shape) {
    case KernelShape::Tent:
      return Tent;
    case KernelShape::KeysCubic:
      return KeysCubic;
    case KernelShape::CubicBSpline:
      return CubicBSpline;
    case KernelShape::Lanczos:
      return Lanczos;
    case KernelShape::WindowedSinc:
      return WindowedSinc;
    case KernelShape::Gaussian:
      return Gaussian;
  }
  return nullptr;
}

int32_t ShapeHalfWidth(KernelShape shape, float s, float param) {
  const double sd = s;
  switch (shape) {
    case KernelShape::Tent:
      return static_cast<int32_t>(std::ceil(sd));
    case KernelShape::KeysCubic:
    case KernelShape::CubicBSpline:
      return static_cast<int32_t>(std::ceil(2.0 * sd));
    case KernelShape::Lanczos:
      return static_cast<int32_t>(std::ceil(std::max(static_cast<double>(param), 2.0) * sd));
    case KernelShape::WindowedSinc:
      return static_cast<int32_t>(std::ceil(5.0 * sd));
    case KernelShape::Gaussian:
      return 1;
  }
  return 1;
}

HRESULT BuildShapedKernelSet(CKernelSet1D& set, int32_t S, int32_t D, float phase, KernelShape shape, float param,
                             int32_t gaussianHalfWidth) {
  KX_CHECK_ARG(S >= 1 && D >= 1);
  const KernelShapeFn f = ShapeFunction(shape);
  KX_CHECK_ARG(f != nullptr);
  KernelShapeParams params;
  // Enlarging uses the shape at scale 1, while reducing stretches it by S/D. S = 4, D = 2 gives s
  // = 2, so KeysCubic gets H = 4.
  params.s = std::max(static_cast<float>(S) / static_cast<float>(D), 1.0f);
  params.param = param;
  // The weights are always normalised here.
  const int32_t H = shape == KernelShape::Gaussian ? gaussianHalfWidth : ShapeHalfWidth(shape, params.s, param);
  return BuildResampleKernelSet(set, S, D, H, true, phase, f, &params);
}

}  // namespace kx
