#include "ui/utils/static_geo.h"

#include "kivo/common/geo/geo.pb.h"
#include "ui/utils/atomic_write.h"
#include "ui/utils/log.h"
#include "ui/utils/paths.h"

#include <arpa/inet.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace corvane::utils {

namespace {

using kivo::common::geo::Domain;

struct SiteEntry {
  const char* code;
  // Names matched with their subdomains.
  std::initializer_list<const char*> roots;
  // Names matched exactly.
  std::initializer_list<const char*> full;
};

// The top-level domains of China, in their ASCII form (中国, 中國, 公司, 网络).
#define KIVO_CN_TLDS "cn", "xn--fiqs8s", "xn--fiqz9s", "xn--55qx5d", "xn--io0a7i"

const SiteEntry kSites[] = {
    {"cn",
     {KIVO_CN_TLDS,    "baidu.com",    "bdstatic.com",   "qq.com",       "tencent.com",
      "gtimg.com",     "weixin.com",   "wechat.com",     "taobao.com",   "tmall.com",
      "alicdn.com",    "alipay.com",   "aliyun.com",     "alibaba.com",  "jd.com",
      "360buyimg.com", "weibo.com",    "sinaimg.com",    "bilibili.com", "hdslb.com",
      "zhihu.com",     "163.com",      "126.com",        "douyin.com",   "bytedance.com",
      "pstatp.com",    "meituan.com",  "ctrip.com",      "xiaomi.com",   "mi.com",
      "huawei.com",    "csdn.net",     "iqiyi.com",      "youku.com",    "sogou.com",
      "pinduoduo.com", "kuaishou.com", "xiaohongshu.com"},
     {}},
    {"apple-cn",
     {"apple.cn", "apple.com.cn", "icloud.com.cn", "itunes.com.cn", "mzstatic.com", "cdn-apple.com",
      "apple-cloudkit.com"},
     {"apps.apple.com", "itunes.apple.com", "swdist.apple.com", "swscan.apple.com",
      "updates.cdn-apple.com", "mesu.apple.com"}},
    {"tld-cn", {KIVO_CN_TLDS}, {}},
    {"private",
     {"local", "lan", "localdomain", "home.arpa", "internal", "intranet", "invalid", "in-addr.arpa",
      "ip6.arpa"},
     {"localhost"}},
    {"category-games",
     {"steampowered.com", "steamcommunity.com",  "steamstatic.com",
      "steamcontent.com", "epicgames.com",       "unrealengine.com",
      "ea.com",           "origin.com",          "blizzard.com",
      "battle.net",       "playstation.com",     "playstation.net",
      "xboxlive.com",     "nintendo.com",        "nintendo.net",
      "riotgames.com",    "leagueoflegends.com", "ubisoft.com",
      "ubi.com",          "roblox.com",          "minecraft.net",
      "mojang.com",       "rockstargames.com",   "gog.com"},
     {}},
    {"gfw",
     {"google.com",      "google.com.hk",
      "googleapis.com",  "gstatic.com",
      "googlevideo.com", "googleusercontent.com",
      "ggpht.com",       "youtube.com",
      "ytimg.com",       "youtu.be",
      "facebook.com",    "fbcdn.net",
      "instagram.com",   "cdninstagram.com",
      "whatsapp.com",    "whatsapp.net",
      "twitter.com",     "x.com",
      "twimg.com",       "t.co",
      "telegram.org",    "t.me",
      "telegram.me",     "wikipedia.org",
      "wikimedia.org",   "reddit.com",
      "redd.it",         "discord.com",
      "discord.gg",      "discordapp.com",
      "netflix.com",     "nflxvideo.net",
      "dropbox.com",     "medium.com",
      "nytimes.com",     "bbc.com",
      "blogspot.com",    "openai.com",
      "chatgpt.com",     "signal.org"},
     {}},
};

#undef KIVO_CN_TLDS

struct IpEntry {
  const char* code;
  std::initializer_list<const char*> cidrs;
};

const IpEntry kIps[] = {
    // The public resolvers of China, which the direct DNS server of a Chinese locale uses.
    {"cn",
     {"114.114.114.0/24", "114.114.115.0/24", "119.29.29.0/24", "180.76.76.0/24", "223.5.5.0/24",
      "223.6.6.0/24", "2400:3200::/32", "2402:4e00::/32"}},
    // Special-purpose ranges; 198.18.0.0/15 is left out: the fake DNS answers come from it.
    {"private",
     {"0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
      "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.88.99.0/24", "192.168.0.0/16",
      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",   "240.0.0.0/4",    "255.255.255.255/32",
      "::/128",          "::1/128",        "fc00::/7",      "fe80::/10",      "ff00::/8"}},
    {"telegram",
     {"91.105.192.0/23", "91.108.4.0/22", "91.108.8.0/22", "91.108.12.0/22", "91.108.16.0/22",
      "91.108.20.0/22", "91.108.56.0/22", "149.154.160.0/20", "185.76.151.0/24",
      "2001:67c:4e8::/48", "2001:b28:f23c::/48", "2001:b28:f23d::/48", "2001:b28:f23f::/48",
      "2a0a:f280::/32"}},
    {"google",
     {"8.8.4.0/24",      "8.8.8.0/24",      "8.34.208.0/20",  "8.35.192.0/20",  "64.233.160.0/19",
      "66.102.0.0/20",   "66.249.64.0/19",  "72.14.192.0/18", "74.125.0.0/16",  "108.177.0.0/17",
      "142.250.0.0/15",  "172.217.0.0/16",  "172.253.0.0/16", "173.194.0.0/16", "209.85.128.0/17",
      "216.58.192.0/19", "216.239.32.0/19", "2001:4860::/32", "2404:6800::/32", "2607:f8b0::/32",
      "2800:3f0::/32",   "2a00:1450::/32",  "2c0f:fb50::/32"}},
    {"facebook",
     {"31.13.24.0/21", "31.13.64.0/18", "66.220.144.0/20", "69.63.176.0/20", "69.171.224.0/19",
      "102.132.96.0/20", "129.134.0.0/16", "157.240.0.0/16", "173.252.64.0/18", "179.60.192.0/22",
      "185.60.216.0/22", "204.15.20.0/22", "2a03:2880::/32"}},
    {"twitter",
     {"69.195.160.0/19", "104.244.40.0/21", "192.133.76.0/22", "199.16.156.0/22", "199.59.148.0/22",
      "199.96.56.0/21"}},
    // Tor's relays change by the hour; the downloaded file carries them.
    {"tor", {}},
};

std::string Upper(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

kivo::common::geo::CIDR ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string ip(text.substr(0, slash));
  unsigned char buf[16];
  kivo::common::geo::CIDR cidr;
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    cidr.set_ip(std::string(reinterpret_cast<const char*>(buf), 4));
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    cidr.set_ip(std::string(reinterpret_cast<const char*>(buf), 16));
  }
  cidr.set_prefix(static_cast<uint32_t>(std::stoul(std::string(text.substr(slash + 1)))));
  return cidr;
}

}  // namespace

