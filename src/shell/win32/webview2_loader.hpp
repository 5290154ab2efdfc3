#pragma once

// The vendor's WebView2Loader.dll, which ships beside the executable and
// finds the web view runtime (every channel, and the documented overrides).
// Loaded by full path from the executable's own folder, never through the
// DLL search path, where another folder could put a DLL of that name first.

#include "result.hpp"

#include <windows.h>

#include <WebView2.h>

#include <optional>
#include <string>

namespace mirtelo::shell::win32 {

inline constexpr wchar_t const* LOADER_FILE_NAME = L"WebView2Loader.dll";

class WebView2Loader {
public:
    // The loader beside the running executable. A missing file, or one
    // without the two functions the client calls, is a damaged installation
    // and an error that names the file. The DLL stays loaded for the life
    // of the process.
    static Result<WebView2Loader> load();

    // The version of the runtime that environment creation would use, or
    // nothing when the loader finds none.
    std::optional<std::wstring> available_runtime_version() const;

    // Starts creating the environment with this user data folder (null: the
    // runtime's default); the handler runs later on this thread.
    HRESULT create_environment(wchar_t const* user_data_folder,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

    std::wstring const& path() const { return m_path; }

private:
    using CreateEnvironment = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browser_executable_folder, PCWSTR user_data_folder,
        ICoreWebView2EnvironmentOptions* options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
    using GetVersion = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browser_executable_folder, LPWSTR* version);
    using GetVersionWithOptions = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browser_executable_folder,
        ICoreWebView2EnvironmentOptions* options, LPWSTR* version);

    std::wstring m_path;
    CreateEnvironment m_create_environment { nullptr };
    GetVersion m_get_version { nullptr };
    // Only in loaders from SDK 1.0.2739 on.
    GetVersionWithOptions m_get_version_with_options { nullptr };
};

}
