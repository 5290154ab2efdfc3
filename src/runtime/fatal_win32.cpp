#include "fatal.hpp"

namespace mirtelo::runtime {

void fail_fast()
{
    // __fastfail(FAST_FAIL_FATAL_APP_EXIT). mingw-w64 has no intrinsic for
    // it, so raise the interrupt it stands for, with the code in ECX. The
    // system ends the process at once with STATUS_STACK_BUFFER_OVERRUN
    // (0xC0000409): no exception handler, no atexit, no destructor runs.
    asm volatile("int $0x29" : : "c"(7) : "memory");
    __builtin_unreachable();
}

}
