// Where the main window's size comes from: the size it opens at (the saved
// one, else 680 wide and at most 800 high, fitted to the screen and never
// under 480 by 480), and which resizes are worth writing to the settings.
#pragma once

#include <optional>

namespace sorvat::app::shell {

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size &) const = default;
};

// The monitor in physical pixels with its scale factor, and the window's
// frame (outer less inner size, physical pixels).
struct Screen {
  double width = 0, height = 0, scale = 1;
  double frame_width = 0, frame_height = 0;
};

inline constexpr double kStartWidth = 680, kStartHeight = 800, kMinSide = 480;

// The opening size in logical pixels, whole numbers. Without a screen the
// saved size stands as it is (or 680 by 800).
Size opening_size(std::optional<Size> saved, std::optional<Screen> screen);

// Decides which sizes the user gives the window go to the settings. It starts
// knowing the opening size, so the window's first size report writes nothing;
// after that a size is written whenever it differs from the last one asked
// for, so going back to the opening size after another size was saved writes
// that size again instead of leaving the other in the settings.
class ResizeMemory {
 public:
  explicit ResizeMemory(Size opening) : last_(opening) {}
  // True when `now` (logical, whole) should be saved; remembers it then.
  bool should_save(Size now);

 private:
  Size last_;
};

}  // namespace sorvat::app::shell
