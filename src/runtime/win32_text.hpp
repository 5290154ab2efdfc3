#pragma once

// Text at the edge of the Windows API: UTF-8 inside the client, UTF-16 in
// every wide-character call, and one readable form for system error codes.
// Windows build only (win32_text.cpp).

#include <string>
#include <string_view>

namespace mirtelo::runtime {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a GetLastError code (or an HRESULT), followed by
// " (os error N)", the same shape as the POSIX build's errno text.
std::string windows_error_text(unsigned long code);

}
