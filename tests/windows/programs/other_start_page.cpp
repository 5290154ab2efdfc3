// Starts the client's start-up code with its own context, except that the
// window starts on a built-in address other than the start page: the
// window must then draw no logo of its own over that page.

#include "lib.hpp"
#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"

#include <windows.h>

namespace {

mirtelo::Result<mirtelo::AppContext> other_start_page()
{
    auto context = mirtelo::make_context();
    if (context && !context->config.windows.empty())
        context->config.windows.front().start_address = "help.html";
    return context;
}

}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();
    mirtelo::app_main(other_start_page);
}
