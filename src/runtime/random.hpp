#pragma once

#include "result.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace mirtelo::runtime {

// Fills bytes from the operating system's cryptographic random source.
Result<void> fill_random(std::span<std::uint8_t> bytes);

// One uniform 32-bit value from the same source, or nothing when it failed:
// for choices that have a safe answer without it.
inline std::optional<std::uint32_t> random_u32()
{
    std::uint8_t bytes[4] {};
    if (!fill_random(bytes))
        return std::nullopt;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}
