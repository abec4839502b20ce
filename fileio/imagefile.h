// Image files: loading and saving images, the codec chosen by the file name.
//
// LoadImage decodes frame 0 (the first page, the first frame) of a PNG, JPEG, TIFF, GIF or
// BMP file, recognised by its content, not its name. The pixels are read in the layout the
// file stores ("read as" type, see fileio/pixelformats.h) and converted into the destination
// with the library's pixel-type conversion, so a fixed-type destination (CRGBByteImg,
// CLumaFloatImg, ...) keeps its own type and an untyped CImg takes the file's layout. The
// file's metadata (EXIF, GPS, IFD and thumbnail tags, the ICC profile as id 34675) and the
// name "Filename" (the path) are attached to the destination as its ImgMetadata set.
//
// SaveImage writes one frame in the container chosen by the extension, compared without
// regard to case: ".png", ".jpg"/".jpeg", ".tif"/".tiff", ".bmp", ".gif". Any other extension
// (also none at all, and JPEG XR's ".hdp", ".wdp", ".jxr") gives E_NOTIMPL and writes
// nothing. The ICC profile goes to PNG, JPEG and TIFF; the numeric tags go to JPEG and TIFF
// (MetadataPath says where); the resolution comes from tags 282, 283 and 296. Encoder options
// travel as named properties of the image (group 0): kPropImageQuality, kPropInterlaceOption,
// kPropTiffCompressionMethod.
//
// Files named ".kxi" (any case) are the library's native tiled format (fileio/kxi_format.h):
// loading reads level 0 of the file's first image, converted into the destination's type as
// above (no metadata is stored in these files); saving writes the image, of any pixel type,
// as the only one of a new file. Their malformed files give E_UNEXPECTED.
//
// Once the live-image registry is on (core/registry.h), a loaded image is listed under its
// file's name and extension, without the directory.
//
// Result codes: see the constants below. Nothing is printed; nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "core/image.h"
#include "core/result.h"

namespace kx {

// --- Result codes of the file layer.
// A missing file or directory on the path.
constexpr HRESULT E_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002);
constexpr HRESULT E_PATH_NOT_FOUND = static_cast<HRESULT>(0x80070003);
// No read (or write) permission, or the path names a directory: E_ACCESSDENIED (0x80070005).
// The file's content is not one of the formats the codecs recognise.
constexpr HRESULT E_IMG_FILE_UNKNOWN_FORMAT = static_cast<HRESULT>(0x88982F50);
// The file is recognised but its image data is corrupt or cut short.
constexpr HRESULT E_IMG_FILE_BAD_IMAGE = static_cast<HRESULT>(0x88982F60);
// The file is recognised but its header is corrupt (impossible size, bad field values).
constexpr HRESULT E_IMG_FILE_BAD_HEADER = static_cast<HRESULT>(0x88982F61);
// The image has more pixels than the caller allows; refused before any pixel memory is taken.
constexpr HRESULT E_IMG_TOO_LARGE = static_cast<HRESULT>(0x88982F62);
// Writing the file failed (other than a full disk, E_DISK_FULL).
constexpr HRESULT E_IMG_FILE_WRITE = static_cast<HRESULT>(0x88982F71);

// --- Property keys (group 0) the file layer reads and writes.
inline constexpr const wchar_t* kPropFilename = L"Filename";  // wide string: the loaded path
// Encoder options. ImageQuality: JPEG quality, float (type 9) or double (type 10) in [0, 1],
// default 0.9. InterlaceOption: PNG Adam7 interlacing, any integer or bool type, non-zero = on.
// TiffCompressionMethod: 0 don't care (LZW), 1 none, 2 CCITT G3, 3 CCITT G4, 4 LZW, 5 PackBits,
// 6 Deflate, 7 LZW with horizontal differencing; any integer type.
inline constexpr const wchar_t* kPropImageQuality = L"ImageQuality";
inline constexpr const wchar_t* kPropInterlaceOption = L"InterlaceOption";
inline constexpr const wchar_t* kPropTiffCompressionMethod = L"TiffCompressionMethod";

constexpr uint32_t kPropIccProfile = 34675;    // bytes of the embedded ICC profile
constexpr uint32_t kPropXResolution = 282;     // rational
constexpr uint32_t kPropYResolution = 283;     // rational
constexpr uint32_t kPropResolutionUnit = 296;  // 2 inch, 3 centimetre
constexpr uint32_t kPropOrientation = 274;
constexpr uint32_t kPropThumbnailOffset = 20507;          // thumbnail tag 0
constexpr uint32_t kPropThumbnailCompression = 20515;     // thumbnail tag 259
constexpr uint32_t kPropThumbnailXResolution = 20525;     // thumbnail tag 282
constexpr uint32_t kPropThumbnailYResolution = 20526;     // thumbnail tag 283
constexpr uint32_t kPropThumbnailResolutionUnit = 20528;  // thumbnail tag 296
constexpr uint32_t kPropLuminanceTable = 20624;           // JPEG luminance quantisation table
constexpr uint32_t kPropChrominanceTable = 20625;         // JPEG chrominance quantisation table

// Loads frame 0 of the file into `img` (prepared with PrepareOutput for the file's size and
// read-as type, so fixed-type destinations keep their type). On failure the destination may
// be left prepared but not filled.
HRESULT LoadImage(const std::wstring& path, CImg& img);
// The same, refusing with E_IMG_TOO_LARGE an image of more than `maxPixels` pixels, known from
// the file's header before any pixel memory is taken.
HRESULT LoadImage(const std::wstring& path, CImg& img, uint64_t maxPixels);

// Saves `img` (with its metadata) as one frame in the container of the path's extension.
// Unknown or missing extension, or an image type no container row holds: E_NOTIMPL, and no
// file is created. A failed write removes the partial file.
HRESULT SaveImage(const std::wstring& path, const CImg& img);

}  // namespace kx
