// The error page's waits before it tries again by itself: each drawn within
// its step, so that clients that failed together spread out, inside the
// bounds the schedule always had. bench/fleet_outage.cpp shows what the
// spread does for a fleet; tests/integration/test_fleet_outage.py shows real
// windows drawing it.

#include "back_off.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>

using namespace mirtelo;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr std::uint32_t LOWEST_DRAW = 0;
constexpr std::uint32_t HIGHEST_DRAW = std::numeric_limits<std::uint32_t>::max();

struct Step {
    unsigned failures;
    milliseconds shortest;
    milliseconds longest;
};

// The longest delays are the plain doubling (3 s to a minute); the shortest
// are half of them.
constexpr Step STEPS[] = {
    { 1, 1500ms, 3s },
    { 2, 3s, 6s },
    { 3, 6s, 12s },
    { 4, 12s, 24s },
    { 5, 24s, 48s },
    { 6, 30s, 60s },
    { 7, 30s, 60s },
    { 40, 30s, 60s },
    { 4000000000u, 30s, 60s },
};

TEST(RetryDelay, EveryStepHasItsBoundsAndTheDrawsReachBothEnds)
{
    for (auto const& [failures, shortest, longest] : STEPS) {
        EXPECT_EQ(retry_step(failures), (RetryStep { shortest, longest })) << failures << " failures";
        EXPECT_EQ(retry_delay(failures, LOWEST_DRAW), shortest) << failures << " failures";
        EXPECT_EQ(retry_delay(failures, HIGHEST_DRAW), longest) << failures << " failures";
        EXPECT_EQ(retry_delay(failures, 1u << 31), (shortest + longest) / 2) << failures << " failures";
        // A random source that failed: never sooner than the schedule.
        EXPECT_EQ(retry_delay(failures, std::nullopt), longest) << failures << " failures";
    }
}

TEST(RetryDelay, GrowsWithEveryFailureAndStaysWithinAMinute)
{
    for (unsigned failures = 1; failures < 80; ++failures) {
        auto const step = retry_step(failures);
        auto const next = retry_step(failures + 1);
        EXPECT_GE(next.shortest, step.shortest) << failures << " failures";
        EXPECT_GE(next.longest, step.longest) << failures << " failures";
        EXPECT_LE(next.longest, 60s) << failures << " failures";
        // Until the waits reach the minute, the next can be no shorter than
        // this one was, whatever either drew.
        if (next.longest < 60s) {
            EXPECT_EQ(next.shortest, step.longest) << failures << " failures";
        }
    }
    // A larger draw never waits less.
    for (auto const& [failures, shortest, longest] : STEPS) {
        milliseconds previous = 0ms;
        for (std::uint64_t draw = 0; draw <= HIGHEST_DRAW; draw += 0x01000000u) {
            auto const delay = retry_delay(failures, static_cast<std::uint32_t>(draw));
            EXPECT_GE(delay, previous) << failures << " failures, draw " << draw;
            previous = delay;
        }
    }
}

// Draws as the platform's source gives them: uniform 32-bit values. The
// generator's sequence is fixed by the language for a given seed, so the
// figures below are the same on every machine and every run.
TEST(RetryDelay, ManyDrawsSpreadEvenlyOverTheWholeStep)
{
    constexpr int DRAWS = 20000;
    constexpr int BINS = 10;
    for (auto const& [failures, shortest, longest] : STEPS) {
        std::mt19937 source(0x5eed0000u + failures % 1000);
        std::array<int, BINS> counts {};
        double sum = 0;
        auto lowest = longest;
        auto highest = shortest;
        for (int i = 0; i < DRAWS; ++i) {
            auto const delay = retry_delay(failures, static_cast<std::uint32_t>(source()));
            ASSERT_GE(delay, shortest) << failures << " failures";
            ASSERT_LE(delay, longest) << failures << " failures";
            auto const place = double((delay - shortest).count()) / double((longest - shortest).count());
            ++counts[std::min(BINS - 1, int(place * BINS))];
            sum += place;
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        // Even over the step: Pearson's chi-squared against a flat
        // histogram, below its 0.1 % point for 9 degrees of freedom.
        double chi_squared = 0;
        for (int count : counts) {
            double const expected = double(DRAWS) / BINS;
            chi_squared += (count - expected) * (count - expected) / expected;
        }
        EXPECT_LT(chi_squared, 27.88) << failures << " failures";
        EXPECT_NEAR(sum / DRAWS, 0.5, 0.01) << failures << " failures";
        // Clients that failed together end up over the whole step, not in a
        // corner of it.
        auto const span = longest - shortest;
        EXPECT_LT(lowest - shortest, span / 100) << failures << " failures";
        EXPECT_LT(longest - highest, span / 100) << failures << " failures";
    }
}

TEST(RetryDelay, TheFirstWaitIsNeverUnderASecond)
{
    std::mt19937 source(0x5eed1000u);
    EXPECT_GE(retry_delay(1, LOWEST_DRAW), 1s);
    for (int i = 0; i < 100000; ++i)
        ASSERT_GE(retry_delay(1, static_cast<std::uint32_t>(source())), 1s);
    for (auto const& [failures, shortest, longest] : STEPS)
        EXPECT_GE(shortest, 1s) << failures << " failures";
}

}
