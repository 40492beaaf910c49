#pragma once

// The SplitHTTP transport section: host, path, headers, padding, the mode with the fields that
// mode uses, the Xmux block, and an optional download leg over its own address, transport and
// security.
//
// The section edits a copy of the stored settings. Sub-messages it makes to have something to
// edit (the ranges, Xmux) are left out of the result while they are still empty and the stored
// settings did not have them, so stored settings saved untouched keep their bytes. Ranges are
// written while their editors are on screen and the form validates; hidden ones keep their values.

#include "kivo/transport/protocols/splithttp/splithttp.pb.h"
#include "ui/widgets/outbound_handler_form/section.h"
#include "ui/widgets/outbound_handler_form/transport_sections.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::outbound_handler_form {

enum class SplitHttpMode { autoMode, packetUp, streamOne, streamUp };
std::string_view SplitHttpModeText(SplitHttpMode mode);
std::optional<SplitHttpMode> SplitHttpModeFromName(std::string_view text);

class SplitHttpDownConfig;

class SplitHttpSection final : public TransportProtocolSection {
 public:
  // `stored`: the settings to start from, or none. `download_leg`: this is the copy inside a
  // download box (no mode block). `server_mode`: show the server-only fields.
  SplitHttpSection(std::string prefix,
                   const kivo::transport::protocols::splithttp::SplitHttpConfig* stored,
                   bool download_leg, bool server_mode, const FormContext& ctx);
  ~SplitHttpSection() override;
  Items Build() override;
  void WriteTo(kivo::transport::TransportConfig& out) override;
  // The settings to save; read only after the form validated.
  kivo::transport::protocols::splithttp::SplitHttpConfig transportProtocolConfig() const;

  void SetMode(SplitHttpMode mode);
  void SetDownload(bool on);
  bool xmuxShown() const { return xmux_shown_; }

 private:
  bool ShowsDownload() const;

  std::string prefix_;
  std::optional<kivo::transport::protocols::splithttp::SplitHttpConfig> stored_;
  kivo::transport::protocols::splithttp::SplitHttpConfig edited_;
  bool download_leg_, server_mode_;
  const FormContext& ctx_;
  // The stored mode text, kept while the user picks none (it may be one the menu lacks).
  std::string mode_text_;
  bool mode_picked_ = false;
  SplitHttpMode mode_ = SplitHttpMode::autoMode;
  bool xmux_shown_ = false;
  bool download_on_ = false;
  TrackedText host_, path_, buffered_, keep_alive_;
  std::unique_ptr<HeadersForm> headers_;
  std::unique_ptr<RangeConfigCollect> padding_, each_post_, posts_interval_, up_server_secs_,
      max_concurrency_, max_connections_, reuse_times_, request_times_, reusable_secs_;
  std::unique_ptr<SplitHttpDownConfig> down_;
};

// The download leg's box.
class SplitHttpDownConfig final : public Section {
 public:
  SplitHttpDownConfig(std::string prefix,
                      const kivo::transport::protocols::splithttp::DownConfig* stored,
                      const FormContext& ctx);
  ~SplitHttpDownConfig() override;
  Items Build() override;
  kivo::transport::protocols::splithttp::DownConfig downConfig() const;
  void SetSecurity(const std::string& security);

 private:
  std::string prefix_;
  std::optional<kivo::transport::protocols::splithttp::DownConfig> stored_;
  const FormContext& ctx_;
  TrackedText address_, port_;
  std::string security_;
  kivo::transport::security::tls::TlsConfig tls_;
  kivo::transport::security::reality::RealityConfig reality_;
  std::unique_ptr<SplitHttpSection> xhttp_;
  std::unique_ptr<TlsSection> tls_section_;
  std::unique_ptr<RealitySection> reality_section_;
};

}  // namespace corvane::outbound_handler_form
