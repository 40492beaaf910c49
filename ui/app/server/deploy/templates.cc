#include "ui/app/server/deploy/templates.h"

#include <yaml-cpp/yaml.h>

#include <functional>

namespace corvane::deploy {

const std::string_view k1ReruJson = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "vmess", "port": "__VMESS_PORT__", "protocol": "vmess",
     "settings": {"clients": [{"id": "__UUID__"}]}},
    {"tag": "ss", "port": "__SS_PORT__", "protocol": "shadowsocks",
     "settings": {"method": "chacha20-poly1305", "password": "__UUID__", "network": "tcp,udp"}},
    {"tag": "vless", "port": "__TLS_PORT__", "protocol": "vless",
     "settings": {"clients": [{"id": "__UUID__", "flow": "xtls-rprx-vision"}],
                  "decryption": "none"},
     "streamSettings": {"network": "tcp", "security": "tls",
                        "tlsSettings": {"certificates": [{"certificateFile": "__CERTIFICATE_PATH__",
                                                          "keyFile": "__KEY_PATH__"}]}}}
  ],
  "outbounds": [{"protocol": "freedom", "tag": "direct"}]
})";

const std::string_view k1HysteriaYaml = R"(listen: ":__TLS_PORT__"
tls:
  cert: __CERTIFICATE_PATH__
  key: __KEY_PATH__
auth:
  type: password
  password: __UUID__
)";

const std::string_view k2ReruJson = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "reality", "port": "__PORT__", "protocol": "vless",
     "settings": {"clients": [{"id": "__UUID__", "flow": "xtls-rprx-vision"}],
                  "decryption": "none",
                  "fallbacks": [{"dest": "@xhttp"}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "realitySettings": {"dest": "__DEST__",
                                            "serverNames": ["__SERVER_NAME__", "__SERVER_NAME1__"],
                                            "privateKey": "__PRIVATE_KEY__",
                                            "shortIds": [""]}}},
    {"tag": "xhttp", "listen": "@xhttp", "protocol": "vless",
     "settings": {"clients": [{"id": "__UUID__"}], "decryption": "none"},
     "streamSettings": {"network": "xhttp", "xhttpSettings": {"path": "__XHTTP_PATH__"}}},
    {"tag": "cdn", "port": "__XHTTP_PORT_CDN__", "protocol": "vmess",
     "settings": {"clients": [{"id": "__UUID__"}]},
     "streamSettings": {"network": "xhttp", "xhttpSettings": {"path": "__XHTTP_PATH_CDN__"}}}
  ],
  "outbounds": [{"protocol": "freedom", "tag": "direct"}]
})";

namespace {

bool HasPlaceholder(std::string_view s) {
  auto open = s.find("__");
  return open != std::string_view::npos && s.find("__", open + 2) != std::string_view::npos;
}

quarl::Error Leftover(std::string_view where) {
  return quarl::errors::New("template placeholder left unfilled: " + std::string(where));
}

}  // namespace

quarl::Result<std::string> FillJsonTemplate(std::string_view text,
                                            const std::map<std::string, nlohmann::json>& values) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return quarl::Err(quarl::errors::New("template is not JSON"));
  quarl::Error err;
  std::function<void(nlohmann::ordered_json&)> walk = [&](nlohmann::ordered_json& v) {
    if (err) return;
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (auto it = values.find(s); it != values.end()) {
        v = nlohmann::ordered_json::parse(it->second.dump());
      } else if (HasPlaceholder(s)) {
        err = Leftover(s);
      }
      return;
    }
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (HasPlaceholder(it.key())) {
          err = Leftover(it.key());
          return;
        }
        walk(it.value());
      }
    } else if (v.is_array()) {
      for (auto& e : v) walk(e);
    }
  };
  walk(doc);
  if (err) return quarl::Err(err);
  return doc.dump(2);
}

quarl::Result<std::string> FillYamlTemplate(std::string_view text,
                                            const std::map<std::string, std::string>& values) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return quarl::Err(quarl::errors::New(std::string("template is not YAML: ") + e.what()));
  }
  quarl::Error err;
  std::function<void(YAML::Node)> walk = [&](YAML::Node n) {
    if (err) return;
    if (n.IsScalar()) {
      const std::string s = n.Scalar();
      if (auto it = values.find(s); it != values.end()) {
        n = it->second;
      } else if (HasPlaceholder(s)) {
        // ":__TLS_PORT__" is the one value with text around its placeholder: a listen address.
        for (const auto& [key, value] : values) {
          if (s == ":" + key) {
            n = ":" + value;
            return;
          }
        }
        err = Leftover(s);
      }
      return;
    }
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (HasPlaceholder(it->first.Scalar())) {
          err = Leftover(it->first.Scalar());
          return;
        }
        walk(it->second);
      }
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) walk(*it);
    }
  };
  walk(doc);
  if (err) return quarl::Err(err);
  YAML::Emitter out;
  out << doc;
  return std::string(out.c_str()) + "\n";
}

}  // namespace corvane::deploy
