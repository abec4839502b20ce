/*
 * Moves EXIF-style tags between image files and an ImgMetadata through Exiv2, and gives each
 * property id its query path in a container. Reading walks a file's EXIF data and stores each
 * datum of the main directories (and, outside TIFF, of the thumbnail) in group 0 with a converted
 * type code. Writing turns unnamed group-0 properties back into Exiv2 data. The path strings from
 * MetadataPath link the two directions, because KeyOfPath derives the Exiv2 tag and group from
 * them. ReadFileMetadata, BuildJpegExif and WriteTiffMetadata each call PrepareExiv2 before any
 * other Exiv2 use.
 */
#include "fileio/metadataio.h"

// Exiv2 0.27 spells its owning pointers std::auto_ptr, deprecated in C++20.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "fileio/imagefile.h"

namespace kx {
namespace {

// Ids written to IFD 0 of a TIFF file (besides the GPS ids 0..30 and the EXIF ids below).
constexpr uint16_t kTiffIfdIds[] = {269,   270,   271,   272,   274,   280,   281,   282,   283,   285,   296,   297,
                                    305,   306,   315,   316,   339,   18246, 18247, 18248, 18249, 33432, 33550, 33920,
                                    33922, 34264, 34675, 34735, 34736, 34737, 40091, 40092, 40093, 40094, 40095};
// Ids written to the EXIF directory of a TIFF file.
constexpr uint16_t kTiffExifIds[] = {33434, 33437, 34850, 34855, 36864, 36867, 36868, 37121, 37122, 37377,
                                     37378, 37379, 37380, 37381, 37383, 37384, 37385, 37386, 37500, 37510,
                                     40960, 40961, 40962, 40963, 40965, 41486, 41487, 41488, 41495, 41728,
                                     41729, 41985, 41986, 41987, 41988, 41990, 41994, 41996};
// Ids written to IFD 0 of a JPEG's EXIF block.
constexpr uint16_t kJpegIfdIds[] = {269, 270,   271,   272,   282,   283,   285,   296,   297,   305,   306,  315,
                                    316, 18246, 18247, 18248, 18249, 33432, 40091, 40092, 40093, 40094, 40095};

// Linear search of a fixed table; the entries are 16-bit, so an id above 65535 never matches.
template <size_t N>
bool In(const uint16_t (&ids)[N], uint32_t id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

std::string PathOf(const char* prefix, uint32_t id) {
  // Only the low 16 bits of the id enter the path, e.g. PathOf("/ifd/", 270) gives
  // "/ifd/{ushort=270}"; KeyOfPath reads that number back.
  return std::string(prefix) + "{ushort=" + std::to_string(id & 0xFFFF) + "}";
}

// Exiv2's set-up, once per process. The XMP toolkit starts up on the first packet it parses
// unless started before, and that start-up is not safe on two threads at once: images loaded
// side by side crashed now and then. Started here, under a once-flag, with a lock for the
// namespaces it registers later on any thread.
void PrepareExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Silences Exiv2's log output for the whole process.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    static std::mutex* xmpLock = new std::mutex;  // never destroyed: loads may outlive statics
    // The toolkit calls this function with xmpLock as data, and the bool says whether to take or
    // release the lock.
    Exiv2::XmpParser::initialize(
        [](void* data, bool lock) {
          std::mutex* m = static_cast<std::mutex*>(data);
          if (lock) {
            m->lock();
          } else {
            m->unlock();
          }
        },
        xmpLock);
  });
}

// Maps an Exiv2 type to the file layer's code. IFD offsets read as unsigned integers of their
// width, and any type without a case becomes bytes.
uint32_t MetaTypeOf(Exiv2::TypeId t) {
  switch (t) {
    case Exiv2::unsignedByte:
      return MetaUInt8;
    case Exiv2::asciiString:
      return MetaText;
    case Exiv2::unsignedShort:
      return MetaUInt16;
    case Exiv2::unsignedLong:
      return MetaUInt32;
    case Exiv2::tiffIfd:
      return MetaUInt32;
    case Exiv2::unsignedRational:
      return MetaRational;
    case Exiv2::signedByte:
      return MetaInt8;
    case Exiv2::undefined:
      return MetaBytes;
    case Exiv2::signedShort:
      return MetaInt16;
    case Exiv2::signedLong:
      return MetaInt32;
    case Exiv2::signedRational:
      return MetaSRational;
    case Exiv2::tiffFloat:
      return MetaFloat;
    case Exiv2::tiffDouble:
      return MetaDouble;
    case Exiv2::unsignedLongLong:
      return MetaUInt64;
    case Exiv2::signedLongLong:
      return MetaInt64;
    case Exiv2::tiffIfd8:
      return MetaUInt64;
    default:
      return MetaBytes;
  }
}

