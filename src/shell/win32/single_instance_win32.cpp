#include "single_instance_win32.hpp"

#include "runtime/win32_text.hpp"
#include "shell/guarded.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <vector>

namespace mirtelo::shell::win32 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t const* INSTANCE_CLASS_NAME = L"MirteloInstance";
// Asks the owner for its window; the answer proves that a client of ours,
// not a stranger's window of the same name, took the request.
constexpr UINT LAUNCH_MESSAGE = WM_APP + 0x4D;
constexpr LRESULT LAUNCH_CONFIRMED = 0x4D69726C; // "Mirl"
constexpr DWORD RETRY_MS = 50;

// The CRC-32 of zlib and of ntdll's RtlComputeCrc32 (reflected polynomial
// 0xEDB88320, initial and final value ~0), so that the installer, which has
// only the system's functions, can name the same mutex.
std::uint32_t crc32(void const* data, std::size_t size)
{
    static constexpr auto TABLE = [] {
        std::array<std::uint32_t, 256> table {};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return table;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    auto const* bytes = static_cast<unsigned char const*>(data);
    for (std::size_t i = 0; i < size; ++i)
        crc = TABLE[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string last_error_text() { return runtime::windows_error_text(GetLastError()); }

// The private-namespace functions, looked up at run time: every Windows
// since Vista has them, Wine (where the tests run) has none but the first.
struct NamespaceApi {
    HANDLE(WINAPI* create_boundary)(LPCWSTR, ULONG);
    BOOL(WINAPI* add_sid)(HANDLE*, PSID);
    BOOL(WINAPI* add_integrity_label)(HANDLE*, PSID);
    VOID(WINAPI* delete_boundary)(HANDLE);
    HANDLE(WINAPI* create_namespace)(LPSECURITY_ATTRIBUTES, LPVOID, LPCWSTR);
    HANDLE(WINAPI* open_namespace)(LPVOID, LPCWSTR);
    BOOLEAN(WINAPI* close_namespace)(HANDLE, ULONG);
};

template<typename Function>
bool find_function(HMODULE module, char const* name, Function& function)
{
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

std::optional<NamespaceApi> namespace_api()
{
    HMODULE const kernel = GetModuleHandleW(L"kernel32.dll");
    NamespaceApi api {};
    if (!kernel || !find_function(kernel, "CreateBoundaryDescriptorW", api.create_boundary)
        || !find_function(kernel, "AddSIDToBoundaryDescriptor", api.add_sid)
        || !find_function(kernel, "AddIntegrityLabelToBoundaryDescriptor", api.add_integrity_label)
        || !find_function(kernel, "DeleteBoundaryDescriptor", api.delete_boundary)
        || !find_function(kernel, "CreatePrivateNamespaceW", api.create_namespace)
        || !find_function(kernel, "OpenPrivateNamespaceW", api.open_namespace)
        || !find_function(kernel, "ClosePrivateNamespace", api.close_namespace))
        return std::nullopt;
    return api;
}

// One piece of a token: TOKEN_USER and TOKEN_MANDATORY_LABEL both start
// with the SID_AND_ATTRIBUTES that names the SID.
std::vector<BYTE> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size < sizeof(SID_AND_ATTRIBUTES))
        return {};
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, kind, buffer.data(), size, &size))
        return {};
    return buffer;
}

PSID sid_of(std::vector<BYTE> const& information)
{
    return information.empty() ? nullptr : reinterpret_cast<SID_AND_ATTRIBUTES const*>(information.data())->Sid;
}

struct TokenIdentity {
    std::vector<BYTE> user;
    std::vector<BYTE> integrity;
};

TokenIdentity identity_of(HANDLE process)
{
    TokenIdentity identity;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return identity;
    identity.user = token_information(token, TokenUser);
    identity.integrity = token_information(token, TokenIntegrityLevel);
    CloseHandle(token);
    return identity;
}

std::wstring image_path(HANDLE process)
{
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size))
        return {};
    path.resize(size);
    return path;
}

}

