#pragma once

// What a test program tells its test: "key=value" lines on standard error,
// which Wine hands to a redirected file, flushed line by line so that
// nothing is lost when the program then ends abruptly.

#include <cstdio>
#include <string_view>

namespace mirtelo::test {

inline void report(std::string_view key, std::string_view value)
{
    std::fprintf(stderr, "%.*s=%.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()), value.data());
    std::fflush(stderr);
}

}
