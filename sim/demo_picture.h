// The pictures of the demo: the photo a customer sends of the shoe she wants, and the banner of
// the owner's campaign. Drawn here, as PNG, so the demo needs no file from anywhere.
#pragma once

#include "base/encoding.h"
#include "base/error.h"

namespace velkor::sim {

enum class DemoPicture {
  kShoePhoto,       // a red sneaker on a blue-grey floor
  kCampaignBanner,  // a white sneaker on orange with a sale stripe
};

// The picture as a PNG file; an error only when libpng fails.
base::Result<base::Bytes> DrawPicture(DemoPicture which);

}  // namespace velkor::sim
