#pragma once

#include "result.hpp"

#include <cstdint>
#include <span>

namespace mirtelo::runtime {

// Fills bytes from the operating system's cryptographic random source.
Result<void> fill_random(std::span<std::uint8_t> bytes);

}
