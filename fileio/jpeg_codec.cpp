// JPEG through libjpeg-turbo.
//
// Errors leave libjpeg by longjmp to the setjmp of the function that called it; those
// functions create no C++ object with a destructor after setjmp. Warnings about damaged data
// (premature end of file, bad Huffman codes, resynchronisation) are errors here: libjpeg would
// go on and fill the rest of the image with grey, which must not be reported as success. Only
// warnings that leave the pixels intact are let through.
//
// One premature end is not damage by itself: many writers drop the end-of-image marker, and the
// decoder reads ahead past the last scan's data. When the file ends while the pixels are being
// read, libjpeg supplies the missing marker and goes on; the file is accepted only when nothing
// of the image was missing: no scan ran short of data (that is the hit-marker warning, still an
// error), the file did not end a second time, and a file of several scans brought every
// coefficient to full precision (a progressive file cut between two scans would otherwise pass
// as a blurred image).
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileio/codec.h"
#include "fileio/imagefile.h"

namespace kx {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  HRESULT code = E_IMG_FILE_BAD_IMAGE;
  bool endTolerated = false;  // reading pixels: a first premature end is let through
  bool sawEnd = false;        // and it happened
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (err->mgr.msg_code == JERR_OUT_OF_MEMORY) err->code = E_OUTOFMEMORY;
  longjmp(err->jump, 1);
}

void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  switch (err->mgr.msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_BOGUS_ICC:
      return;  // the pixels are not affected
    case JWRN_JPEG_EOF:
      if (err->endTolerated && !err->sawEnd) {
        err->sawEnd = true;
        return;  // judged when the pixels have been read
      }
      longjmp(err->jump, 1);
    default:
      longjmp(err->jump, 1);
  }
}

void JpegOutputMessage(j_common_ptr) {}

void InitError(JpegError& err) {
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegEmitMessage;
  err.mgr.output_message = JpegOutputMessage;
}

uint8_t Mul255(unsigned a, unsigned b) { return static_cast<uint8_t>((a * b + 127) / 255); }

// ---------------------------------------------------------------------------------------------
class JpegDecoder final : public ImageDecoder {
 public:
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  HRESULT Open(FILE* file) override { return OpenImpl(file); }

  HRESULT ReadRows(PixelFormatId out, RowSink& sink) override {
    const PixelFormatId expected = info_.layout == PF_32bppCMYK ? PF_24bppBGR : info_.layout;
    if (out != expected) return E_NOTIMPL;
    return ReadImpl(sink);
  }

