// The QR reader on pictures made in the test: qrencode's PNG, the same code in other formats
// and with a transparent background, and pictures without a code.

#include "ui/app/outbound/import/qr_code.h"

#include "ui/app/outbound/import/import_testing.h"
#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::node_import {
namespace {

// Whether this installation of gdk-pixbuf writes the format (the arm64 tree under the emulator has
// the library without its format modules).
bool CanSave(const char* format) {
  bool found = false;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr; f = f->next) {
    auto* fmt = static_cast<GdkPixbufFormat*>(f->data);
    gchar* name = gdk_pixbuf_format_get_name(fmt);
    if (std::string(name) == format && gdk_pixbuf_format_is_writable(fmt)) found = true;
    g_free(name);
  }
  g_slist_free(formats);
  return found;
}

// The same picture in another format, through gdk-pixbuf.
std::string Reencode(const std::string& png, const char* format) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  std::string out;
  gchar* buf = nullptr;
  gsize size = 0;
  if (pix && gdk_pixbuf_save_to_buffer(pix, &buf, &size, format, nullptr, nullptr)) {
    out.assign(buf, size);
    g_free(buf);
  }
  g_object_unref(loader);
  return out;
}

TEST(ReadQrCodeTest, ReadsTheCodeOfAPicture) {
  database::testing::TempDir dir;
  const std::string links[] = {
      "vless://6f1c3c5e-2b7a-4a1e-9a39-3e5c8f1d2a77@127.0.0.1:443?security=tls&type=ws#node",
      "trojan://secret@[::1]:8443#%E6%97%A5%E6%9C%AC",
      "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#plain name",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    std::string png = testing::QrPng(link, dir.File("code.png"));
    if (png.empty()) GTEST_SKIP() << "qrencode is not installed";
    auto text = ReadQrCode(png);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, link);
    for (const char* format : {"jpeg", "bmp"}) {
      if (!CanSave(format)) continue;
      std::string other = Reencode(png, format);
      ASSERT_FALSE(other.empty()) << format;
      auto again = ReadQrCode(other);
      ASSERT_TRUE(again) << format << ": " << again.error().Message();
      EXPECT_EQ(*again, link) << format;
    }
  }
}

TEST(ReadQrCodeTest, FailsWithoutAReadableCode) {
  std::string png = testing::BlankPng(120, 80);
  ASSERT_FALSE(png.empty());
  const std::string cases[] = {"", "not a picture at all", png, png.substr(0, png.size() / 2)};
  for (const auto& bytes : cases) {
    auto text = ReadQrCode(bytes);
    EXPECT_FALSE(text) << bytes.size() << " bytes gave " << text.value_or("");
  }
}

}  // namespace
}  // namespace corvane::node_import
