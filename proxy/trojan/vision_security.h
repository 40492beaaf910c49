#pragma once

// The security layer a Vision connection can read beneath: any secured connection (TLS on libssl,
// the own TLS 1.3 client, REALITY) hands over the record bytes it has read ahead and its inner
// connection.

#include "common/vision/vconn.h"

namespace quarl::trojan {

vision::FindSecurityLayer VisionSecurityLayers();

}  // namespace quarl::trojan
