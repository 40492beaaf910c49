#pragma once

// QR codes of shared texts: the module matrix (error correction L, the smallest version that
// holds the text as 8-bit data) and its drawing on a cairo surface, black rounded modules on
// white with a quiet zone of 4 modules.

#include "common/errors/errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;

namespace corvane::share {

inline constexpr int kQuietZone = 4;

struct QrMatrix {
  int width = 0;              // modules per side, without the quiet zone
  std::vector<uint8_t> dark;  // width * width, row by row; 1 = dark
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y * width + x)] != 0; }
};

// Fails when the text is too long for one code.
quarl::Result<QrMatrix> EncodeQr(std::string_view text);

// Draws the code, quiet zone included, into the square (x, y, size).
void DrawQr(cairo_t* cr, const QrMatrix& qr, double x, double y, double size);

// The code as a PNG image `size` pixels wide.
quarl::Result<std::string> QrPng(std::string_view text, int size);

}  // namespace corvane::share
