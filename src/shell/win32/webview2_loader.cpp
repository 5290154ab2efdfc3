/*
 * Works out the executable's folder, loads the loader DLL from it by full path and keeps pointers
 * to two of its functions. The other two methods call through those pointers unchecked, so they
 * need an object that load() returned. The module is not freed after success, which keeps the
 * pointers valid in copies too.
 */
#include "webview2_loader.hpp"

#include "com_support.hpp"
#include "runtime/win32_text.hpp"

#include <vector>

namespace mirtelo::shell::win32 {

namespace {

// The folder of the running executable, with its trailing backslash.
Result<std::wstring> executable_folder()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD const length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return make_error("cannot name the executable's folder: " + runtime::windows_error_text(GetLastError()));
        // A path that does not fit is cut off and the buffer's size returned, so only a smaller
        // length proves the path whole. With 260 characters of room, a result of 260 means another
        // try with 520.
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            auto const slash = path.find_last_of(L"\\/");
            if (slash == std::wstring::npos)
                return make_error("cannot name the executable's folder: its path has no folder");
            // Keeps the separator, so a file name can be appended directly: C:\App\x.exe has its
            // last one at index 6 and is cut to 7 characters.
            path.resize(slash + 1);
            return path;
        }
        buffer.resize(buffer.size() * 2);
    }
}

template<typename Function>
Function loader_function(HMODULE module, char const* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}

Result<WebView2Loader> WebView2Loader::load()
{
    auto folder = executable_folder();
    if (!folder)
        return folder.error();
    WebView2Loader loader;
    loader.m_path = *folder + LOADER_FILE_NAME;
    auto const shown = runtime::narrow(loader.m_path);

    // Full path, and the loader's own dependencies searched from its folder
    // and the system's, never from the current directory.
    HMODULE module = LoadLibraryExW(loader.m_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        // Read at once, because the attribute check below can overwrite the thread's last error.
        auto const error = GetLastError();
        if (GetFileAttributesW(loader.m_path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return make_error("the web view loader " + shown + " is missing; reinstall the application");
        return make_error("the web view loader " + shown + " cannot be loaded: " + runtime::windows_error_text(error));
    }
    loader.m_create_environment = loader_function<CreateEnvironment>(module, "CreateCoreWebView2EnvironmentWithOptions");
    loader.m_get_version = loader_function<GetVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
    if (!loader.m_create_environment || !loader.m_get_version) {
        FreeLibrary(module);
        return make_error("the web view loader " + shown + " is damaged: it lacks the functions the client calls");
    }
    return loader;
}

// A failed call and an empty version both count as no runtime. The null asks for no particular
// browser folder, as create_environment does, so both look for the same runtime.
std::optional<std::wstring> WebView2Loader::available_runtime_version() const
{
    CoTaskString version;
    if (FAILED(m_get_version(nullptr, version.put())))
        return std::nullopt;
    auto text = version.text();
    if (text.empty())
        return std::nullopt;
    return text;
}

HRESULT WebView2Loader::create_environment(wchar_t const* user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const
{
    return m_create_environment(nullptr, user_data_folder, nullptr, handler);
}

}