// The namespace that only this user, at this integrity level, can create
// or open: its boundary holds the user's SID and the integrity label, and
// Windows lets a process use a boundary only with a token that has them.
// Another user, or a lower-integrity program of this user, that makes a
// namespace of the same alias makes another namespace, and cannot take
// the names in this one.
class PrivateNamespace {
public:
    static Result<std::unique_ptr<PrivateNamespace>> open(NamespaceApi const& api, std::wstring const& alias)
    {
        auto const identity = identity_of(GetCurrentProcess());
        if (!sid_of(identity.user) || !sid_of(identity.integrity))
            return make_error("cannot read this process's user and integrity level: " + last_error_text());
        std::unique_ptr<PrivateNamespace> opened(new PrivateNamespace(api));
        opened->m_boundary = api.create_boundary(alias.c_str(), 0);
        if (!opened->m_boundary || !api.add_sid(&opened->m_boundary, sid_of(identity.user))
            || !api.add_integrity_label(&opened->m_boundary, sid_of(identity.integrity)))
            return make_error("cannot describe the instance namespace: " + last_error_text());
        // The namespace's own access list is the token's default one: this
        // user, the system and administrators.
        opened->m_handle = api.create_namespace(nullptr, opened->m_boundary, alias.c_str());
        if (!opened->m_handle && GetLastError() == ERROR_ALREADY_EXISTS)
            opened->m_handle = api.open_namespace(opened->m_boundary, alias.c_str());
        if (!opened->m_handle)
            return make_error("cannot open the instance namespace: " + last_error_text());
        return opened;
    }

    ~PrivateNamespace()
    {
        if (m_handle)
            m_api.close_namespace(m_handle, 0);
        if (m_boundary)
            m_api.delete_boundary(m_boundary);
    }
    PrivateNamespace(PrivateNamespace const&) = delete;
    PrivateNamespace& operator=(PrivateNamespace const&) = delete;

private:
    explicit PrivateNamespace(NamespaceApi const& api)
        : m_api(api)
    {
    }

    NamespaceApi m_api;
    HANDLE m_boundary { nullptr };
    HANDLE m_handle { nullptr };
};

