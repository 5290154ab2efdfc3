// Starts the client's start-up code with a construction function that
// fails: the fatal-error path must report it, naming the context-creation
// thread, and end the process by fail-fast before any window exists.

#include "lib.hpp"
#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"

#include <windows.h>

namespace {

mirtelo::Result<mirtelo::AppContext> failing_construction()
{
    return mirtelo::make_error("the test construction fails on purpose");
}

}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();
    mirtelo::app_main(failing_construction);
}
