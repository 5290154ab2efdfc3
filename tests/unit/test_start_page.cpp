#include "start_page.hpp"

#include <gtest/gtest.h>

using namespace mirtelo;

namespace {

struct PlaceCase {
    char const* why;
    int width;
    int height;
    double scale;
    int x;
    int y;
    int size;
    double corner_radius;
};

std::ostream& operator<<(std::ostream& out, PlaceCase const& c) { return out << c.why; }

class StartPageLogoPlace : public testing::TestWithParam<PlaceCase> { };

// The page's own layout, worked out by hand: the 56 px logo heads a block
// 88 px high, both centred; at a scale the box is scaled first and then
// snapped to device pixels.
TEST_P(StartPageLogoPlace, IsWhereThePageDrawsItsLogo)
{
    auto const& c = GetParam();
    auto const place = start_page_logo_place(c.width, c.height, c.scale);
    EXPECT_EQ(place.x, c.x);
    EXPECT_EQ(place.y, c.y);
    EXPECT_EQ(place.size, c.size);
    EXPECT_DOUBLE_EQ(place.corner_radius, c.corner_radius);
}

INSTANTIATE_TEST_SUITE_P(Table, StartPageLogoPlace, testing::Values(
    PlaceCase { "the window's own size", 1366, 900, 1.0, 655, 406, 56, 14 },
    PlaceCase { "odd room left over rounds the half up", 801, 601, 1.0, 373, 257, 56, 14 },
    PlaceCase { "a window smaller than the block, by half a pixel", 55, 87, 1.0, 0, 0, 56, 14 },
    PlaceCase { "a window smaller than the block", 40, 60, 1.0, -8, -14, 56, 14 },
    PlaceCase { "at 125 %, a block of fractional height", 1708, 1125, 1.25, 819, 508, 70, 17.5 },
    PlaceCase { "at 150 %, the window's size in device pixels", 2049, 1350, 1.5, 983, 609, 84, 21 },
    PlaceCase { "at 200 %", 2732, 1800, 2.0, 1310, 812, 112, 28 }));

}
