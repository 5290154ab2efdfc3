#include "lib.hpp"
#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"

// Arguments are ignored: everything the client needs is compiled in.
int main()
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();
    mirtelo::app_main();
}
