#pragma once

// A small HTTP server for window tests, listening at one port on two
// loopback addresses: 127.0.0.1, which the origin guard admits, and
// 127.0.0.2, which routes to this machine as well but is on no allowed
// origin. Each answer is written as raw bytes, so a test can send a redirect,
// a page that never ends, or anything else a hostile server might. It runs on
// threads of its own, so it answers while the test thread runs GTK's loop.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo::test {

inline constexpr char const* ADMITTED_LOOPBACK = "127.0.0.1";
inline constexpr char const* REFUSED_LOOPBACK = "127.0.0.2";

struct HttpAnswer {
    // Sent as they stand, status line and headers included.
    std::string bytes;
    // Keeps the connection open after the bytes, until the server stops:
    // a response that has not ended.
    bool hold_open { false };
    // Sent after `bytes`, `step` bytes at a time with `pause` between: a
    // slow server, whose transfer a test can watch.
    std::string trickle {};
    std::size_t step { 0 };
    std::chrono::milliseconds pause { 0 };
};

// A complete page, "200 OK", text/html in UTF-8.
HttpAnswer html_page(std::string_view body);
// A "302 Found" to location.
HttpAnswer redirect_to(std::string_view location);
// The head of a page that announces far more than it sends: the headers and
// the given start of the body, then nothing more, ever.
HttpAnswer endless_page(std::string_view body_start);

class LoopbackServer {
public:
    // Listening at once; every path gets a 404 until answer() sets it.
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    // What a request for path gets (the query is not part of the key), on
    // both addresses alike.
    void answer(std::string path, HttpAnswer answer);

    int port() const;
    // "http://HOST:PORT" followed by path.
    std::string url(std::string_view host, std::string_view path) const;

    // Every request so far, as "HOST PATH", in the order they arrived.
    std::vector<std::string> requests() const;
    // When each request for path on host arrived, in order.
    std::vector<std::chrono::steady_clock::time_point> arrivals(std::string_view host, std::string_view path) const;
    bool was_requested(std::string_view host, std::string_view path) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}
