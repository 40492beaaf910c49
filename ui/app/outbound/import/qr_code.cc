/*
 * Turns the bytes of an encoded picture into the text of the first QR code zbar finds in it. A
 * gdk-pixbuf loader decodes the bytes, the pixels are flattened to one grey byte each, and zbar
 * scans that buffer with only its QR decoder switched on. The loader owns the pixbuf and the zbar
 * image borrows the grey buffer, so both owners have to live until the scan is over.
 */
#include "ui/app/outbound/import/qr_code.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
// Under C++ the library's C interface is in the namespace zbar.
#include <zbar.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::node_import {
namespace {

// A screenshot of a large display is about 33 million pixels; beyond that a paste is no QR code.
constexpr int64_t kMaxPixels = 64ll << 20;

struct LoaderFree {
  void operator()(GdkPixbufLoader* l) const { g_object_unref(l); }
};
struct ScannerFree {
  void operator()(zbar::zbar_image_scanner_t* s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct ImageFree {
  void operator()(zbar::zbar_image_t* i) const { zbar::zbar_image_destroy(i); }
};

// Consumes `e`: the message is copied out before the error is freed. A null `e` gives "<what>:
// unknown error".
quarl::Error FromGError(const char* what, ::GError* e) {
  std::string text = std::string(what) + ": " + (e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return quarl::errors::New(text);
}

// Luminance of every pixel, transparent parts over white (a pasted code often has no background).
std::vector<uint8_t> Luminance(GdkPixbuf* pix) {
  const int w = gdk_pixbuf_get_width(pix);
  const int h = gdk_pixbuf_get_height(pix);
  // Rows may be padded, so a row starts at y * stride and not at y * w * n.
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const int n = gdk_pixbuf_get_n_channels(pix);
  const bool alpha = gdk_pixbuf_get_has_alpha(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const guchar* row = px + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guchar* p = row + static_cast<size_t>(x) * n;
      // The weights add up to 1000, so white stays 255 and pure red becomes 299 * 255 / 1000 = 76.
      // With fewer than three channels the first one is already the grey value.
      uint32_t lum = n >= 3 ? (p[0] * 299u + p[1] * 587u + p[2] * 114u) / 1000u : p[0];
      if (alpha) {
        // Alpha is the last channel. At 0 the result is 255 whatever the colour; black at 128
        // gives 255 * 127 / 255 = 127.
        const uint32_t a = p[n - 1];
        lum = (lum * a + 255u * (255u - a)) / 255u;
      }
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(lum);
    }
  }
  return out;
}

}  // namespace

quarl::Result<std::string> ReadQrCode(std::string_view encoded) {
  if (encoded.empty()) return quarl::Err(quarl::errors::New("no picture"));
  std::unique_ptr<GdkPixbufLoader, LoaderFree> loader(gdk_pixbuf_loader_new());
  ::GError* err = nullptr;
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(encoded.data()), encoded.size(), &err);
  if (!written) {
    // A loader has to be closed before its last reference goes, even after a failed write. `err`
    // already holds the cause, so this call's own error is not asked for.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return quarl::Err(FromGError("not a picture", err));
  }
  // Only closing tells the loader that the data has ended, so a picture cut short can still fail
  // here.
  if (!gdk_pixbuf_loader_close(loader.get(), &err))
    return quarl::Err(FromGError("not a picture", err));
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's
  if (!pix) return quarl::Err(quarl::errors::New("not a picture"));
  const int w = gdk_pixbuf_get_width(pix);
  const int h = gdk_pixbuf_get_height(pix);
  // The product is taken in 64 bits, as two large sides would overflow an int. 8192 x 8192 is
  // exactly the limit and passes. Luminance reads one byte per sample, hence the depth of 8.
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxPixels ||
      gdk_pixbuf_get_bits_per_sample(pix) != 8) {
    return quarl::Err(quarl::errors::New("picture of an unsupported size or depth"));
  }
  std::vector<uint8_t> gray = Luminance(pix);

  std::unique_ptr<zbar::zbar_image_scanner_t, ScannerFree> scanner(
      zbar::zbar_image_scanner_create());
  // ZBAR_NONE addresses every symbology at once, so this must come before QR is switched on again.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar::zbar_image_t, ImageFree> image(zbar::zbar_image_create());
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(w), static_cast<unsigned>(h));
  // The image only borrows the pixels: `gray` outlives it.
  zbar::zbar_image_set_data(image.get(), gray.data(), gray.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) {
    return quarl::Err(quarl::errors::New("no QR code in the picture"));
  }
  for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(image.get()); s;
       s = zbar::zbar_symbol_next(s)) {
    if (zbar::zbar_symbol_get_type(s) != zbar::ZBAR_QRCODE) continue;
    // Built with the explicit length, so a zero byte inside the code does not end the text.
    return std::string(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s));
  }
  return quarl::Err(quarl::errors::New("no QR code in the picture"));
}

}  // namespace corvane::node_import
