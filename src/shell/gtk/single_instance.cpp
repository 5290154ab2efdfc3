#include "single_instance.hpp"

#include "glib_support.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mirtelo::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// A package upgrade puts a new executable beside a client that still runs
// the old one, so launches and clients of different releases must
// understand each other: the lock file, the socket's name, the request and
// the answer stay exactly as they are (tests/integration/
// test_instance_protocol.py pins them). A client drops a request it does
// not know without answering, and the launch then gives up; anything new
// must therefore come as an addition the old client never sees, not as a
// changed request.
constexpr char const* LOCK_FILE_NAME = "instance.lock";
constexpr std::string_view REQUEST_PREFIX = "activate ";
constexpr std::string_view ANSWER = "ok\n";
// A launch request is one short line; anything longer is not one of ours.
constexpr std::size_t MAX_REQUEST = 512;
constexpr std::size_t MAX_STARTUP_ID = 256;
// A launcher that connects and then says nothing must not hold a slot for ever.
constexpr guint CONNECTION_TIMEOUT_MS = 5000;
// Open connections at once. A launch says what it wants the moment it has
// connected and is answered at once, so a few slots serve any number of
// real launches; without a cap a local peer could fill the descriptor
// table with idle connections, after which the listening socket stays
// readable and its source would fire in a loop.
constexpr std::size_t MAX_CONNECTIONS = 8;
// At the cap (or when no descriptor is left) the socket is not watched
// until a connection ends or this much time has passed; then the slots
// that have been held that long without a whole request are given up to
// the launches that wait in the socket's queue.
constexpr guint PAUSE_MS = 100;

