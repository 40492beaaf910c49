/*
 * Stands in for the importer's surroundings: a decoder that works on plain lines, a user whose
 * answers are set beforehand, and targets that record what they are given. A test sets the
 * answers, runs an import and then reads the recorded lists. The functions at the end make the
 * input, as bundle text or as PNG bytes.
 */
#pragma once

// Test support of the import tests: the texts and pictures they import, made in the test.

#include "kivo/outbound/outbound.pb.h"
#include "ui/app/outbound/import/node_import.h"
#include "ui/quarl_api/api_client_port.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvane::node_import::testing {

// Decodes one node per line that starts with "vless://", named by the link's fragment; the other
// lines fail.
class DecodingApi final : public quarl_api::ApiClientPort {
 public:
  // Records the text before looking at `fail`, so a test can see what was sent even when the call
  // is made to fail.
  runtime::Task<quarl::Result<kivo::api::DecodeResponse>> decode(std::string text) override {
    decoded.push_back(text);
    if (fail) co_return quarl::Err(quarl::errors::New("UNAVAILABLE: no API server"));
    kivo::api::DecodeResponse r;
    size_t start = 0;
    // `<=` lets the loop run once more when the text ends in a line break; that last line is empty
    // and is skipped. Without a final break, `end` is the text's size and `start` moves one past
    // it, which ends the loop.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      if (line.rfind("vless://", 0) == 0) {
        auto* h = r.add_handlers();
        // The tag is what follows the first "#". With no "#", find gives npos, npos + 1 wraps to
        // 0, and the whole line becomes the tag.
        h->set_tag(line.substr(line.find('#') + 1));
      } else {
        r.add_failed_nodes(line);
      }
    }
    co_return r;
  }
  // The import tests need no call but decode; the others answer with an error, so a stray call
  // shows up as a failure. processGeoFiles is the exception and reports success.
  runtime::Task<quarl::Result<kivo::api::FetchSubscriptionContentResponse>>
  fetchSubscriptionContent(kivo::api::FetchSubscriptionContentRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Result<int64_t>> rtt(kivo::api::RttTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Result<kivo::api::DownloadResponse>> download(
      kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  runtime::Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  runtime::Task<quarl::Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(
      std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }

  bool fail = false;
  std::vector<std::string> decoded;
};

// Answers at once, without suspending for a user. `remark` and `group` start as nullopt, which
// stands for a prompt closed without an answer.
class RecordingUi final : public ImportUi {
 public:
  void ShowSnack(ImportSnack s) override { snacks.push_back(std::move(s)); }
  void HideSnack() override { ++hidden; }
  runtime::Task<std::optional<std::string>> AskRemark() override {
    ++remarksAsked;
    co_return remark;
  }
  runtime::Task<std::optional<std::string>> PickGroup(std::vector<GroupChoice> groups) override {
    offered.push_back(std::move(groups));
    co_return group;
  }
  void ShowFailedNodes(std::vector<std::string> lines) override { failedShown.push_back(lines); }

  // The texts in the order shown, for tests that do not care about durations or actions.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& s : snacks) out.push_back(s.message);
    return out;
  }

  std::optional<std::string> remark;
  std::optional<std::string> group;
  std::vector<ImportSnack> snacks;
  int hidden = 0;
  int remarksAsked = 0;
  std::vector<std::vector<GroupChoice>> offered;
  std::vector<std::vector<std::string>> failedShown;
};

// Each call adds one entry, so the length of a list is the number of calls, and a call with no
// configs is recorded as well.
class RecordingTargets final : public ImportTargets {
 public:
  void AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs, std::string group) override {
    handlers.emplace_back(std::move(configs), std::move(group));
  }
  void AddSubscription(std::string name, std::string link) override {
    subscriptions.emplace_back(std::move(name), std::move(link));
  }
  std::vector<std::pair<std::vector<kivo::outbound::HandlerConfig>, std::string>> handlers;
  std::vector<std::pair<std::string, std::string>> subscriptions;
};

// URL-safe base64 with "=" padding of the encoded bundle, as sharing writes it.
inline std::string BundleText(const kivo::outbound::HandlerConfigs& bundle) {
  std::string bytes = bundle.SerializeAsString();
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b64);
  g_free(b64);
  // Standard and URL-safe base64 differ in these two characters; the padding stays as GLib wrote
  // it.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A white PNG with no code in it.
inline std::string BlankPng(int width, int height) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  // The colour is RGBA, so this is opaque white.
  gdk_pixbuf_fill(pix, 0xffffffff);
  gchar* buf = nullptr;
  gsize size = 0;
  std::string out;
  // The first nullptr declines error details and the second ends the option list. If saving fails,
  // the result is an empty string and there is no buffer to free.
  if (gdk_pixbuf_save_to_buffer(pix, &buf, &size, "png", nullptr, nullptr)) {
    out.assign(buf, size);
    g_free(buf);
  }
  g_object_unref(pix);
  return out;
}

// A PNG of a QR code of `text`, drawn by qrencode at `path`; empty when qrencode is missing.
inline std::string QrPng(const std::string& text, const std::string& path) {
  // The text reaches qrencode through a file, so it may hold quotes and line breaks. `path` itself
  // stands in single quotes in the command and must not contain one. Both files are left on disk.
  const std::string input = path + ".txt";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the command runs.
  std::ofstream(input, std::ios::binary) << text;
  const std::string cmd =
      "qrencode -t PNG -s 6 -o '" + path + "' -r '" + input + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace corvane::node_import::testing
