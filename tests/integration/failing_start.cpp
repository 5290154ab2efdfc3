// The client's start-up exactly as the process entry runs it, with a context
// construction function that fails. The shipped program has no switch for
// this: the construction function is app_main's parameter.

#include "lib.hpp"
#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"

namespace {

// What a compiled-in constant that does not parse would give.
mirtelo::Result<mirtelo::AppContext> refuse_to_construct()
{
    return mirtelo::make_error("the test program's context construction refuses to build a context");
}

}

int main()
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();
    mirtelo::app_main(refuse_to_construct);
}
