#pragma once

// One client per profile. Two engines on one profile folder share its
// cookie database and cache and can lose or corrupt both, so the first
// client to start owns the folder and every later launch on the same folder
// hands over to it: the running client brings its window to the front and
// the new process ends before it creates a window or an engine.
//
// Ownership is a mutex named by the identifier and a CRC-32 of the profile
// folder's path, in a private namespace of the user ("<identifier>\<identifier>-<crc>",
// the namespace's boundary holding the user's SID and integrity label, so
// that no other user and no lower-integrity program can take the name;
// on a system without private namespaces, Wine, "Local\<identifier>-<crc>"),
// owned by the thread that runs the message loop. Windows hands an owned
// mutex on as abandoned when its thread ends, however the process ends, so a
// crashed client never blocks the next start. The owner also keeps a
// message-only window of the same name, through which a later launch asks
// for the window and the installer closes the client (a WM_CLOSE to it
// reaches the main window as the close button would). A later launch
// trusts a window of that name only once it has checked that its process
// runs as the same user from the same executable: only then does it hand
// it the right to take the foreground, or ask it anything.
//
// The installer computes the same name (ntdll's RtlComputeCrc32 over the
// same UTF-16 text), so the text hashed here must not change.
//
// Threads: everything runs on the thread that calls Builder::run.

#include "result.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirtelo::shell::win32 {

class PrivateNamespace;

// "<identifier>-<crc>": the CRC-32 (as zlib and RtlComputeCrc32 compute it)
// of the folder's path as UTF-16LE, in eight lower-case hex digits. The mutex is this behind "Local\"; the window
// carries it as its title.
std::wstring instance_name(std::optional<std::wstring> const& profile_folder, std::string_view identifier);

class ProfileOwner {
public:
    // Called on the message-loop thread for every later launch on this
    // profile, and for a WM_CLOSE sent to the instance window.
    using Handler = std::function<void()>;

    // Takes the profile for this process, or hands the launch over to the
    // process that holds it. Returns the owner, or nullptr once the running
    // client has confirmed the hand-over (this process should then end with
    // status 0). Fails when the holder does not answer within
    // `answer_timeout_ms`; a second engine is never the fallback.
    static Result<std::unique_ptr<ProfileOwner>> claim(std::optional<std::wstring> const& profile_folder,
        std::string_view identifier, DWORD answer_timeout_ms = 15000);

    ~ProfileOwner();
    ProfileOwner(ProfileOwner const&) = delete;
    ProfileOwner& operator=(ProfileOwner const&) = delete;

    // Until these are set, a launch is confirmed and nothing moves: the
    // window that is being made comes to the front of its own accord.
    void on_launch(Handler handler) { m_on_launch = std::move(handler); }
    void on_close(Handler handler) { m_on_close = std::move(handler); }

private:
    ProfileOwner(HANDLE mutex, HWND window);

    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM) noexcept;

    HANDLE m_mutex;
    HWND m_window;
    std::unique_ptr<PrivateNamespace> m_namespace;
    Handler m_on_launch;
    Handler m_on_close;
};

// Brings a top-level window to the front, restored when it is minimized.
void bring_to_front(HWND window);

}
