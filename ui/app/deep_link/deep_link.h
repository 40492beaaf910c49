#pragma once

// Links of the "kivo" scheme that the desktop hands the running instance (a second launch's
// arguments, the desktop's open request). The parser splits a link into its parts in one pass, so
// a very long link costs its length and nothing more; each kind goes to a port. A link is never
// shown to the user, and only its scheme and host are logged: the rest may carry credentials.

#include "common/errors/errors.h"

#include <map>
#include <string>
#include <string_view>

namespace corvane::deep_link {

struct ParsedLink {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user information and port
  std::string path;
  std::map<std::string, std::string> query;  // percent-decoded; the first of repeated keys
  // The link without its query and fragment.
  std::string without_query;
};

// None for text that has no scheme (a plain argument, a file name).
std::optional<ParsedLink> ParseLink(std::string_view link);

// What each kind of link asks for. The node and subscription screens bind the real ones.
class DeepLinkPort {
 public:
  virtual ~DeepLinkPort() = default;
  // "add" (a base64 subscription address) and "install-config" (a plain one).
  virtual void AddSubscription(std::string name, std::string url) = 0;
  // "nodes": share links or a configuration that the API client decodes.
  virtual void AddNodes(std::string name, std::string content, bool replace) = 0;
  // "login-callback": the sign-in client takes its session from the link itself.
  virtual void LoginCallback(std::string link) = 0;
};

enum class Handled { kSubscription, kNodes, kLogin, kIgnored };

// Acts on the link's host (the scheme is not examined). Fails on an "add" link whose text is not
// base64; nothing reaches the port then.
quarl::Result<Handled> HandleAppLink(std::string_view link, DeepLinkPort& port);

// What may be logged of a link: "scheme://host", the host cut at 64 characters.
std::string LoggableLink(std::string_view link);

}  // namespace corvane::deep_link