// The reverse map, used for writing. The 64-bit codes have no case and return false, so FillExif
// drops such properties; *t is unchanged on false.
bool ExivTypeOf(uint32_t metaType, Exiv2::TypeId* t) {
  switch (metaType) {
    case MetaUInt8:
      *t = Exiv2::unsignedByte;
      return true;
    case MetaText:
      *t = Exiv2::asciiString;
      return true;
    case MetaUInt16:
      *t = Exiv2::unsignedShort;
      return true;
    case MetaUInt32:
      *t = Exiv2::unsignedLong;
      return true;
    case MetaRational:
      *t = Exiv2::unsignedRational;
      return true;
    case MetaInt8:
      *t = Exiv2::signedByte;
      return true;
    case MetaBytes:
      *t = Exiv2::undefined;
      return true;
    case MetaInt16:
      *t = Exiv2::signedShort;
      return true;
    case MetaInt32:
      *t = Exiv2::signedLong;
      return true;
    case MetaSRational:
      *t = Exiv2::signedRational;
      return true;
    case MetaFloat:
      *t = Exiv2::tiffFloat;
      return true;
    case MetaDouble:
      *t = Exiv2::tiffDouble;
      return true;
    default:
      return false;  // no classic TIFF field type holds it
  }
}

// Copies the datum's raw value in little-endian order into group 0 under `id`, with the mapped
// type.
HRESULT StoreDatum(const Exiv2::Exifdatum& d, uint32_t id, ImgMetadata& meta) {
  const uint32_t type = MetaTypeOf(d.typeId());
  const long size = d.size();
  // A datum reporting a negative size is skipped without error.
  if (size < 0) return S_OK;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0) d.copy(bytes.data(), Exiv2::littleEndian);
  // Trailing zeros are stripped and exactly one is added, so "abc\0\0" stores as the 4 bytes
  // "abc\0" and empty text as one zero byte.
  if (type == MetaText) {
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    bytes.push_back(0);
  }
  const uint32_t elem = MetaElementSize(type);
  // Drops a trailing partial element, e.g. 7 bytes of a 2-byte type keep 6.
  bytes.resize(bytes.size() / elem * elem);
  return meta.SetValue(0, id, type, bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

// The Exiv2 key of a query path, or false when the path is not one of ours.
bool KeyOfPath(const std::string& path, uint16_t* tag, std::string* group) {
  // Accepts only paths carrying "{ushort="; any other path leaves tag and group unset.
  const size_t brace = path.find("{ushort=");
  if (brace == std::string::npos) return false;
  *tag = static_cast<uint16_t>(std::stoul(path.substr(brace + 8)));
  // The directory comes from the path, e.g. "/app1/ifd/exif/{ushort=33434}" gives tag 33434 in
  // Photo, and a path with neither "/gps/" nor "/exif/" goes to Image.
  if (path.find("/gps/") != std::string::npos) {
    *group = "GPSInfo";
  } else if (path.find("/exif/") != std::string::npos) {
    *group = "Photo";
  } else {
    *group = "Image";
  }
  return true;
}

// Fills `exif` with the properties of `meta` placed for `container`, skipping `skip` ids.
HRESULT FillExif(const ImgMetadata& meta, Container container, Exiv2::ExifData& exif,
                 const std::vector<uint32_t>& skip) {
  for (const ImgMetadata::Property& p : meta) {
    // Named properties and those outside group 0 are never written.
    if (p.name || p.group != 0) continue;
    if (std::find(skip.begin(), skip.end(), p.id) != skip.end()) continue;
    const std::string path = MetadataPath(container, p.id);
    uint16_t tag = 0;
    std::string group;
    // Ids that MetadataPath places nowhere in this container are skipped.
    if (path.empty() || !KeyOfPath(path, &tag, &group)) continue;
    Exiv2::TypeId type;
    if (!ExivTypeOf(p.value.type, &type)) continue;
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    // The length must fit the long that Value::read takes; larger values are skipped.
    if (p.value.byteLength > 0x7FFFFFFF) continue;
    const long len = static_cast<long>(p.value.byteLength);
    if (len > 0) {
      // Parsed as little-endian, the order StoreDatum copied them in.
      value->read(static_cast<const Exiv2::byte*>(p.value.bytes), len, Exiv2::littleEndian);
    }
    const Exiv2::ExifKey key(tag, group);
    // A key already present is overwritten, so of two properties with the same id, the one met
    // later in `meta` wins.
    Exiv2::ExifData::iterator it = exif.findKey(key);
    if (it != exif.end()) {
      it->setValue(value.get());
    } else {
      exif.add(key, value.get());
    }
  }
  // Returns S_OK on every path; Exiv2 failures arrive as exceptions, which the callers catch.
  return S_OK;
}

}  // namespace

