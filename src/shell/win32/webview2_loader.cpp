#include "webview2_loader.hpp"

#include "com_support.hpp"
#include "runtime/win32_text.hpp"

#include <algorithm>
#include <atomic>
#include <cwchar>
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

LPWSTR co_task_copy(wchar_t const* text)
{
    auto const length = wcslen(text) + 1;
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(length * sizeof(wchar_t)));
    if (copy)
        std::copy_n(text, length, copy);
    return copy;
}

// The oldest runtime the client is written for: the one its first SDK
// (1.0.1150.38) targeted. The loader refuses runtimes older than the
// target, and without options it would take the vendored SDK's, which
// would turn away every runtime the client still works with.
constexpr wchar_t const* TARGET_RUNTIME_VERSION = L"99.0.1150.38";

// What the client asks of the environment. mingw-w64 has no WRL for the
// SDK's own options class, so this is the two interfaces by hand. Every
// setting but these two keeps the runtime's default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions2 {
public:
    virtual ~EnvironmentOptions() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions))
            *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        else if (IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions2))
            *out = static_cast<ICoreWebView2EnvironmentOptions2*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG const left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return text(L"", value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return text(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override
    {
        return text(TARGET_RUNTIME_VERSION, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override { return flag(FALSE, value); }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

    // One profile, one engine: a second process that tries the same
    // profile folder (another build, a stale engine) is refused instead of
    // sharing it.
    HRESULT STDMETHODCALLTYPE get_ExclusiveUserDataFolderAccess(BOOL* value) override { return flag(TRUE, value); }
    HRESULT STDMETHODCALLTYPE put_ExclusiveUserDataFolderAccess(BOOL) override { return E_NOTIMPL; }

private:
    static HRESULT text(wchar_t const* value, LPWSTR* out)
    {
        if (!out)
            return E_POINTER;
        *out = co_task_copy(value);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT flag(BOOL value, BOOL* out)
    {
        if (!out)
            return E_POINTER;
        *out = value;
        return S_OK;
    }

    std::atomic<ULONG> m_references { 1 };
};
#pragma GCC diagnostic pop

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
        auto const error = GetLastError();
        if (GetFileAttributesW(loader.m_path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return make_error("the web view loader " + shown + " is missing; reinstall the application");
        return make_error("the web view loader " + shown + " cannot be loaded: " + runtime::windows_error_text(error));
    }
    loader.m_create_environment = loader_function<CreateEnvironment>(module, "CreateCoreWebView2EnvironmentWithOptions");
    loader.m_get_version = loader_function<GetVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
    loader.m_get_version_with_options =
        loader_function<GetVersionWithOptions>(module, "GetAvailableCoreWebView2BrowserVersionStringWithOptions");
    if (!loader.m_create_environment || !loader.m_get_version) {
        FreeLibrary(module);
        return make_error("the web view loader " + shown + " is damaged: it lacks the functions the client calls");
    }
    return loader;
}

std::optional<std::wstring> WebView2Loader::available_runtime_version() const
{
    CoTaskString version;
    // Loaders from SDK 1.0.2739 on judge runtimes by the options' target:
    // without them they take the SDK's own, newer than runtimes the client
    // works with, and find "no runtime" where there is one.
    HRESULT const found = m_get_version_with_options
        ? m_get_version_with_options(nullptr, ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions).get(), version.put())
        : m_get_version(nullptr, version.put());
    if (FAILED(found))
        return std::nullopt;
    auto text = version.text();
    if (text.empty())
        return std::nullopt;
    return text;
}

HRESULT WebView2Loader::create_environment(wchar_t const* user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const
{
    auto options = ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions);
    return m_create_environment(nullptr, user_data_folder, options.get(), handler);
}

}
