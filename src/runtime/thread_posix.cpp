#include "thread.hpp"

#include "fatal.hpp"
#include "thread_start.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace mirtelo::runtime {

namespace {

void* thread_entry(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    run_thread_start(*start);
    return nullptr;
}

std::string error_text(int error) { return std::strerror(error) + std::string(" (os error ") + std::to_string(error) + ")"; }

}

void set_os_thread_name(std::string_view name)
{
    // The kernel keeps at most 15 bytes of a thread's name.
    char os_name[16] {};
    std::memcpy(os_name, name.data(), std::min(name.size(), sizeof os_name - 1));
    pthread_setname_np(pthread_self(), os_name);
}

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
