#include "hysteria/core/hysteria2/config.h"

#include "hysteria/core/cc/cc.h"
#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {

namespace {

Error Window(uint64_t& v, uint64_t def, const char* field) {
  if (v == 0) v = def;
  if (v < kMinReceiveWindow) return NewConfigError(field, "must be at least 16384");
  return Error();
}

Error Duration(clock::Duration& v, clock::Duration def, clock::Duration lo, clock::Duration hi,
               const char* field, const char* reason) {
  if (v == clock::Duration::zero()) v = def;
  if (v < lo || v > hi) return NewConfigError(field, reason);
  return Error();
}

}  // namespace

Error CheckConfig(Config& c) {
  if (c.filled) return Error();
  if (c.server_addr.empty()) return NewConfigError("ServerAddr", "must be set");
  auto& q = c.quic;
  if (Error e = Window(q.initial_stream_receive_window, kDefaultStreamReceiveWindow,
                       "QUICConfig.InitialStreamReceiveWindow")) {
    return e;
  }
  if (Error e = Window(q.max_stream_receive_window, kDefaultStreamReceiveWindow,
                       "QUICConfig.MaxStreamReceiveWindow")) {
    return e;
  }
  if (Error e = Window(q.initial_connection_receive_window, kDefaultConnectionReceiveWindow,
                       "QUICConfig.InitialConnectionReceiveWindow")) {
    return e;
  }
  if (Error e = Window(q.max_connection_receive_window, kDefaultConnectionReceiveWindow,
                       "QUICConfig.MaxConnectionReceiveWindow")) {
    return e;
  }
  if (Error e = Duration(q.max_idle_timeout, kDefaultMaxIdleTimeout, kMinMaxIdleTimeout,
                         kMaxMaxIdleTimeout, "QUICConfig.MaxIdleTimeout",
                         "must be between 4s and 120s")) {
    return e;
  }
  if (Error e = Duration(q.keep_alive_period, kDefaultKeepAlivePeriod, kMinKeepAlivePeriod,
                         kMaxKeepAlivePeriod, "QUICConfig.KeepAlivePeriod",
                         "must be between 2s and 60s")) {
    return e;
  }
  auto type = cc::NormalizeType(c.congestion.type);
  if (!type) return NewConfigError("CongestionConfig.Type", type.error().Message());
  c.congestion.type = *type;
  if (*type == "bbr") {
    auto profile = cc::ParseProfile(c.congestion.bbr_profile);
    if (!profile) return NewConfigError("CongestionConfig.BBRProfile", profile.error().Message());
    c.congestion.bbr_profile = *profile;
  }
  c.filled = true;
  return Error();
}

}  // namespace quarl::hysteria2
