// Result codes of the kx library.
//
// Every operation reports success or failure with a 32-bit HRESULT-style code: 0 (S_OK) is
// success, S_FALSE (1) is a success that did nothing, every failure is negative. Test codes by
// sign (Failed / Succeeded), never by equality with S_OK. Nothing in the library throws.
#pragma once

#include <cstdint>

namespace kx {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;

constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_DISK_FULL = static_cast<HRESULT>(0x80070070);

constexpr HRESULT E_META_BAD_NAME = static_cast<HRESULT>(0x8FFF0004);
constexpr HRESULT E_NOT_CONVERGED = static_cast<HRESULT>(0x8FFF0008);
constexpr HRESULT E_IMG_EMPTY = static_cast<HRESULT>(0x8FFF0009);
constexpr HRESULT E_IMG_BAD_INPUT = static_cast<HRESULT>(0x8FFF0010);
constexpr HRESULT E_IMG_BAD_OUTPUT = static_cast<HRESULT>(0x8FFF0011);

constexpr bool Failed(HRESULT hr) { return hr < 0; }
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

// A failed system call as a result code: 0x80070000 plus the low 16 bits of the error number,
// the way Windows codes carry their last-error value. 0 maps to S_OK.
constexpr HRESULT HResultFromErrno(int err) {
  return err == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}

namespace detail {
void LogFailedCheck(const char* file, int line, const char* cond);
}  // namespace detail

}  // namespace kx

// Returns the code of a failed call to the caller.
#define KX_RETURN_IF_FAILED(expr)            \
  do {                                       \
    const ::kx::HRESULT kx_hr_ = (expr);     \
    if (::kx::Failed(kx_hr_)) return kx_hr_; \
  } while (0)

// Returns E_INVALIDARG when an argument check fails; debug builds log where.
#ifdef NDEBUG
#define KX_CHECK_ARG(cond)                  \
  do {                                      \
    if (!(cond)) return ::kx::E_INVALIDARG; \
  } while (0)
#else
#define KX_CHECK_ARG(cond)                                     \
  do {                                                         \
    if (!(cond)) {                                             \
      ::kx::detail::LogFailedCheck(__FILE__, __LINE__, #cond); \
      return ::kx::E_INVALIDARG;                               \
    }                                                          \
  } while (0)
#endif
