#include "full_screen.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace mirtelo;

namespace {

enum class Event {
    PageOn,
    PageOnWhileDown,
    PageOff,
    Minimize,
    PageLost,
};

struct FullScreenCase {
    char const* why;
    std::vector<Event> events;
    std::vector<FullScreenStep> steps;
    bool full_screen_after;
};

std::ostream& operator<<(std::ostream& out, FullScreenCase const& c) { return out << c.why; }

class FullScreenTable : public testing::TestWithParam<FullScreenCase> { };

TEST_P(FullScreenTable, TheWindowIsFullScreenOnlyWhileThePageShowsIt)
{
    auto const& c = GetParam();
    PageFullScreen full_screen;
    std::vector<FullScreenStep> steps;
    for (auto event : c.events) {
        switch (event) {
        case Event::PageOn: steps.push_back(full_screen.page_changed(true, false)); break;
        case Event::PageOnWhileDown: steps.push_back(full_screen.page_changed(true, true)); break;
        case Event::PageOff: steps.push_back(full_screen.page_changed(false, false)); break;
        case Event::Minimize: steps.push_back(full_screen.window_minimized()); break;
        case Event::PageLost: steps.push_back(full_screen.page_lost()); break;
        }
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(full_screen.window_full_screen(), c.full_screen_after);
}

using enum Event;
constexpr auto NOTHING = FullScreenStep::Nothing;
constexpr auto ENTER = FullScreenStep::Enter;
constexpr auto LEAVE = FullScreenStep::Leave;
constexpr auto END = FullScreenStep::EndForPage;

INSTANTIATE_TEST_SUITE_P(Table, FullScreenTable, testing::Values(
    FullScreenCase { "on and off", { PageOn, PageOff }, { ENTER, LEAVE }, false },
    FullScreenCase { "on twice is once", { PageOn, PageOn }, { ENTER, NOTHING }, true },
    FullScreenCase { "off without on", { PageOff }, { NOTHING }, false },
    FullScreenCase { "minimized: the window and the page both leave", { PageOn, Minimize, PageOff }, { ENTER, END, NOTHING }, false },
    FullScreenCase { "a page never brings a window that is down up", { PageOnWhileDown }, { END }, false },
    FullScreenCase { "minimized without full screen", { Minimize }, { NOTHING }, false },
    FullScreenCase { "a navigation ends it", { PageOn, PageLost, PageOff }, { ENTER, LEAVE, NOTHING }, false },
    FullScreenCase { "the next page may ask again", { PageOn, PageLost, PageOn }, { ENTER, LEAVE, ENTER }, true },
    FullScreenCase { "after a minimize, again when the page asks again", { PageOn, Minimize, PageOff, PageOn },
        { ENTER, END, NOTHING, ENTER }, true }));

}
