#include "thread.hpp"

#include "fatal.hpp"
#include "thread_start.hpp"
#include "win32_text.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace mirtelo::runtime {

namespace {

DWORD WINAPI thread_entry(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    run_thread_start(*start);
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

void set_os_thread_name(std::string_view name)
{
    // A name is a debugging aid; a system that refuses it changes nothing.
    if (auto function = set_thread_description())
        (void)function(GetCurrentThread(), widen(name).c_str());
}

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
