#include "thread.hpp"

#include "fatal.hpp"
#include "overflow.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace mirtelo::runtime {

namespace {

// Read by the overflow reporter from a signal handler, hence a plain array
// in thread-local storage rather than a std::string.
thread_local char t_thread_name[64] = "<unnamed>";

struct ThreadStart {
    std::string name;
    std::function<void()> job;
};

void* thread_entry(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    set_current_thread_name(start->name);
    install_stack_overflow_reporter();
    start->job();
    return nullptr;
}

std::string error_text(int error) { return std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")"; }

}

void set_current_thread_name(std::string_view name)
{
    auto length = std::min(name.size(), sizeof t_thread_name - 1);
    std::memcpy(t_thread_name, name.data(), length);
    t_thread_name[length] = '\0';

    // The kernel keeps at most 15 bytes of a thread's name.
    char os_name[16] {};
    std::memcpy(os_name, name.data(), std::min(name.size(), sizeof os_name - 1));
    pthread_setname_np(pthread_self(), os_name);
}

char const* current_thread_name() { return t_thread_name; }

void run_on_named_thread(std::string_view name, std::size_t stack_size, std::function<void()> job)
{
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes))
        fatal("unable to create thread with 8MiB stack: " + error_text(error));
    // glibc maps the whole size with mmap and commits pages only as they are
    // touched, so this is a reservation like the Windows one.
    if (int error = pthread_attr_setstacksize(&attributes, stack_size))
        fatal("unable to create thread with 8MiB stack: " + error_text(error));

    auto start = std::make_unique<ThreadStart>(ThreadStart { std::string(name), std::move(job) });
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, thread_entry, start.get());
    pthread_attr_destroy(&attributes);
    if (error)
        fatal("unable to create thread with 8MiB stack: " + error_text(error));
    start.release();

    if (int join_error = pthread_join(thread, nullptr))
        fatal("failed to join on thread: " + error_text(join_error));
}

}