 private:
  HRESULT OpenImpl(FILE* file) {
    InitError(err_);
    cinfo_.err = &err_.mgr;
    err_.code = E_IMG_FILE_BAD_HEADER;
    if (setjmp(err_.jump)) return err_.code;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    // Corrupt headers can ask for coefficient buffers of many gigabytes.
    cinfo_.mem->max_memory_to_use = 1L << 30;
    jpeg_stdio_src(&cinfo_, file);
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) return E_IMG_FILE_BAD_HEADER;
    if (cinfo_.image_width == 0 || cinfo_.image_height == 0) return E_IMG_FILE_BAD_HEADER;
    if (cinfo_.data_precision != 8) return E_NOTIMPL;
    info_.width = static_cast<int32_t>(cinfo_.image_width);
    info_.height = static_cast<int32_t>(cinfo_.image_height);
    switch (cinfo_.jpeg_color_space) {
      case JCS_GRAYSCALE:
        info_.layout = PF_8bppGray;
        cinfo_.out_color_space = JCS_GRAYSCALE;
        break;
      case JCS_YCbCr:
      case JCS_RGB:
        info_.layout = PF_24bppBGR;
        cinfo_.out_color_space = JCS_EXT_BGR;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        info_.layout = PF_32bppCMYK;
        cinfo_.out_color_space = JCS_CMYK;
        break;
      default:
        return E_NOTIMPL;
    }
    JOCTET* icc = nullptr;
    unsigned int iccLen = 0;
    if (jpeg_read_icc_profile(&cinfo_, &icc, &iccLen) && icc) {
      info_.icc.assign(icc, icc + iccLen);
      free(icc);
    }
    // The tables of the first two components: luminance and chrominance.
    for (int c = 0; c < cinfo_.num_components && c < 2; ++c) {
      const int t = cinfo_.comp_info[c].quant_tbl_no;
      if (t < 0 || t >= NUM_QUANT_TBLS || !cinfo_.quant_tbl_ptrs[t]) continue;
      std::vector<uint16_t>& dst = c == 0 ? info_.luminanceTable : info_.chrominanceTable;
      dst.assign(cinfo_.quant_tbl_ptrs[t]->quantval, cinfo_.quant_tbl_ptrs[t]->quantval + DCTSIZE2);
    }
    return S_OK;
  }

  HRESULT ReadImpl(RowSink& sink) {
    err_.code = E_IMG_FILE_BAD_IMAGE;
    if (setjmp(err_.jump)) return err_.code;
    err_.endTolerated = true;
    jpeg_start_decompress(&cinfo_);
    const bool cmyk = info_.layout == PF_32bppCMYK;
    const uint64_t comps = static_cast<uint64_t>(cinfo_.output_components);
    if (comps != (cmyk ? 4u : info_.layout == PF_8bppGray ? 1u : 3u)) return E_IMG_FILE_BAD_IMAGE;
    HRESULT hr = line_.Allocate(static_cast<uint64_t>(info_.width), comps);
    if (Failed(hr)) return hr;
    if (cmyk) {
      hr = bgr_.Allocate(static_cast<uint64_t>(info_.width), 3);
      if (Failed(hr)) return hr;
    }
    // Files written by Adobe applications store CMYK inverted (0 is full ink).
    const bool inverted = cinfo_.saw_Adobe_marker;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      const int32_t y = static_cast<int32_t>(cinfo_.output_scanline);
      JSAMPROW row = line_.Data();
      if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) return E_IMG_FILE_BAD_IMAGE;
      uint8_t* out = line_.Data();
      if (cmyk) {
        const uint8_t* p = line_.Data();
        uint8_t* q = bgr_.Data();
        for (int32_t x = 0; x < info_.width; ++x, p += 4, q += 3) {
          const unsigned c = inverted ? p[0] : 255u - p[0];
          const unsigned m = inverted ? p[1] : 255u - p[1];
          const unsigned ye = inverted ? p[2] : 255u - p[2];
          const unsigned k = inverted ? p[3] : 255u - p[3];
          q[0] = Mul255(ye, k);
          q[1] = Mul255(m, k);
          q[2] = Mul255(c, k);
        }
        out = bgr_.Data();
      }
      hr = sink.PutRow(y, out);
      if (Failed(hr)) return hr;
    }
    if (err_.sawEnd && !AllCoefficientsComplete()) return E_IMG_FILE_BAD_IMAGE;
    // What follows the last scan (the end-of-image marker, trailing bytes) is not read.
    return S_OK;
  }

  // After a premature end: whether the scans that were read cover the whole image. One scan
  // with every component is complete when it did not run short (which is an error of its own);
  // a progressive file must have brought every coefficient of every component to its last bit.
  // Several sequential scans cannot be told apart from a file that lost its last scans.
  bool AllCoefficientsComplete() {
    if (!jpeg_has_multiple_scans(&cinfo_)) return true;
    if (!cinfo_.progressive_mode || cinfo_.coef_bits == nullptr) return false;
    for (int c = 0; c < cinfo_.num_components; ++c) {
      for (int k = 0; k < DCTSIZE2; ++k) {
        if (cinfo_.coef_bits[c][k] != 0) return false;
      }
    }
    return true;
  }

  jpeg_decompress_struct cinfo_{};
  JpegError err_{};
  bool created_ = false;
  ScratchBuffer line_;
  ScratchBuffer bgr_;
};