std::string errno_text(char const* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// Startup ids are opaque words made by the launcher; only printable ASCII
// without spaces passes, so an id can never break the one-line request.
bool is_startup_id(std::string_view id)
{
    return id.size() <= MAX_STARTUP_ID && std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The address of the socket at path. A socket address holds at most 107
// bytes of path, and a runtime folder may well be longer: the socket keeps
// its name and its folder (an older client looks for it there), and is
// then reached through the folder's open descriptor in /proc, whose path is
// short whatever the folder's. The descriptor must stay open until bind()
// or connect() has used the address.
class SocketAddress {
public:
    explicit SocketAddress(std::string const& path)
    {
        m_address.sun_family = AF_UNIX;
        if (fits(path)) {
            std::memcpy(m_address.sun_path, path.c_str(), path.size() + 1);
            m_ok = true;
            return;
        }
        GCharPtr folder(g_path_get_dirname(path.c_str()));
        GCharPtr name(g_path_get_basename(path.c_str()));
        m_folder = open(folder.get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folder < 0)
            return;
        auto const reachable = "/proc/self/fd/" + std::to_string(m_folder) + "/" + name.get();
        if (!fits(reachable))
            return;
        std::memcpy(m_address.sun_path, reachable.c_str(), reachable.size() + 1);
        m_ok = true;
    }
    ~SocketAddress()
    {
        if (m_folder >= 0)
            close(m_folder);
    }
    SocketAddress(SocketAddress const&) = delete;
    SocketAddress& operator=(SocketAddress const&) = delete;

    explicit operator bool() const { return m_ok; }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&m_address); }
    static constexpr socklen_t size() { return sizeof(sockaddr_un); }

private:
    static bool fits(std::string const& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

    sockaddr_un m_address {};
    int m_folder { -1 };
    bool m_ok { false };
};

// Only a process of the same user may ask for the window, or answer for
// the profile: a socket file's permissions are checked by the kernel only
// at connect time and say nothing about who is on the other end.
bool peer_is_this_user(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == geteuid();
}

enum class HandOver { Confirmed, NobodyListens, NoAnswer };

// One attempt to reach the owner: connect, send the request, wait for the
// answer. An owner that has not bound its socket yet, or has just ended,
// is "nobody listens", and the caller tries the lock again.
Result<HandOver> hand_over(std::string const& socket_path, std::string const& startup_id, Clock::time_point deadline)
{
    SocketAddress address(socket_path);
    if (!address && errno == ENOENT)
        return HandOver::NobodyListens;
    if (!address)
        return Error { errno_text(("cannot reach the folder of " + socket_path).c_str(), errno) };
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Error { errno_text("cannot create a socket", errno) };
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer { fd };

    if (connect(fd, address.get(), address.size()) != 0) {
        // A full queue answers EAGAIN on a non-blocking unix socket.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN)
            return HandOver::NobodyListens;
        return Error { errno_text(("cannot reach the running client at " + socket_path).c_str(), errno) };
    }
    if (!peer_is_this_user(fd))
        return Error { "the instance socket " + socket_path + " belongs to another user" };

    std::string const request = std::string(REQUEST_PREFIX) + (is_startup_id(startup_id) ? startup_id : "") + "\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return HandOver::NobodyListens;

    std::string answer;
    while (answer.size() < ANSWER.size()) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return HandOver::NoAnswer;
        pollfd waiting { fd, POLLIN, 0 };
        int const ready = poll(&waiting, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return HandOver::NoAnswer;
        char buffer[8];
        ssize_t const got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // The owner ended before it answered: the lock is free again, or
        // about to be.
        if (got <= 0)
            return HandOver::NobodyListens;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer == ANSWER ? HandOver::Confirmed : HandOver::NobodyListens;
}

Result<int> listen_at(std::string const& socket_path)
{
    // Without $XDG_RUNTIME_DIR the folder is GLib's fallback in the cache,
    // which a new account may not have yet.
    GCharPtr folder(g_path_get_dirname(socket_path.c_str()));
    if (g_mkdir_with_parents(folder.get(), 0700) != 0)
        return Error { errno_text(("cannot create " + std::string(folder.get())).c_str(), errno) };
    SocketAddress address(socket_path);
    if (!address)
        return Error { errno_text(("cannot reach the folder of " + socket_path).c_str(), errno) };
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Error { errno_text("cannot create a socket", errno) };
    // Whatever is there was left by an owner that ended without cleaning
    // up; holding the lock, this process is the only one that may bind.
    unlink(socket_path.c_str());
    // The socket file takes the socket's own mode (less the umask) when
    // bind creates it, so it never exists, even for an instant, with more
    // than the owner's access; a chmod of the path after bind would leave
    // that instant, and would follow whatever the path names by then.
    if (fchmod(fd, 0600) != 0
        || bind(fd, address.get(), address.size()) != 0
        || listen(fd, 8) != 0) {
        int const error = errno;
        close(fd);
        return Error { errno_text(("cannot listen at " + socket_path).c_str(), error) };
    }
    return fd;
}

}

struct ProfileOwner::Connection {
    ProfileOwner* owner { nullptr };
    int fd { -1 };
    guint read_source { 0 };
    guint timeout_source { 0 };
    gint64 accepted_at { 0 }; // monotonic microseconds
    std::string request;
};

std::string instance_socket_path(std::string const& profile_folder, std::string_view identifier)
{
    GCharPtr hash(g_compute_checksum_for_string(G_CHECKSUM_SHA256, profile_folder.c_str(), -1));
    std::string const name = std::string(identifier) + "-" + std::string(hash.get(), 16) + ".socket";
    GCharPtr path(g_build_filename(g_get_user_runtime_dir(), name.c_str(), nullptr));
    return path.get();
}

Result<std::unique_ptr<ProfileOwner>> ProfileOwner::claim(std::string const& profile_folder,
    std::string_view identifier, std::string const& startup_id, int answer_timeout_ms)
{
    if (g_mkdir_with_parents(profile_folder.c_str(), 0700) != 0)
        return Error { errno_text(("cannot create the profile folder " + profile_folder).c_str(), errno) };
    // The same folder reached through a symbolic link is the same profile.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(profile_folder.c_str(), nullptr), &std::free);
    std::string const folder = real ? real.get() : profile_folder;
    std::string const socket_path = instance_socket_path(folder, identifier);

    GCharPtr lock_path(g_build_filename(folder.c_str(), LOCK_FILE_NAME, nullptr));
    // Close-on-exec: the engine's helper processes must not inherit the
    // lock, or a crashed client's leftovers would keep the profile taken.
    int lock_fd = open(lock_path.get(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0)
        return Error { errno_text(("cannot open " + std::string(lock_path.get())).c_str(), errno) };

    auto const deadline = Clock::now() + std::chrono::milliseconds(answer_timeout_ms);
    while (true) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            auto listening = listen_at(socket_path);
            if (!listening) {
                close(lock_fd);
                return listening.error();
            }
            return std::unique_ptr<ProfileOwner>(new ProfileOwner(lock_fd, *listening, socket_path));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int const error = errno;
            close(lock_fd);
            return Error { errno_text(("cannot lock " + std::string(lock_path.get())).c_str(), error) };
        }

        auto handed = hand_over(socket_path, startup_id, deadline);
        if (!handed || *handed != HandOver::NobodyListens) {
            close(lock_fd);
            if (!handed)
                return handed.error();
            if (*handed == HandOver::Confirmed)
                return std::unique_ptr<ProfileOwner>();
            return Error { "another Mirtelo runs with the profile " + folder + " and did not answer within "
                + std::to_string(answer_timeout_ms / 1000) + " s" };
        }
        // The owner is starting (it locks before it binds) or ending.
        if (Clock::now() >= deadline) {
            close(lock_fd);
            return Error { "another Mirtelo holds the profile " + folder + " but cannot be reached at " + socket_path };
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ProfileOwner::ProfileOwner(int lock_fd, int listen_fd, std::string socket_path)
    : m_lock_fd(lock_fd)
    , m_listen_fd(listen_fd)
    , m_socket_path(std::move(socket_path))
{
}

ProfileOwner::~ProfileOwner()
{
    m_on_launch = nullptr;
    if (m_pause_source)
        g_source_remove(m_pause_source);
    m_pause_source = 0;
    while (!m_connections.empty())
        drop(m_connections.back().get());
    if (m_listen_source)
        g_source_remove(m_listen_source);
    close(m_listen_fd);
    unlink(m_socket_path.c_str());
    // Closing the file releases the lock.
    close(m_lock_fd);
}

void ProfileOwner::listen(LaunchHandler on_launch)
{
    m_on_launch = std::move(on_launch);
    watch();
}

void ProfileOwner::watch()
{
    if (!m_listen_source && !m_pause_source && m_on_launch)
        m_listen_source = g_unix_fd_add(m_listen_fd, G_IO_IN, on_incoming, this);
}

void ProfileOwner::pause()
{
    if (m_listen_source)
        g_source_remove(m_listen_source);
    m_listen_source = 0;
    if (!m_pause_source)
        m_pause_source = g_timeout_add(PAUSE_MS, on_pause_over, this);
}

gboolean ProfileOwner::on_pause_over(gpointer self) noexcept
{
    auto* owner = static_cast<ProfileOwner*>(self);
    owner->m_pause_source = 0;
    guarded("the instance socket", [&] {
        // Slots held for a whole pause without a request are not a launch
        // (a launch writes its line as soon as it is connected): they make
        // room for those that wait.
        if (owner->m_connections.size() >= MAX_CONNECTIONS) {
            auto const held_since = g_get_monotonic_time() - gint64 { PAUSE_MS } * 1000;
            std::vector<Connection*> stale;
            for (auto const& connection : owner->m_connections) {
                if (connection->accepted_at <= held_since)
                    stale.push_back(connection.get());
            }
            for (auto* connection : stale)
                owner->drop(connection);
        }
        owner->watch();
    });
    return G_SOURCE_REMOVE;
}

gboolean ProfileOwner::on_incoming(gint, GIOCondition, gpointer self) noexcept
{
    guarded("the instance socket", [&] { static_cast<ProfileOwner*>(self)->accept_one(); });
    return G_SOURCE_CONTINUE;
}

void ProfileOwner::accept_one()
{
    if (m_connections.size() >= MAX_CONNECTIONS) {
        pause();
        return;
    }
    int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Out of descriptors (or of kernel memory): the connection stays
        // queued and the socket readable, so watching it now would only
        // spin. Look again once something has been given back.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pause();
        return;
    }
    if (!peer_is_this_user(fd)) {
        close(fd);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = fd;
    connection->read_source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        on_readable, connection.get());
    connection->timeout_source = g_timeout_add(CONNECTION_TIMEOUT_MS, on_connection_timeout, connection.get());
    connection->accepted_at = g_get_monotonic_time();
    m_connections.push_back(std::move(connection));
    if (m_connections.size() >= MAX_CONNECTIONS)
        pause();
}

gboolean ProfileOwner::on_readable(gint fd, GIOCondition, gpointer data) noexcept
{
    auto* connection = static_cast<Connection*>(data);
    guarded("a launch request", [&] {
        char buffer[256];
        ssize_t const got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        auto* owner = connection->owner;
        if (got <= 0) {
            owner->drop(connection);
            return;
        }
        connection->request.append(buffer, static_cast<std::size_t>(got));
        auto const end = connection->request.find('\n');
        if (end == std::string::npos) {
            if (connection->request.size() > MAX_REQUEST)
                owner->drop(connection);
            return;
        }
        std::string_view line(connection->request.data(), end);
        if (line.starts_with(REQUEST_PREFIX) && is_startup_id(line.substr(REQUEST_PREFIX.size()))) {
            std::string const startup_id(line.substr(REQUEST_PREFIX.size()));
            if (owner->m_on_launch)
                owner->m_on_launch(startup_id);
            // One short write to an empty socket buffer: it does not block.
            (void)!send(fd, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
        }
        owner->drop(connection);
    });
    // drop() has removed this source already.
    return G_SOURCE_CONTINUE;
}

gboolean ProfileOwner::on_connection_timeout(gpointer data) noexcept
{
    auto* connection = static_cast<Connection*>(data);
    connection->timeout_source = 0;
    guarded("a launch request", [&] { connection->owner->drop(connection); });
    return G_SOURCE_REMOVE;
}

void ProfileOwner::drop(Connection* connection)
{
    if (connection->read_source)
        g_source_remove(connection->read_source);
    if (connection->timeout_source)
        g_source_remove(connection->timeout_source);
    close(connection->fd);
    std::erase_if(m_connections, [&](auto const& held) { return held.get() == connection; });
    // A slot is free again: listen at once rather than at the pause's end.
    // (A pause for want of descriptors ends the same way, since one has
    // just been given back.)
    if (m_pause_source && m_connections.size() < MAX_CONNECTIONS) {
        g_source_remove(m_pause_source);
        m_pause_source = 0;
        watch();
    }
}

}
