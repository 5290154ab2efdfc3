#include "lib.hpp"
#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"

#include <windows.h>

// The Windows process entry (a GUI program: no console). The command line
// is ignored: everything the client needs is compiled in.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();
    mirtelo::app_main();
}
