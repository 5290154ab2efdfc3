#pragma once

// When a page that could not be shown is tried again by itself. A service
// that restarts, a name server that fails or a gateway that answers 503 fails
// every client at the same moment; if each then waited the same time, the
// whole fleet would come back in one instant, step after step, and the last
// step would meet a service that has just come back. So each client draws
// its own wait within the step.

#include <chrono>
#include <cstdint>
#include <optional>

namespace mirtelo {

// The range the wait after `failures` failed loads of one page in a row (1
// for the first) is drawn from. The longest delays double from a few seconds
// to a minute and then stay there; each step's shortest is half its longest.
struct RetryStep {
    std::chrono::milliseconds shortest;
    std::chrono::milliseconds longest;

    bool operator==(RetryStep const&) const = default;
};
RetryStep retry_step(unsigned failures);

inline constexpr std::chrono::milliseconds FIRST_RETRY_DELAY { 3000 };
inline constexpr std::chrono::milliseconds LONGEST_RETRY_DELAY { 60000 };

// The wait itself: `draw` is a uniform 32-bit value from the platform's
// random source, 0 giving the step's shortest delay and UINT32_MAX its
// longest. Nothing (a random source that failed) waits the longest: late,
// never sooner than the schedule.
std::chrono::milliseconds retry_delay(unsigned failures, std::optional<std::uint32_t> draw);

}
