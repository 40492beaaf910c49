#pragma once

// The security connections a Vision connection can read beneath: the TLS layer on libssl and the
// own TLS 1.3 client. Each hands over the record bytes it has read ahead and its inner connection.

#include "common/vision/vconn.h"

namespace quarl::trojan {

vision::FindSecurityLayer VisionSecurityLayers();

}  // namespace quarl::trojan
