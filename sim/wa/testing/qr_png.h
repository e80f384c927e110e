// Test helper: a linking code drawn as the program's page draws it, a 320-pixel grey PNG, for
// the stand-in's camera to read back.
#pragma once

#include <string>

#include "base/encoding.h"

namespace velkor::sim::wa::testing {

inline constexpr int kQRImageSide = 320;

// The QR code of `text` with a four-module quiet zone; an all-white image for an empty text.
base::Bytes QRPNG(const std::string& text);
// "data:image/png;base64,..."
std::string PNGDataAddress(const base::Bytes& png);

}  // namespace velkor::sim::wa::testing
