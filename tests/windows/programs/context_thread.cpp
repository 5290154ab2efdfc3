// Starts the client's start-up code with a construction function that
// reports the thread it runs on: its name as this process keeps it and as
// Windows keeps it, and its stack reservation. The main thread reports the
// same first; then the program ends with 0.

#include "lib.hpp"
#include "report.hpp"
#include "runtime/overflow.hpp"
#include "runtime/thread.hpp"
#include "runtime/win32_text.hpp"

#include <windows.h>

#include <string>

namespace {

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

std::string os_thread_name()
{
    auto function = reinterpret_cast<GetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!function)
        return "<no GetThreadDescription>";
    PWSTR description = nullptr;
    if (FAILED(function(GetCurrentThread(), &description)))
        return "<failed>";
    std::string name = mirtelo::runtime::narrow(description ? description : L"");
    LocalFree(description);
    return name;
}

void report_current_thread(std::string const& prefix)
{
    mirtelo::test::report(prefix + ".name", mirtelo::runtime::current_thread_name());
    mirtelo::test::report(prefix + ".description", os_thread_name());

    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    mirtelo::test::report(prefix + ".stack_reserved", std::to_string(high - low));
}

mirtelo::Result<mirtelo::AppContext> inspect_context_thread()
{
    report_current_thread("context");
    ExitProcess(0);
}

}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    mirtelo::runtime::install_stack_overflow_reporter();
    report_current_thread("main");
    mirtelo::app_main(inspect_context_thread);
}
