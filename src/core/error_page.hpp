#pragma once

// The page the window shows in place of one that could not be shown, and
// the other words the shell says to the user. The web engine's own error
// page draws dark text on the view's background, which is unreadable on the
// client's near-black window, and says nothing in the user's language.

#include "back_off.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace mirtelo {

enum class ErrorPageKind {
    // The network could not bring the page (no connection, no such host).
    ConnectionFailed,
    // The server's certificate is not trusted: never a way past it.
    InsecureConnection,
    // The server answered with an error status and nothing to show.
    HttpError,
    // The page's process ended twice in a short time.
    PageCrashed,
};

// Whether the page tries again by itself: a network or a service that was
// down comes back without the user. A certificate that is not trusted will
// not become trusted by asking again, and a page that killed its process
// twice would only do it again.
bool retries_by_itself(ErrorPageKind kind);

// Failed loads of one address in a row, for retry_delay(): each error page
// is a fresh document, so the view that shows them keeps the count.
class FailureCount {
public:
    // An error page of `kind` is shown for url; the count to draw its
    // wait with. Only the kinds that retry by themselves count.
    unsigned failed(ErrorPageKind kind, std::string const& url);
    // A page loaded: the next failure starts the back-off anew.
    void loaded() { m_failures = 0; }

private:
    std::string m_url;
    unsigned m_failures { 0 };
};

// detail is outside input (an engine message that may quote the URL), so it
// is escaped before it is placed into the page. Every kind offers a retry
// that reloads the address the page is shown under; the kinds that retry by
// themselves also reload when the connection comes back (at once: that is
// this user's network, not the whole fleet's) and after retry_after, which
// the shell draws with retry_delay(). The page is a fresh document each time
// it is shown, so the count of failures lives with whoever shows it.
std::string render_error_page(ErrorPageKind kind, std::string_view detail, std::chrono::milliseconds retry_after);

// The page for a main-frame load that got no answer at all within
// LOAD_STALL_BOUND: a connection that died without telling anyone.
inline constexpr std::string_view NO_ANSWER_DETAIL = "O servidor não respondeu.";

// The page for a load the network could not bring.
std::string render_load_error_page(std::string_view detail, std::chrono::milliseconds retry_after);

// "HTTP 502": the detail line of an error response without a body.
std::string http_status_detail(unsigned status);

std::string html_escape(std::string_view text);

// Whether a response needs the client's page in place of its own: an error
// status whose body shows nothing (empty, blanks only, or the lone NUL an
// engine hands over for an empty body), which would leave a blank window
// and no way out. An error page the service made itself is shown as made.
bool is_empty_error_response(unsigned status, std::string_view body);

// What can be wrong with a server's certificate, as the engines report it.
enum class CertificateProblem {
    UnknownAuthority,
    BadIdentity,
    NotActivated,
    Expired,
    Revoked,
    Insecure,
    Invalid,
};

// The detail line of the insecure-connection page: "Certificado: expirado;
// revogado", in the order of the enum whatever the engine's order.
std::string describe_certificate_problems(std::span<CertificateProblem const> problems);

// The bar shown over a page whose process has stopped answering.
inline constexpr std::string_view UNRESPONSIVE_MESSAGE = "Esta página não está respondendo.";
inline constexpr std::string_view UNRESPONSIVE_WAIT = "Aguardar";
inline constexpr std::string_view UNRESPONSIVE_RELOAD = "Recarregar";

// The title of the save dialog that every download goes through.
inline constexpr std::string_view SAVE_DOWNLOAD_TITLE = "Salvar arquivo";
inline constexpr std::string_view SAVE_DOWNLOAD_ACCEPT = "_Salvar";
inline constexpr std::string_view SAVE_DOWNLOAD_CANCEL = "_Cancelar";

}
