#include "back_off.hpp"

#include <algorithm>
#include <limits>

namespace mirtelo {

// "Equal jitter": each wait is drawn uniformly in the upper half of its step,
// [d/2, d], with d doubling from 3 s to a minute. Full jitter ([0, d]) would
// spread a fleet as well, but puts no floor under a wait: once grown, its
// waits average 30 s instead of 45 s, so a fleet asks a service that is down
// half as often again, and a service that comes back meets the fleet at
// 1/30 of it per second at first, twice the average of the minute in which
// they all come back. The decorrelated form draws from the previous wait
// rather than the failure count, so a client may go back to asking every
// second late in an outage. With equal jitter no wait is under 1.5 s, none
// is shorter than the one before it until the waits reach the minute, and
// none is longer than the plain doubling's (bench/fleet_outage.cpp shows
// what that does for 100,000 clients).
RetryStep retry_step(unsigned failures)
{
    auto longest = FIRST_RETRY_DELAY;
    for (unsigned i = 1; i < failures && longest < LONGEST_RETRY_DELAY; ++i)
        longest *= 2;
    longest = std::min(longest, LONGEST_RETRY_DELAY);
    return { longest / 2, longest };
}

std::chrono::milliseconds retry_delay(unsigned failures, std::optional<std::uint32_t> draw)
{
    auto const step = retry_step(failures);
    auto const span = static_cast<std::uint64_t>((step.longest - step.shortest).count());
    // Scaled, not taken modulo the span: every millisecond from the
    // shortest to the longest, both included, is as likely as any other.
    std::uint64_t const position = draw.value_or(std::numeric_limits<std::uint32_t>::max());
    auto const offset = ((span + 1) * position) >> 32;
    return step.shortest + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(offset));
}

}
