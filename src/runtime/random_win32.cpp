/*
 * Fills the span through BCryptGenRandom in chunks and stops at the first failure; an empty span
 * succeeds without a call.
 */
#include "random.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace mirtelo::runtime {

Result<void> fill_random(std::span<std::uint8_t> bytes)
{
    auto* data = bytes.data();
    auto remaining = bytes.size();
    while (remaining > 0) {
        // The count parameter is a 32-bit ULONG, so a span of 0x100000001 bytes takes two calls,
        // for 0xFFFFFFFF and 2 bytes.
        auto const chunk = static_cast<ULONG>(std::min<std::size_t>(remaining, ULONG_MAX));
        NTSTATUS const status = BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            // An NTSTATUS, which FormatMessage does not know.
            char text[64];
            std::snprintf(text, sizeof text, "BCryptGenRandom failed with status 0x%08lX", static_cast<unsigned long>(status));
            return make_error(text);
        }
        data += chunk;
        remaining -= chunk;
    }
    return {};
}

}
