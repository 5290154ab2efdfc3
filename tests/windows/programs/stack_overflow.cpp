// Runs off the end of a stack after the client's own start-up preparation:
// on the main thread ("main" as the argument) or inside the context
// construction function on the context-creation thread (any other
// argument). The overflow reporter must name the thread and end the process.

#include "lib.hpp"
#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

// Read on every call, so the compiler can neither prove the recursion
// endless nor turn it into a loop.
volatile bool g_stop = false;

[[gnu::noinline]] std::size_t descend(std::size_t depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (g_stop)
        return depth;
    return descend(depth + 1) + static_cast<std::size_t>(frame[0]);
}

mirtelo::Result<mirtelo::AppContext> overflowing_construction()
{
    descend(0);
    return mirtelo::make_error("the stack did not overflow");
}

}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();
    if (__argc > 1 && std::wcscmp(__wargv[1], L"main") == 0)
        descend(0);
    mirtelo::app_main(overflowing_construction);
}
