// Overflows a stack the way the client's threads could, with the reporter
// installed as the process entry installs it.
//
//     mirtelo_overflow_probe thread   recursion on a thread made by
//                                     run_on_named_thread ("deep-recursion")
//     mirtelo_overflow_probe main     recursion on the main thread ("main")
//     mirtelo_overflow_probe fault    a stray write on that named thread: a
//                                     crash, but no overflow

#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::string_view PROBE_THREAD_NAME = "deep-recursion";

// Read at every level so the recursion can neither be folded into a loop nor
// proven endless by the compiler.
volatile bool g_stop = false;

[[gnu::noinline]] std::size_t recurse(std::size_t depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (g_stop)
        return depth;
    return recurse(depth + 1) + static_cast<std::size_t>(frame[0]);
}

int* volatile g_nowhere = nullptr;

}

int main(int argc, char** argv)
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();

    char const* mode = argc > 1 ? argv[1] : "thread";
    if (std::strcmp(mode, "main") == 0) {
        std::printf("%zu\n", recurse(0));
        return 0;
    }
    bool const fault = std::strcmp(mode, "fault") == 0;
    if (!fault && std::strcmp(mode, "thread") != 0) {
        std::fprintf(stderr, "usage: mirtelo_overflow_probe [thread|main|fault]\n");
        return 2;
    }
    mirtelo::runtime::run_on_named_thread(PROBE_THREAD_NAME, mirtelo::runtime::CONTEXT_THREAD_STACK_SIZE, [fault] {
        if (fault)
            *g_nowhere = 1;
        else
            std::printf("%zu\n", recurse(0));
    });
    return 0;
}
