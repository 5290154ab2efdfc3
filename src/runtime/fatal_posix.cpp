#include "fatal.hpp"

#include <cstdlib>

namespace mirtelo::runtime {

void fail_fast()
{
    // abort() runs no atexit handlers and no destructors, and a parent sees
    // SIGABRT: the POSIX counterpart of fail-fast termination.
    std::abort();
}

}
