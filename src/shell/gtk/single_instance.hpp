#pragma once

// One client per profile. Two web engines on one profile folder share its
// cookie database and cache and can lose or corrupt both, so the first
// client to start owns the folder and every later launch on the same folder
// hands over to it: the running client brings its window to the front and
// the new process ends without starting an engine.
//
// Ownership is an flock(2) on "instance.lock" in the profile folder. The
// kernel drops it when the owner ends, however it ends, so a crashed client
// never blocks the next start, and no session bus is needed. A later launch
// reaches the owner through a unix socket in the user's runtime folder
// ($XDG_RUNTIME_DIR, or GLib's fallback when it is unset), named by the
// identifier and a hash of the profile folder's real path, because a socket
// path must fit in 108 bytes and a profile folder need not.

#include "result.hpp"

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo::shell::gtk {

class ProfileOwner {
public:
    // Called on the main thread for every later launch on this profile,
    // with that launch's startup notification id (empty when it had none).
    using LaunchHandler = std::function<void(std::string const& startup_id)>;

    // Takes the profile for this process, or hands the launch over to the
    // process that holds it. Returns the owner, or nullptr once the running
    // client has confirmed the hand-over (this process should then end with
    // status 0). Fails when the folder cannot be locked, or when the holder
    // does not answer within `answer_timeout_ms`; a second engine is never
    // the fallback. Called before GTK starts: it needs no display.
    static Result<std::unique_ptr<ProfileOwner>> claim(std::string const& profile_folder,
        std::string_view identifier, std::string const& startup_id, int answer_timeout_ms = 15000);

    ~ProfileOwner();
    ProfileOwner(ProfileOwner const&) = delete;
    ProfileOwner& operator=(ProfileOwner const&) = delete;

    // Starts answering later launches on the default GLib main context.
    // Launches that came before this call wait in the socket's queue. At
    // most 8 connections are open at once; at that cap, or when accept
    // runs out of descriptors, the socket is left unwatched until one ends
    // or 100 ms have passed, and then connections that have been open that
    // long without sending their request are closed to make room.
    void listen(LaunchHandler on_launch);

    std::string const& socket_path() const { return m_socket_path; }

private:
    struct Connection;

    ProfileOwner(int lock_fd, int listen_fd, std::string socket_path);

    static gboolean on_incoming(gint fd, GIOCondition, gpointer self) noexcept;
    static gboolean on_readable(gint fd, GIOCondition, gpointer connection) noexcept;
    static gboolean on_connection_timeout(gpointer connection) noexcept;
    static gboolean on_pause_over(gpointer self) noexcept;
    void accept_one();
    void drop(Connection*);
    // Watches the listening socket, unless a pause holds.
    void watch();
    // Stops watching it for a short while: at the connection cap, or out
    // of descriptors.
    void pause();

    int m_lock_fd { -1 };
    int m_listen_fd { -1 };
    std::string m_socket_path;
    guint m_listen_source { 0 };
    guint m_pause_source { 0 };
    LaunchHandler m_on_launch;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// Where the owner of a profile listens: in the runtime folder, named by the
// identifier and a hash of the profile folder's path.
std::string instance_socket_path(std::string const& profile_folder, std::string_view identifier);

}
