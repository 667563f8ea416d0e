// The image layer's table filled by linking libvips, for the desktop, which
// starts it once and keeps it for the process.
#include "common/image_layer.h"

namespace image_layer {

Result<const Functions*> linked() {
  static const Result<Functions> kLinked = []() -> Result<Functions> {
    Functions vips;
#define CORVI_VIPS_LINK(name) vips.name = &::name;
    CORVI_VIPS_FUNCTIONS(CORVI_VIPS_LINK)
#undef CORVI_VIPS_LINK
    CORVI_TRY_STATUS(start(vips, "corvi-desktop"));
    return vips;
  }();
  if (!kLinked) return fail(kLinked.error());
  return &*kLinked;
}

}  // namespace image_layer
