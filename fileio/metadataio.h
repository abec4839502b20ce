// Metadata of image files: the tags read into an image's ImgMetadata and written back.
//
// Reading (Exiv2): every tag of IFD 0, of the EXIF and of the GPS directory is stored in group 0
// under its tag number, with the value type below. The directory pointers (34665, 34853, 40965)
// are structure, not values, and are not stored; neither are the interoperability directory,
// maker-note directories decoded by Exiv2, nor further pages of a TIFF file. The thumbnail
// directory of a JPEG (IFD 1) is stored under mapped ids: its image bytes 20507, compression
// (259) 20515, resolution (282, 283, 296) 20525, 20526, 20528, other tags under their own
// number. The codecs add the colour profile (34675) and the JPEG quantisation tables (20624
// luminance, 20625 chrominance, 64 unsigned 16-bit values in natural order each).
//
// Writing: each unnamed property of group 0 goes to the place MetadataPath gives for the
// container, oldest first; named properties (file name, encoder options) are never written.
//
// Value type codes the file layer uses (ImgMetadata type 1..17; arrays hold several elements):
//   1 signed 8-bit      2 signed 64-bit     3 signed 16-bit     4 signed 32-bit
//   5 signed rational (two signed 32-bit: numerator, denominator)
//   6 unsigned 8-bit    7 bytes (undefined) 8 unsigned 16-bit   9 unsigned 32-bit
//   10 unsigned 64-bit  11 32-bit float     12 64-bit float
//   13 text: 8-bit characters (UTF-8), one terminating zero included in the length
//   14 unsigned rational (two unsigned 32-bit: numerator, denominator)
//   15 and 16 (8 bytes) and 17 (16 bytes) are not produced and are not written to files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/metadata.h"
#include "core/result.h"
#include "fileio/codec.h"

namespace kx {

// The query path of a property id for a container, as the platform imaging component names
// it: "/app1/ifd/gps/{ushort=2}", "/ifd/exif/{ushort=33434}", ... Empty when the id is not
// written to that container: ids 201..32767 outside the container's table, and every id for
// containers without tag storage (PNG, GIF, BMP).
std::string MetadataPath(Container container, uint32_t id);

// Adds the file's IFD 0, EXIF, GPS and (JPEG) thumbnail tags to `meta`. A file without them,
// or with metadata Exiv2 cannot parse, adds nothing; that is not an error.
HRESULT ReadFileMetadata(const std::string& utf8Path, Container container, ImgMetadata& meta);

// The TIFF-structured EXIF block of a JPEG APP1 segment for the properties of `meta`; empty
// when none is written. E_IMG_FILE_TOO_MUCH_METADATA when it cannot fit in one segment.
HRESULT BuildJpegExif(const ImgMetadata& meta, std::vector<uint8_t>& block);

// Writes the properties of `meta` into the TIFF file just written at `utf8Path`. The tags the
// encoder writes itself (layout, resolution, colour profile) are left as the encoder wrote them.
HRESULT WriteTiffMetadata(const std::string& utf8Path, const ImgMetadata& meta);

// The first element of a numeric value as a double (rationals divided, a zero denominator
// gives 0). False for text, bytes and empty values.
bool MetaNumber(const ImgMetadata::Value& value, double* out);

constexpr HRESULT E_IMG_FILE_TOO_MUCH_METADATA = static_cast<HRESULT>(0x88982F52);

}  // namespace kx
