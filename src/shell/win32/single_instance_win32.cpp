#include "single_instance_win32.hpp"

#include "runtime/win32_text.hpp"
#include "shell/guarded.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cwchar>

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

// One attempt to reach the owner's window. An owner that has not made its
// window yet, or has just ended, is "nobody listens", and the caller tries
// the mutex again.
HandOver hand_over(std::wstring const& name, Clock::time_point deadline)
{
    HWND owner = FindWindowExW(HWND_MESSAGE, nullptr, INSTANCE_CLASS_NAME, name.c_str());
    if (!owner)
        return HandOver::NobodyListens;
    // This process was started by the user and may take the foreground;
    // the owner may only if it is handed that right.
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
    // Not inheritable: the engine's processes must not keep it after a crash.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
    if (!mutex)
        return make_error("cannot create the instance mutex: " + last_error_text());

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

        auto const handed = hand_over(name, deadline);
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
