// The linking code as the page shows it: a QR code image as a data address the page puts in an
// <img>.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor {

inline constexpr int kQRImageSize = 320;

// "data:image/png;base64," and a kQRImageSize × kQRImageSize grey PNG of `text` as a QR code with
// error correction M, its quiet zone of four modules included, dark on white. Fails for text no
// QR code can hold.
base::Result<std::string> qrDataAddress(std::string_view text);

}  // namespace velkor
