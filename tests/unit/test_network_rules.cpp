// The rules both shells follow when the network lets a page down: the error
// page's own retry (its waits are test_back_off.cpp's), and which hanging
// loads are sent again or ended. The shells only carry them out (see
// tests/integration/test_network.py for the real window on a real link).

#include "error_page.hpp"
#include "load_watch.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirtelo;
using namespace std::chrono_literals;

namespace {

// Whether the page as rendered reloads by itself, and after how long.
std::string::size_type timer_at(std::string const& page) { return page.find("setTimeout(() => location.reload(), "); }

TEST(RetrySchedule, OnlyFailuresThatCanPassRetryByThemselves)
{
    struct Case {
        ErrorPageKind kind;
        bool retries;
    };
    for (auto const& [kind, retries] : { Case { ErrorPageKind::ConnectionFailed, true }, Case { ErrorPageKind::HttpError, true },
             Case { ErrorPageKind::InsecureConnection, false }, Case { ErrorPageKind::PageCrashed, false } }) {
        auto const page = render_error_page(kind, "detail", 6000ms);
        EXPECT_EQ(timer_at(page) != std::string::npos, retries) << page;
        EXPECT_EQ(page.find("addEventListener(\"online\"") != std::string::npos, retries) << page;
        // The user's own retry is always there.
        EXPECT_NE(page.find("onclick=\"location.reload()\""), std::string::npos);
    }
}

TEST(RetrySchedule, TheRenderedPageWaitsTheDelayItIsGiven)
{
    auto const page = render_load_error_page("x", 7431ms);
    auto const at = timer_at(page);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(page.substr(at).find("setTimeout(() => location.reload(), 7431)"), 0u) << page.substr(at, 60);
}

TEST(RetrySchedule, TheDetailCannotWriteScript)
{
    auto const page = render_load_error_page("</small><script>setTimeout(() => location.reload(), 1)</script>", 3000ms);
    EXPECT_EQ(page.find("<script>setTimeout(() => location.reload(), 1)"), std::string::npos);
}

TEST(RetrySchedule, CountsFailuresOfOneAddressInARowUntilAPageLoads)
{
    FailureCount count;
    EXPECT_EQ(count.failed(ErrorPageKind::ConnectionFailed, "https://a.example/"), 1u);
    EXPECT_EQ(count.failed(ErrorPageKind::HttpError, "https://a.example/"), 2u);
    // A failure that never retries by itself leaves the schedule where it was.
    EXPECT_EQ(count.failed(ErrorPageKind::InsecureConnection, "https://a.example/"), 2u);
    EXPECT_EQ(count.failed(ErrorPageKind::ConnectionFailed, "https://b.example/"), 1u) << "another address starts anew";
    count.loaded();
    EXPECT_EQ(count.failed(ErrorPageKind::ConnectionFailed, "https://b.example/"), 1u) << "a page loaded in between";
}

using Clock = LoadWatch::Clock;

TEST(LoadWatch, ANetworkChangeRestartsOnlyALoadThatBeganBeforeItAndStillWaits)
{
    auto const t0 = Clock::time_point {} + 1h;
    LoadWatch watch;
    EXPECT_EQ(watch.network_changed(t0), std::nullopt) << "no load, nothing to restart";

    watch.started("https://a.example/", t0);
    EXPECT_EQ(watch.network_changed(t0 + 2s), "https://a.example/");
    // The restarted load began with that change: the same change, reported
    // twice, does not restart it again; a later one does.
    EXPECT_EQ(watch.network_changed(t0 + 2s), std::nullopt);
    EXPECT_EQ(watch.network_changed(t0 + 5s), "https://a.example/");

    watch.ended();
    EXPECT_EQ(watch.network_changed(t0 + 9s), std::nullopt) << "an answered load is the engine's";

    watch.started("https://a.example/form", t0 + 10s, LoadWatch::Resend::Never);
    EXPECT_EQ(watch.network_changed(t0 + 12s), std::nullopt) << "a form that posts must not be sent twice";
}

TEST(LoadWatch, ALoadThatGetsNothingEndsAtTheBoundAndNotBefore)
{
    auto const t0 = Clock::time_point {} + 1h;
    LoadWatch watch;
    watch.started("https://a.example/", t0, LoadWatch::Resend::Never);
    EXPECT_EQ(watch.stalled(t0 + LOAD_STALL_BOUND - 1ms), std::nullopt);
    EXPECT_EQ(watch.stalled(t0 + LOAD_STALL_BOUND), "https://a.example/");
    EXPECT_FALSE(watch.waiting()) << "the error page has taken over";

    watch.started("https://a.example/", t0);
    watch.ended();
    EXPECT_EQ(watch.stalled(t0 + 1h), std::nullopt);
}

TEST(LoadWatch, TheStartPageIsAskedToLeaveForAnAddressThatCannotEndItsString)
{
    EXPECT_EQ(location_replace_script("https://a.example/login?desktop=1"),
        "window.location.replace(\"https://a.example/login?desktop=1\")");
    EXPECT_EQ(location_replace_script("https://a.example/\"),alert(1)//\\\n"),
        "window.location.replace(\"https://a.example/\\x22),alert(1)//\\x5c\\x0a\")");
}

}
