#pragma once

// The fatal-error path: one report on standard error (the failing thread's
// name, the source location and the message), then the process ends at
// once through the platform's fail-fast service. No clean-up runs.

#include <source_location>
#include <string_view>

namespace mirtelo::runtime {

[[noreturn]] void fatal(std::string_view message,
    std::source_location where = std::source_location::current());

// Ends the process without clean-up: abort() on POSIX, __fastfail with
// FAST_FAIL_FATAL_APP_EXIT (7) on Windows.
[[noreturn]] void fail_fast();

}
