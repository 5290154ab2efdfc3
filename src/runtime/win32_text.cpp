/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into readable messages. Both
 * conversions call the API twice, first to measure and then to fill a string of that size; empty
 * input, input longer than INT_MAX units or a failed measurement gives an empty string. Error text
 * is fetched as UTF-16 and passed through narrow.
 */
#include "win32_text.hpp"

#include <windows.h>

#include <climits>

namespace mirtelo::runtime {

std::wstring widen(std::string_view utf8)
{
    if (utf8.empty() || utf8.size() > INT_MAX)
        return {};
    auto const length = static_cast<int>(utf8.size());
    // With an explicit length the view needs no terminator, and the count includes none.
    int const needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (needed <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
    return wide;
}

std::string narrow(std::wstring_view utf16)
{
    if (utf16.empty() || utf16.size() > INT_MAX)
        return {};
    auto const length = static_cast<int>(utf16.size());
    int const needed = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return {};
    std::string text(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, text.data(), needed, nullptr, nullptr);
    return text;
}

std::string windows_error_text(unsigned long code)
{
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address through this argument, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
    // since no arguments are passed.
    DWORD const length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (length > 0 && buffer) {
        message = narrow(std::wstring_view(buffer, length));
        // System messages end with ".\r\n"; the report adds its own line end.
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.'))
            message.pop_back();
    }
    if (buffer)
        LocalFree(buffer);
    if (message.empty())
        message = "unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

}