std::string MetadataPath(Container container, uint32_t id) {
  switch (container) {
    case Container::Tiff:
    case Container::JpegXr:
      // Ids 0..30 always go to the GPS directory, before any table is consulted.
      if (id <= 30) return PathOf("/ifd/gps/", id);
      if (In(kTiffIfdIds, id)) return PathOf("/ifd/", id);
      if (In(kTiffExifIds, id)) return PathOf("/ifd/exif/", id);
      // Ids 201..32767 that are not in a table get no path. Ids 31..200 and 32768 and up fall
      // through to the next line.
      if (id >= 201 && id < 32768) return std::string();
      // TIFF puts the leftover ids in IFD 0, and JPEG XR puts them in its EXIF directory.
      return PathOf(container == Container::Tiff ? "/ifd/" : "/ifd/exif/", id);
    case Container::Jpeg:
      if (id <= 30) return PathOf("/app1/ifd/gps/", id);
      if (In(kJpegIfdIds, id)) return PathOf("/app1/ifd/", id);
      // JPEG has no EXIF table: every id not in kJpegIfdIds and outside 201..32767 goes to the
      // EXIF directory.
      if (id >= 201 && id < 32768) return std::string();
      return PathOf("/app1/ifd/exif/", id);
    default:
      return std::string();
  }
}

HRESULT ReadFileMetadata(const std::string& utf8Path, Container container, ImgMetadata& meta) {
  // Other containers return S_OK at once, with nothing added.
  if (container != Container::Jpeg && container != Container::Tiff && container != Container::Png) {
    return S_OK;
  }
  PrepareExiv2();
  try {
    // A file Exiv2 cannot open as an image adds nothing and is not an error.
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(utf8Path);
    if (!image.get()) return S_OK;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    for (const Exiv2::Exifdatum& d : exif) {
      const std::string group = d.groupName();
      const uint16_t tag = d.tag();
      uint32_t id = tag;
      if (group == "Image" || group == "Photo" || group == "GPSInfo") {
        // These tags hold directory offsets rather than values, so they are not stored.
        if (tag == 34665 || tag == 34853 || tag == 40965) continue;  // directory pointers
      } else if (group == "Thumbnail" && container != Container::Tiff) {
        switch (tag) {
          case 259:
            id = kPropThumbnailCompression;
            break;
          case 282:
            id = kPropThumbnailXResolution;
            break;
          case 283:
            id = kPropThumbnailYResolution;
            break;
          case 296:
            id = kPropThumbnailResolutionUnit;
            break;
          default:
            break;
        }
      } else {
        // Every other group, such as maker-note directories, is left out.
        continue;
      }
      // A failure to store a datum ends the read with that failure, unlike a parse error, which
      // the catch below swallows.
      KX_RETURN_IF_FAILED(StoreDatum(d, id, meta));
    }
    if (container != Container::Tiff) {
      // The thumbnail's image bytes are stored whole as bytes under kPropThumbnailOffset, and only
      // when the copy is non-empty.
      Exiv2::ExifThumbC thumb(exif);
      Exiv2::DataBuf data = thumb.copy();
      if (data.size_ > 0 && data.pData_) {
        KX_RETURN_IF_FAILED(
            meta.SetValue(0, kPropThumbnailOffset, MetaBytes, data.pData_, static_cast<uint64_t>(data.size_)));
      }
    }
  } catch (...) {
    // Metadata Exiv2 cannot parse is left out; the pixels decide whether the load succeeds.
  }
  return S_OK;
}

