#include "overflow.hpp"

#include "thread.hpp"

#include <windows.h>

#include <cstring>
#include <mutex>

namespace mirtelo::runtime {

namespace {

// What the guarantee leaves the handler once the guard page is gone: enough
// for a few calls and one write, nothing that allocates.
constexpr ULONG STACK_GUARANTEE = 20480;

// STATUS_STACK_OVERFLOW, the status a parent sees for a thread that ran off
// its stack.
constexpr UINT STACK_OVERFLOW_EXIT_CODE = 0xC00000FD;

void write_all(HANDLE stream, char const* text)
{
    auto length = static_cast<DWORD>(std::strlen(text));
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(stream, text, length, &written, nullptr) || written == 0)
            return;
        text += written;
        length -= written;
    }
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* exception) noexcept
{
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW)
        return EXCEPTION_CONTINUE_SEARCH;

    HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream && stream != INVALID_HANDLE_VALUE) {
        write_all(stream, "\nMirtelo: thread '");
        write_all(stream, current_thread_name());
        write_all(stream, "' has overflowed its stack\n");
    }
    // End the whole process here: left to the system, a worker thread can
    // die alone (Wine does that) while the others carry on without it.
    TerminateProcess(GetCurrentProcess(), STACK_OVERFLOW_EXIT_CODE);
    return EXCEPTION_CONTINUE_SEARCH;
}

void install_handler()
{
    AddVectoredExceptionHandler(1, on_exception);
}

}

void install_stack_overflow_reporter()
{
    static std::once_flag once;
    std::call_once(once, install_handler);

    ULONG guarantee = STACK_GUARANTEE;
    SetThreadStackGuarantee(&guarantee);
}

}
