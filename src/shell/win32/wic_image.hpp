#pragma once

// Pictures decoded by the system's imaging component, for the operations
// that read images and for the window's own first look.
//
// Threads: any thread where COM has been initialised.

#include "operations.hpp"
#include "result.hpp"

#include <cstdint>
#include <span>

namespace mirtelo::shell::win32 {

// The first frame of any format the system decodes, as straight-alpha
// RGBA. A picture of more than 64 MiB of pixels is refused before it is
// unpacked, so that a small file cannot unpack into gigabytes.
Result<Image> decode_with_wic(std::span<std::uint8_t const> bytes);

}
