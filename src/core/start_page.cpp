#include "start_page.hpp"

#include <cmath>

namespace mirtelo {

namespace {

// ui/index.html centres one block in the viewport: the 56 px logo with
// 14 px corners, 16 px of margin, and a status line 16 px high. The page
// fixes that line's height so that the block, and with it the logo, sits
// where this arithmetic says whatever font the system picks.
constexpr double LOGO_SIZE = 56;
constexpr double LOGO_RADIUS = 14;
constexpr double BLOCK_HEIGHT = LOGO_SIZE + 16 + 16;

int halves_up(double value) { return static_cast<int>(std::floor(value + 0.5)); }

}

LogoPlace start_page_logo_place(int width, int height, double scale)
{
    // The page lays out in fractions of a pixel; only the image's box is
    // snapped to whole device pixels.
    double const size = LOGO_SIZE * scale;
    return { halves_up((width - size) / 2), halves_up((height - BLOCK_HEIGHT * scale) / 2), halves_up(size),
        LOGO_RADIUS * scale };
}

}
