#include "overflow.hpp"

#include "fatal.hpp"
#include "thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mirtelo::runtime {

namespace {

// The lowest usable address of the thread's stack and the size of the
// no-access area below it. A fault in that area is the thread running off
// its stack; any other fault is someone else's bug and keeps its default
// behaviour.
struct StackBounds {
    std::uintptr_t low { 0 };
    std::uintptr_t guard { 0 };
};

// Room for the handler itself: the faulting stack has none left. Released
// when its thread ends.
class AlternateStack {
public:
    void install()
    {
        if (m_memory)
            return;
        std::size_t const size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
        m_memory = std::malloc(size);
        if (!m_memory)
            fatal("no memory for the stack-overflow reporter");
        stack_t stack {};
        stack.ss_sp = m_memory;
        stack.ss_size = size;
        sigaltstack(&stack, nullptr);
    }

    ~AlternateStack()
    {
        if (!m_memory)
            return;
        stack_t disable {};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        std::free(m_memory);
    }

private:
    void* m_memory { nullptr };
};

thread_local StackBounds t_bounds;
thread_local AlternateStack t_alternate_stack;

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

void write_all(char const* text)
{
    auto length = std::strlen(text);
    while (length > 0) {
        auto written = ::write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void on_fault(int signal, siginfo_t* info, void* context)
{
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (t_bounds.low != 0 && address < t_bounds.low + 4096 && address + t_bounds.guard >= t_bounds.low) {
        // Only async-signal-safe calls from here on.
        write_all("\nMirtelo: thread '");
        write_all(current_thread_name());
        write_all("' has overflowed its stack\n");
        fail_fast();
    }

    // Not ours: restore what was there before and let the fault happen again.
    auto const& previous = signal == SIGBUS ? g_previous_bus : g_previous_segv;
    sigaction(signal, &previous, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction)
        previous.sa_sigaction(signal, info, context);
}

void install_handler()
{
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
    sigaction(SIGBUS, &action, &g_previous_bus);
}

StackBounds current_stack_bounds()
{
    StackBounds bounds;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return bounds;
    void* address = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    pthread_attr_getstack(&attributes, &address, &size);
    pthread_attr_getguardsize(&attributes, &guard);
    pthread_attr_destroy(&attributes);
    bounds.low = reinterpret_cast<std::uintptr_t>(address);
    // The main thread's guard is the kernel's gap below the stack limit
    // (256 pages by default), which glibc does not report.
    bounds.guard = guard != 0 ? guard : 1024 * 1024;
    return bounds;
}

}

void install_stack_overflow_reporter()
{
    static std::once_flag once;
    std::call_once(once, install_handler);

    t_alternate_stack.install();
    t_bounds = current_stack_bounds();
}

}
