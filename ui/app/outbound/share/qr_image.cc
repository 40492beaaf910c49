/*
 * Encodes text into a module matrix with libqrencode and paints that matrix with cairo. QrPng
 * chains the two: it encodes, draws on a surface of its own and streams the PNG into a string,
 * while DrawQr can also paint on a context the caller owns. The matrix holds only the code itself;
 * the quiet zone is added at drawing time. Encoding failures come back as errors before anything
 * is drawn.
 */
#include "ui/app/outbound/share/qr_image.h"

#include <cairo.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace corvane::share {

quarl::Result<QrMatrix> EncodeQr(std::string_view text) {
  // Version 0 lets libqrencode choose the smallest version that fits.
  std::unique_ptr<QRinput, void (*)(QRinput*)> input(QRinput_new2(0, QR_ECLEVEL_L), &QRinput_free);
  if (!input) return quarl::Err(quarl::errors::New("QR encoding failed: out of memory"));
  // Readers guess the character set of 8-bit data (Shift JIS for most CJK bytes): a text beyond
  // ASCII says that it is UTF-8 (ECI 26), so that names in any script read back as written.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The ECI header has to go in before the data, because it applies to the segments that follow
  // it.
  if (!ascii && QRinput_appendECIheader(input.get(), 26) != 0) {
    return quarl::Err(quarl::errors::New("QR encoding failed: no ECI"));
  }
  // libqrencode refuses a segment of zero bytes, so an empty text adds none.
  if (!text.empty() && QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    return quarl::Err(quarl::errors::New("QR encoding failed: input refused"));
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeInput(input.get()), &QRcode_free);
  if (!code) {
    // errno is saved first, since building the message may change it. libqrencode reports ERANGE
    // when the input exceeds the largest version.
    const int e = errno;
    return quarl::Err(
        quarl::errors::New(e == ERANGE ? "the text is too long for one QR code"
                                       : std::string("QR encoding failed: ") + std::strerror(e)));
  }
  QrMatrix m;
  m.width = code->width;
  m.dark.resize(static_cast<size_t>(m.width * m.width));
  // Only bit 0 of a libqrencode module says dark or light; the higher bits mark its role in the
  // code, so they are masked off.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;
  return m;
}

void DrawQr(cairo_t* cr, const QrMatrix& qr, double x, double y, double size) {
  // A code 21 modules wide counts as 29 here, so a size of 300 gives modules of about 10.3 units.
  const int modules = qr.width + 2 * kQuietZone;
  const double m = size / modules;
  cairo_save(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, x, y, size, size);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // Rounded modules that still touch their neighbours, so that readers see solid runs.
  const double r = m * 0.3;
  // The loop only collects outlines in one path; the single fill after it paints them together.
  for (int row = 0; row < qr.width; ++row) {
    for (int col = 0; col < qr.width; ++col) {
      if (!qr.Dark(col, row)) continue;
      const double left = x + (col + kQuietZone) * m, top = y + (row + kQuietZone) * m;
      // A new sub-path keeps cairo from drawing a line from the previous module to this one. The
      // four arcs then go clockwise from the top right corner, and cairo joins them with the
      // straight edges.
      cairo_new_sub_path(cr);
      cairo_arc(cr, left + m - r, top + r, r, -M_PI / 2, 0);
      cairo_arc(cr, left + m - r, top + m - r, r, 0, M_PI / 2);
      cairo_arc(cr, left + r, top + m - r, r, M_PI / 2, M_PI);
      cairo_arc(cr, left + r, top + r, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
    }
  }
  cairo_fill(cr);
  cairo_restore(cr);
}

quarl::Result<std::string> QrPng(std::string_view text, int size) {
  quarl::Result<QrMatrix> qr = EncodeQr(text);
  if (!qr) return quarl::Err(qr.error());
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size), &cairo_surface_destroy);
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr(cairo_create(surface.get()), &cairo_destroy);
  DrawQr(cr.get(), *qr, 0, 0, size);
  cairo_surface_flush(surface.get());
  std::string png;
  auto write = [](void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  // cairo returns a surface in an error state rather than null, and writing such a surface fails,
  // so a surface that could not be created is caught here too.
  if (cairo_surface_write_to_png_stream(surface.get(), write, &png) != CAIRO_STATUS_SUCCESS) {
    return quarl::Err(quarl::errors::New("could not write the QR code as PNG"));
  }
  return png;
}

}  // namespace corvane::share