HRESULT BuildJpegExif(const ImgMetadata& meta, std::vector<uint8_t>& block) {
  block.clear();
  PrepareExiv2();
  // The APP1 segment holds at most 65533 bytes, "Exif\0\0" included.
  constexpr size_t kMaxBlock = 65533 - 6;
  std::vector<uint32_t> skip;
  // The first attempt includes every property. The second drops the ICC profile, and if the block
  // is still too large the call fails below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      Exiv2::ExifData exif;
      KX_RETURN_IF_FAILED(FillExif(meta, Container::Jpeg, exif, skip));
      // When nothing is writable the block stays empty and the result is S_OK.
      if (exif.empty()) return S_OK;
      Exiv2::Blob blob;
      Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
      // The limit works out to 65527 bytes: a blob of that size fits, and one byte more triggers a
      // retry.
      if (blob.size() <= kMaxBlock) {
        block.assign(blob.begin(), blob.end());
        return S_OK;
      }
    } catch (...) {
      // An Exiv2 exception ends the call with the block left empty.
      return E_FAIL;
    }
    // A colour profile too large for the EXIF block still travels in its own segments.
    skip.push_back(kPropIccProfile);
  }
  return E_IMG_FILE_TOO_MUCH_METADATA;
}

HRESULT WriteTiffMetadata(const std::string& utf8Path, const ImgMetadata& meta) {
  PrepareExiv2();
  // The encoder writes these from the pixel layout, the resolution rule and the profile.
  const std::vector<uint32_t> skip = {
      kPropXResolution, kPropYResolution, kPropResolutionUnit, kPropIccProfile, 339, 280, 281};
  try {
    Exiv2::ExifData wanted;
    // Collecting first means a `meta` with nothing to write leaves the file unopened.
    KX_RETURN_IF_FAILED(FillExif(meta, Container::Tiff, wanted, skip));
    if (wanted.empty()) return S_OK;
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(utf8Path);
    if (!image.get()) return E_IMG_FILE_WRITE;
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    // Values of tags already in the file are replaced and new ones are added; the file's other
    // tags stay as they were.
    for (const Exiv2::Exifdatum& d : wanted) {
      Exiv2::ExifData::iterator it = exif.findKey(Exiv2::ExifKey(d.key()));
      if (it != exif.end()) {
        it->setValue(&d.value());
      } else {
        exif.add(d);
      }
    }
    image->writeMetadata();
  } catch (...) {
    // Any Exiv2 exception, from opening through writing, is reported as a write failure.
    return E_IMG_FILE_WRITE;
  }
  return S_OK;
}

bool MetaNumber(const ImgMetadata::Value& v, double* out) {
  const uint32_t elem = MetaElementSize(v.type);
  // Needs at least one whole element; a null or shorter buffer gives false.
  if (!v.bytes || elem == 0 || v.byteLength < elem) return false;
  const uint8_t* b = static_cast<const uint8_t*>(v.bytes);
  // The memcpy reads an element of the argument's type from a possibly unaligned buffer.
  auto load = [&](auto zero) {
    decltype(zero) x;
    memcpy(&x, b, sizeof(x));
    return x;
  };
  switch (v.type) {
    case MetaInt8:
      *out = load(int8_t{});
      return true;
    case MetaUInt8:
      *out = load(uint8_t{});
      return true;
    case MetaInt16:
      *out = load(int16_t{});
      return true;
    case MetaUInt16:
      *out = load(uint16_t{});
      return true;
    case MetaInt32:
      *out = load(int32_t{});
      return true;
    case MetaUInt32:
      *out = load(uint32_t{});
      return true;
    case MetaInt64:
      *out = static_cast<double>(load(int64_t{}));
      return true;
    case MetaUInt64:
      *out = static_cast<double>(load(uint64_t{}));
      return true;
    case MetaFloat:
      *out = load(float{});
      return true;
    case MetaDouble:
      *out = load(double{});
      return true;
    // The numerator and denominator come from the first 8 bytes, e.g. 72/1 gives 72.0, and a zero
    // denominator gives 0.
    case MetaRational: {
      uint32_t nd[2];
      memcpy(nd, b, 8);
      *out = nd[1] == 0 ? 0.0 : static_cast<double>(nd[0]) / nd[1];
      return true;
    }
    case MetaSRational: {
      int32_t nd[2];
      memcpy(nd, b, 8);
      *out = nd[1] == 0 ? 0.0 : static_cast<double>(nd[0]) / nd[1];
      return true;
    }
    default:
      // Text, bytes and unknown codes give false, and *out is left unchanged.
      return false;
  }
}

}  // namespace kx

#pragma GCC diagnostic pop
