#pragma once
// One separable Lanczos filter of radius 3 for 8-bit RGBA, used for both
// enlargement and reduction. Channels are filtered as they are stored
// (straight alpha), each pass rounding back to 8 bits.

#include "common/image_layer.h"

namespace lanczos_resample {

// `image` scaled to exactly `to` (both sides at least 1).
image_layer::Rgba resize(const image_layer::Rgba& image, image_layer::Size to);

}  // namespace lanczos_resample