std::string BuiltInSimplifiedGeosite() {
  kivo::common::geo::GeoSiteList list;
  for (const SiteEntry& e : kSites) {
    auto* site = list.add_entry();
    site->set_country_code(Upper(e.code));
    for (const char* root : e.roots) {
      auto* d = site->add_domain();
      d->set_type(Domain::RootDomain);
      d->set_value(root);
    }
    for (const char* full : e.full) {
      auto* d = site->add_domain();
      d->set_type(Domain::Full);
      d->set_value(full);
    }
  }
  return list.SerializeAsString();
}

std::string BuiltInSimplifiedGeoip() {
  kivo::common::geo::GeoIPList list;
  for (const IpEntry& e : kIps) {
    auto* entry = list.add_entry();
    entry->set_country_code(Upper(e.code));
    for (const char* cidr : e.cidrs) *entry->add_cidr() = ParseCidr(cidr);
  }
  return list.SerializeAsString();
}

quarl::Error writeStaticGeo(const std::string& support_dir) {
  Logger().D("writeStaticGeo");
  if (quarl::Error err = MakeDirs(support_dir)) return err;
  if (quarl::Error err = AtomicWriteFile(support_dir, "geosite_simplified.dat",
                                         BuiltInSimplifiedGeosite(), 0644)) {
    return err;
  }
  return AtomicWriteFile(support_dir, "geoip_simplified.dat", BuiltInSimplifiedGeoip(), 0644);
}

runtime::Task<quarl::Error> writeStaticGeoOn(runtime::BlockingPool& pool, std::string support_dir) {
  auto write = [dir = std::move(support_dir)] { return writeStaticGeo(dir); };
  co_return co_await pool.Run(std::move(write));
}

}  // namespace corvane::utils
