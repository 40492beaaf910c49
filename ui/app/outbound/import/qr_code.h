#pragma once

// The text of the QR code in a picture (PNG, JPEG, or any format the image loader knows).

#include "common/errors/errors.h"

#include <string>
#include <string_view>

namespace corvane::node_import {

// Fails when the bytes are no picture, or the picture holds no readable QR code.
quarl::Result<std::string> ReadQrCode(std::string_view encoded);

}  // namespace corvane::node_import