// ---------------------------------------------------------------------------------------------
class JpegEncoder final : public ImageEncoder {
 public:
  ~JpegEncoder() override {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }

  PixelFormatId Substitute(PixelFormatId requested) const override {
    const PixelFormatRow* row = FindPixelFormat(requested);
    if (!row || row->direct == kTypeUndefined) return PF_None;
    const uint32_t bands = TypeBands(row->direct);
    if (bands == 1) return PF_8bppGray;
    if (bands == 3 || bands == 4) return PF_24bppBGR;
    return PF_None;
  }

  HRESULT Write(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions& options,
                RowSource& rows) override {
    if (layout != PF_8bppGray && layout != PF_24bppBGR) return E_NOTIMPL;
    if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return E_INVALIDARG;
    return WriteImpl(file, width, height, layout, options, rows);
  }

 private:
  HRESULT WriteImpl(FILE* file, int32_t width, int32_t height, PixelFormatId layout, const EncodeOptions& options,
                    RowSource& rows) {
    InitError(err_);
    cinfo_.err = &err_.mgr;
    err_.code = E_IMG_FILE_WRITE;
    if (setjmp(err_.jump)) return err_.code;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    jpeg_stdio_dest(&cinfo_, file);
    cinfo_.image_width = static_cast<JDIMENSION>(width);
    cinfo_.image_height = static_cast<JDIMENSION>(height);
    if (layout == PF_8bppGray) {
      cinfo_.input_components = 1;
      cinfo_.in_color_space = JCS_GRAYSCALE;
    } else {
      cinfo_.input_components = 3;
      cinfo_.in_color_space = JCS_EXT_BGR;
    }
    jpeg_set_defaults(&cinfo_);
    float q = options.quality;
    if (!(q >= 0.0f)) q = 0.0f;
    if (q > 1.0f) q = 1.0f;
    jpeg_set_quality(&cinfo_, static_cast<int>(std::lround(q * 100.0f)), TRUE);
    if (options.dpiX > 0 && options.dpiY > 0) {
      cinfo_.density_unit = 1;  // dots per inch
      cinfo_.X_density = static_cast<UINT16>(std::min(65535.0, std::max(1.0, std::round(options.dpiX))));
      cinfo_.Y_density = static_cast<UINT16>(std::min(65535.0, std::max(1.0, std::round(options.dpiY))));
    }
    jpeg_start_compress(&cinfo_, TRUE);
    if (!options.exifApp1.empty()) {
      exif_.assign({'E', 'x', 'i', 'f', 0, 0});
      exif_.insert(exif_.end(), options.exifApp1.begin(), options.exifApp1.end());
      jpeg_write_marker(&cinfo_, JPEG_APP0 + 1, exif_.data(), static_cast<unsigned>(exif_.size()));
    }
    if (!options.icc.empty()) {
      jpeg_write_icc_profile(&cinfo_, options.icc.data(), static_cast<unsigned>(options.icc.size()));
    }
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = rows.Row(y);
      if (!row) return E_FAIL;
      JSAMPROW p = const_cast<JSAMPROW>(row);
      jpeg_write_scanlines(&cinfo_, &p, 1);
    }
    jpeg_finish_compress(&cinfo_);
    if (fflush(file) != 0) return E_IMG_FILE_WRITE;
    return S_OK;
  }

  jpeg_compress_struct cinfo_{};
  JpegError err_{};
  bool created_ = false;
  std::vector<uint8_t> exif_;
};

}  // namespace

std::unique_ptr<ImageDecoder> MakeJpegDecoder() { return std::make_unique<JpegDecoder>(); }
std::unique_ptr<ImageEncoder> MakeJpegEncoder() { return std::make_unique<JpegEncoder>(); }

}  // namespace kx