namespace {

bool register_instance_class(WNDPROC procedure)
{
    static bool const registered = [&] {
        WNDCLASSEXW window_class {};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = INSTANCE_CLASS_NAME;
        return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

enum class HandOver { Confirmed, NobodyListens, NoAnswer };

// Whether the instance window's process is a client of this user, run
// from this very executable: anything else that made a window of the same
// class and name (another user's program in the same session, a program
// of this user that squats the name) is given nothing, neither the
// foreground nor the request.
bool is_our_client(HWND window)
{
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    if (!process_id || process_id == GetCurrentProcessId())
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (!process)
        return false;
    auto const theirs = identity_of(process);
    auto const their_image = image_path(process);
    CloseHandle(process);
    auto const ours = identity_of(GetCurrentProcess());
    auto const our_image = image_path(GetCurrentProcess());
    if (!sid_of(theirs.user) || !sid_of(ours.user) || !EqualSid(sid_of(theirs.user), sid_of(ours.user)))
        return false;
    return !our_image.empty() && !their_image.empty()
        && CompareStringOrdinal(our_image.c_str(), static_cast<int>(our_image.size()), their_image.c_str(),
               static_cast<int>(their_image.size()), TRUE)
        == CSTR_EQUAL;
}

// One attempt to reach the owner's window. An owner that has not made its
// window yet, or has just ended, is "nobody listens", and the caller tries
// the mutex again. Windows of the name that are not a client of ours are
// passed over as if they were not there; `strangers` tells that one was.
HandOver hand_over(std::wstring const& name, Clock::time_point deadline, bool& strangers)
{
    HWND owner = nullptr;
    for (HWND found = FindWindowExW(HWND_MESSAGE, nullptr, INSTANCE_CLASS_NAME, name.c_str()); found;
         found = FindWindowExW(HWND_MESSAGE, found, INSTANCE_CLASS_NAME, name.c_str())) {
        if (is_our_client(found)) {
            owner = found;
            break;
        }
        strangers = true;
    }
    if (!owner)
        return HandOver::NobodyListens;
    // This process was started by the user and may take the foreground;
    // the owner may only if it is handed that right, and only now that it
    // is known to be ours.
    DWORD owner_process = 0;
    GetWindowThreadProcessId(owner, &owner_process);
    if (owner_process)
        AllowSetForegroundWindow(owner_process);

    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return HandOver::NoAnswer;
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(owner, LAUNCH_MESSAGE, 0, 0, SMTO_NORMAL, static_cast<UINT>(left), &answer))
        return answer == static_cast<DWORD_PTR>(LAUNCH_CONFIRMED) ? HandOver::Confirmed : HandOver::NobodyListens;
    // A window that went away while asked, as opposed to one that is stuck.
    return IsWindow(owner) ? HandOver::NoAnswer : HandOver::NobodyListens;
}

}

std::wstring instance_name(std::optional<std::wstring> const& profile_folder, std::string_view identifier)
{
    // As the system names the folder: every client of this user and the
    // installer get the same text from the same known folder.
    std::wstring const folder = profile_folder.value_or(std::wstring());
    wchar_t crc[9] {};
    std::swprintf(crc, 9, L"%08x", static_cast<unsigned>(crc32(folder.data(), folder.size() * sizeof(wchar_t))));
    return runtime::widen(identifier) + L"-" + crc;
}

Result<std::unique_ptr<ProfileOwner>> ProfileOwner::claim(std::optional<std::wstring> const& profile_folder,
    std::string_view identifier, DWORD answer_timeout_ms)
{
    auto const name = instance_name(profile_folder, identifier);
    auto const readable_folder = profile_folder ? runtime::narrow(*profile_folder) : std::string("(the web view's default)");
    // The mutex lives in this user's private namespace, where no other
    // user and no program of lower integrity can take its name first. A
    // system without private namespaces (Wine) keeps the session's name.
    std::unique_ptr<PrivateNamespace> private_namespace;
    std::wstring mutex_name = L"Local\\" + name;
    if (auto api = namespace_api()) {
        auto const alias = runtime::widen(identifier);
        auto opened = PrivateNamespace::open(*api, alias);
        if (!opened)
            return opened.error();
        private_namespace = std::move(*opened);
        mutex_name = alias + L"\\" + name;
    }
    // Not inheritable: the engine's processes must not keep it after a crash.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    if (!mutex)
        return make_error("cannot create the instance mutex: " + last_error_text());
    bool strangers = false;

    auto const deadline = Clock::now() + std::chrono::milliseconds(answer_timeout_ms);
    while (true) {
        DWORD const waited = WaitForSingleObject(mutex, 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            // Abandoned: the last owner ended without letting go; the
            // profile is free all the same.
            if (!register_instance_class(window_procedure)) {
                ReleaseMutex(mutex);
                CloseHandle(mutex);
                return make_error("cannot register the instance window class: " + last_error_text());
            }
            std::unique_ptr<ProfileOwner> owner(new ProfileOwner(mutex, nullptr));
            owner->m_namespace = std::move(private_namespace);
            owner->m_window = CreateWindowExW(0, INSTANCE_CLASS_NAME, name.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                nullptr, GetModuleHandleW(nullptr), owner.get());
            if (!owner->m_window)
                return make_error("cannot create the instance window: " + last_error_text());
            return owner;
        }
        if (waited != WAIT_TIMEOUT) {
            auto const error = last_error_text();
            CloseHandle(mutex);
            return make_error("cannot wait for the instance mutex: " + error);
        }

        auto const handed = hand_over(name, deadline, strangers);
        if (handed == HandOver::Confirmed) {
            CloseHandle(mutex);
            return std::unique_ptr<ProfileOwner>();
        }
        if (handed == HandOver::NoAnswer) {
            CloseHandle(mutex);
            return make_error("another Mirtelo runs with the profile " + readable_folder + " and did not answer within "
                + std::to_string(answer_timeout_ms / 1000) + " s");
        }
        // The owner is starting (it owns the mutex before it makes its
        // window) or ending.
        if (Clock::now() >= deadline) {
            CloseHandle(mutex);
            if (strangers)
                return make_error("the profile " + readable_folder + " is held, and its instance window belongs to a "
                    "program that is not this user's Mirtelo: nothing was handed over");
            return make_error("another Mirtelo holds the profile " + readable_folder + " but cannot be reached");
        }
        Sleep(RETRY_MS);
    }
}

ProfileOwner::ProfileOwner(HANDLE mutex, HWND window)
    : m_mutex(mutex)
    , m_window(window)
{
}

ProfileOwner::~ProfileOwner()
{
    if (m_window) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    ReleaseMutex(m_mutex);
    CloseHandle(m_mutex);
    // The namespace goes last: the mutex's name is found through it.
    m_namespace.reset();
}

LRESULT CALLBACK ProfileOwner::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    auto* owner = reinterpret_cast<ProfileOwner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE: {
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
    }
    case LAUNCH_MESSAGE:
        if (owner && owner->m_on_launch)
            guarded("a later launch", [&] { owner->m_on_launch(); });
        return LAUNCH_CONFIRMED;
    case WM_CLOSE:
        // The installer's request: the client closes as its window's close
        // button would have it. The instance window itself stays until then.
        if (owner && owner->m_on_close)
            guarded("a request to close", [&] { owner->m_on_close(); });
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void bring_to_front(HWND window)
{
    if (!IsWindow(window) || !IsWindowVisible(window))
        return;
    if (IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

}
