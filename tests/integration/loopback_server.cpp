/*
 * Serves canned answers to a test over plain sockets, with one thread that accepts connections and
 * one thread for each accepted connection. The constructor binds both listeners to the same port,
 * creates the stop pipe and then starts the acceptor; serve reads a request head, records it, and
 * sends the answer stored for its path. The test thread and the connection threads meet in State,
 * where one mutex covers the answers and the request log. Shutdown is a single byte in the pipe,
 * which ends every wait on it, after which the destructor joins the threads and closes the
 * descriptors.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirtelo::test {

namespace {

// The empty line that ends the head is included, so a body can be appended directly. "Connection:
// close" matches serve, which handles one request per connection.
std::string head(std::string_view status, std::vector<std::pair<std::string_view, std::string>> const& headers)
{
    std::string text = "HTTP/1.1 ";
    text += status;
    text += "\r\n";
    for (auto const& [name, value] : headers) {
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    return text;
}

// A listening socket on address:port; port 0 lets the system choose.
int listen_on(char const* address, int port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int const yes = 1;
    // Lets a port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &where.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the socket itself, since after binding to port 0 only the system knows the number. It comes
// back in network byte order, hence ntohs.
int port_of(int fd)
{
    sockaddr_in where {};
    socklen_t length = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    return ntohs(where.sin_port);
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop drops what went out and goes on.
        // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE
        // would end the whole test process.
        auto const sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}

HttpAnswer html_page(std::string_view body)
{
    // Content-Length counts bytes, not characters: a body of one "é" in UTF-8 announces 2.
    return { head("200 OK", { { "Content-Type", "text/html; charset=utf-8" }, { "Content-Length", std::to_string(body.size()) } })
            + std::string(body),
        false };
}

HttpAnswer redirect_to(std::string_view location)
{
    return { head("302 Found", { { "Location", std::string(location) }, { "Content-Length", "0" } }), false };
}

HttpAnswer endless_page(std::string_view body_start)
{
    // Announces a megabyte; what follows the start never comes.
    return { head("200 OK", { { "Content-Type", "text/html; charset=utf-8" }, { "Content-Length", "1048576" } })
            + std::string(body_start),
        true };
}

struct LoopbackServer::State {
    std::map<std::string, HttpAnswer> answers;
    int port { 0 };
    std::array<int, 2> listeners { -1, -1 };
    // Written once at shutdown and never read, so it stays readable and
    // wakes every thread that polls it.
    std::array<int, 2> stop_pipe { -1, -1 };
    std::thread acceptor;

    // Guards answers, requests and arrived. The port, listeners and stop pipe need no lock: they
    // are set before the acceptor starts and stay unchanged until all threads are joined.
    mutable std::mutex mutex;
    std::vector<std::thread> connections;
    std::vector<std::string> requests;
    std::vector<std::chrono::steady_clock::time_point> arrived;

    // Waits until fd is readable; false once the server stops.
    bool wait_readable(int fd) const
    {
        std::array<pollfd, 2> fds { { { fd, POLLIN, 0 }, { stop_pipe[0], POLLIN, 0 } } };
        while (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR)
                return false;
        }
        // The stop pipe wins even when fd has data too. A hang-up or error counts as readable, so
        // that the following recv reports it instead of the wait going on forever.
        return !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    }

    void accept_loop()
    {
        for (;;) {
            std::array<pollfd, 3> fds { { { listeners[0], POLLIN, 0 }, { listeners[1], POLLIN, 0 }, { stop_pipe[0], POLLIN, 0 } } };
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[2].revents & POLLIN)
                return;
            for (std::size_t i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                int const client = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                // Relies on the constructor's order: listener 0 is the admitted address, listener
                // 1 the refused one. This name becomes the first half of the log entry.
                char const* host = i == 0 ? ADMITTED_LOOPBACK : REFUSED_LOOPBACK;
                std::lock_guard lock(mutex);
                // The thread uses this State through a bare pointer, so State may go only after
                // the destructor has joined it.
                connections.emplace_back([this, client, host] { serve(client, host); });
            }
        }
    }

    void serve(int client, char const* host)
    {
        std::string request;
        // Stops at the end of the head; a request body is not waited for. The limit is tested
        // before each read of up to 4096 bytes, so the text can reach 69631 bytes at most.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            if (!wait_readable(client))
                break;
            char buffer[4096];
            auto const got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // "GET /path?query HTTP/1.1"
        auto const first_space = request.find(' ');
        // With no first space, npos + 1 wraps to 0 and this search finds nothing either, so the
        // check below covers both cases.
        auto const second_space = request.find(' ', first_space + 1);
        if (first_space == std::string::npos || second_space == std::string::npos) {
            close(client);
            return;
        }
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so target is "/a?x=1" and path is
        // "/a". Without a "?", find gives npos and substr keeps the whole target.
        auto target = request.substr(first_space + 1, second_space - first_space - 1);
        auto const path = target.substr(0, target.find('?'));
        HttpAnswer answer = { head("404 Not Found", { { "Content-Length", "0" } }), false };
        {
            // Both logs grow under one lock, so equal indexes mean the same request; arrivals
            // depends on that. Requests that end in a 404 are logged too. The answer is copied out
            // so that the slow sending below runs without the lock.
            std::lock_guard lock(mutex);
            requests.push_back(std::string(host) + " " + path);
            arrived.push_back(std::chrono::steady_clock::now());
            if (auto const found = answers.find(path); found != answers.end())
                answer = found->second;
        }
        bool sent = send_all(client, answer.bytes);
        // A trickle of 10 bytes with step 4 goes out as 4, 4 and 2, with a pause after each piece,
        // the last included. A step of 0 sends none of it.
        for (std::string_view rest = answer.trickle; sent && !rest.empty() && answer.step > 0;) {
            auto const piece = rest.substr(0, answer.step);
            rest.remove_prefix(piece.size());
            sent = send_all(client, piece);
            // Waits out the pause, or ends at once when the server stops.
            std::array<pollfd, 1> stop { { { stop_pipe[0], POLLIN, 0 } } };
            int ready = 0;
            // poll serves as a sleep that can be interrupted: 0 means the pause ran out, above 0
            // that the server is stopping. A signal starts the pause afresh.
            while ((ready = poll(stop.data(), stop.size(), static_cast<int>(answer.pause.count()))) < 0 && errno == EINTR) { }
            if (ready > 0)
                sent = false;
        }
        if (sent && answer.hold_open) {
            std::array<pollfd, 1> stop { { { stop_pipe[0], POLLIN, 0 } } };
            while (poll(stop.data(), stop.size(), -1) < 0 && errno == EINTR) { }
        }
        shutdown(client, SHUT_RDWR);
        close(client);
    }
};

LoopbackServer::LoopbackServer()
    : m_state(std::make_unique<State>())
{
    // The second address must get the port that the system chose for the
    // first; should something hold it there, choose again.
    for (int attempt = 0; attempt < 20 && m_state->listeners[1] < 0; ++attempt) {
        // A retry drops the first listener of the failed attempt, so that the system picks a port
        // anew.
        if (m_state->listeners[0] >= 0)
            close(m_state->listeners[0]);
        m_state->listeners[0] = listen_on(ADMITTED_LOOPBACK, 0);
        if (m_state->listeners[0] < 0)
            break;
        m_state->port = port_of(m_state->listeners[0]);
        m_state->listeners[1] = listen_on(REFUSED_LOOPBACK, m_state->port);
    }
    // The pipe is made last, so if it fails only the listeners need closing. That is done by hand,
    // because the destructor does not run when a constructor throws.
    if (m_state->listeners[0] < 0 || m_state->listeners[1] < 0 || pipe2(m_state->stop_pipe.data(), O_CLOEXEC) != 0) {
        for (int fd : m_state->listeners)
            if (fd >= 0)
                close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1 and 127.0.0.2 at one port");
    }
    // Started last, since accept_loop reads the listeners and the stop pipe at once.
    m_state->acceptor = std::thread([state = m_state.get()] { state->accept_loop(); });
}

LoopbackServer::~LoopbackServer()
{
    char const byte = 1;
    // The byte must be written before the joins, or threads blocked in poll would never return.
    // The descriptors are closed only after the joins, because those threads still use them.
    while (write(m_state->stop_pipe[1], &byte, 1) < 0 && errno == EINTR) { }
    m_state->acceptor.join();
    // The acceptor has ended, so no connection thread is added any more.
    for (auto& connection : m_state->connections)
        connection.join();
    for (int fd : m_state->listeners)
        close(fd);
    close(m_state->stop_pipe[0]);
    close(m_state->stop_pipe[1]);
}

void LoopbackServer::answer(std::string path, HttpAnswer answer)
{
    std::lock_guard lock(m_state->mutex);
    // Replaces an earlier answer for the path; a request already being served keeps its own copy.
    m_state->answers.insert_or_assign(std::move(path), std::move(answer));
}

int LoopbackServer::port() const { return m_state->port; }

std::string LoopbackServer::url(std::string_view host, std::string_view path) const
{
    // Nothing is put between port and path, so path has to bring its leading "/".
    return "http://" + std::string(host) + ":" + std::to_string(m_state->port) + std::string(path);
}

std::vector<std::string> LoopbackServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

std::vector<std::chrono::steady_clock::time_point> LoopbackServer::arrivals(std::string_view host, std::string_view path) const
{
    std::lock_guard lock(m_state->mutex);
    std::string const wanted = std::string(host) + " " + std::string(path);
    std::vector<std::chrono::steady_clock::time_point> times;
    for (std::size_t i = 0; i < m_state->requests.size(); ++i)
        if (m_state->requests[i] == wanted)
            times.push_back(m_state->arrived[i]);
    return times;
}

bool LoopbackServer::was_requested(std::string_view host, std::string_view path) const
{
    // Logged paths carry no query, so a path given here with "?x=1" matches nothing.
    std::string const wanted = std::string(host) + " " + std::string(path);
    std::lock_guard lock(m_state->mutex);
    for (auto const& request : m_state->requests)
        if (request == wanted)
            return true;
    return false;
}

}
