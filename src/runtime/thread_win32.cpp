#include "thread.hpp"

#include "fatal.hpp"
#include "overflow.hpp"
#include "win32_text.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace mirtelo::runtime {

namespace {

// Read by the stack-overflow reporter from an exception handler, hence a
// plain array rather than a std::string. Written when the thread is named,
// so the handler never is the first to touch it.
thread_local char t_thread_name[64] = "<unnamed>";

struct ThreadStart {
    std::string name;
    std::function<void()> job;
};

DWORD WINAPI thread_entry(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    set_current_thread_name(start->name);
    install_stack_overflow_reporter();
    start->job();
    return 0;
}

// Windows 10 1607 and later have it; earlier systems keep unnamed threads.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFunction set_thread_description()
{
    static auto const function = [] {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        return kernel32 ? reinterpret_cast<SetThreadDescriptionFunction>(
                   reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription")))
                        : nullptr;
    }();
    return function;
}

}

void set_current_thread_name(std::string_view name)
{
    auto length = std::min(name.size(), sizeof t_thread_name - 1);
    std::memcpy(t_thread_name, name.data(), length);
    t_thread_name[length] = '\0';

    // A name is a debugging aid; a system that refuses it changes nothing.
    if (auto function = set_thread_description())
        (void)function(GetCurrentThread(), widen(name).c_str());
}

char const* current_thread_name() { return t_thread_name; }

void run_on_named_thread(std::string_view name, std::size_t stack_size, std::function<void()> job)
{
    auto start = std::make_unique<ThreadStart>(ThreadStart { std::string(name), std::move(job) });
    // With STACK_SIZE_PARAM_IS_A_RESERVATION the size is address space set
    // aside, not memory committed up front; pages are committed as the
    // stack grows into them.
    HANDLE thread = CreateThread(nullptr, stack_size, thread_entry, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread)
        fatal("unable to create thread with 8MiB stack: " + windows_error_text(GetLastError()));
    start.release();

    if (WaitForSingleObject(thread, INFINITE) == WAIT_FAILED)
        fatal("failed to join on thread: " + windows_error_text(GetLastError()));
    CloseHandle(thread);
}

}
