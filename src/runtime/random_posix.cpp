/*
 * Fills the span with getrandom, looping until the whole span is written.
 */
#include "random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mirtelo::runtime {

Result<void> fill_random(std::span<std::uint8_t> bytes)
{
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error(std::string("getrandom: ") + std::strerror(errno));
        }
        // getrandom may return fewer bytes than asked for, so the next call starts after those
        // already written.
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}
