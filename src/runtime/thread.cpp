#include "thread.hpp"

#include "overflow.hpp"
#include "thread_start.hpp"

#include <algorithm>
#include <cstring>

namespace mirtelo::runtime {

namespace {

// Read by the stack-overflow reporter from a signal or exception handler,
// hence a plain array rather than a std::string. Written when the thread is
// named, so the handler never is the first to touch it.
thread_local char t_thread_name[64] = "<unnamed>";

}

void set_current_thread_name(std::string_view name)
{
    auto length = std::min(name.size(), sizeof t_thread_name - 1);
    std::memcpy(t_thread_name, name.data(), length);
    t_thread_name[length] = '\0';
    set_os_thread_name(name);
}

char const* current_thread_name() { return t_thread_name; }

void run_thread_start(ThreadStart& start)
{
    set_current_thread_name(start.name);
    install_stack_overflow_reporter();
    start.job();
}

}
