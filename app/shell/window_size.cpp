#include "app/shell/window_size.h"

#include <algorithm>
#include <cmath>

namespace sorvat::app::shell {

Size opening_size(std::optional<Size> saved, std::optional<Screen> screen) {
  Size size = saved.value_or(Size{kStartWidth, kStartHeight});
  if (screen && screen->scale > 0) {
    double scale = screen->scale;
    double avail_w = screen->width / scale - std::max(0.0, screen->frame_width) / scale;
    double avail_h = screen->height / scale - std::max(0.0, screen->frame_height) / scale;
    if (!saved) size = {kStartWidth, std::min(std::floor(0.9 * avail_h), kStartHeight)};
    size.width = std::min(size.width, avail_w);
    size.height = std::min(size.height, avail_h);
  }
  // std::round rounds halves away from zero.
  size.width = std::round(std::max(size.width, kMinSide));
  size.height = std::round(std::max(size.height, kMinSide));
  return size;
}

bool ResizeMemory::should_save(Size now) {
  if (now == last_) return false;
  last_ = now;
  return true;
}

}  // namespace sorvat::app::shell
