// The phone's camera: reads the linking code out of the image the program's page shows, a PNG in
// a data address ("data:image/png;base64,..."), with libpng and the zbar QR decoder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::sim::wa {

extern const base::Error kErrQRImage;  // "sim: no QR code read from the image"

// The text of the one QR code in the image. kErrQRImage (wrapped with the reason) when the
// address is no Base64 PNG data address, the PNG does not decode, or no QR code is found.
base::Result<std::string> ReadQRImage(std::string_view dataAddress);

}  // namespace velkor::sim::wa
