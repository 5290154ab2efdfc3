/*
 * Builds, as one HTML string, the page shown in place of a load that failed, and decides when such
 * a page is needed and how failures in a row are counted. The page is put together from constant
 * pieces in document order, with the title, the advice, the escaped detail and, for some kinds, a
 * reload timer set between them. The same test of the kind decides both whether a failure is
 * counted and whether the timer script is written, so the two cannot disagree. Apart from the
 * failure count, which lives in its own object, everything here works on its arguments and
 * constant data alone.
 */
#include "error_page.hpp"

#include <string>

namespace mirtelo {

namespace {

// Same look as the start page. The retry is the user's own click, the
// connection coming back, or a timer on the back-off's schedule, so a page
// that keeps failing never loops faster than that.
constexpr std::string_view PAGE_HEAD = R"html(<!doctype html>
<html lang="pt-BR">
<head>
<meta charset="UTF-8" />
<meta name="viewport" content="width=device-width, initial-scale=1.0" />
<title>Mirtelo</title>
<style>
html, body { margin: 0; height: 100%; background: #070b14; color: #f8fafc; font-family: "Segoe UI", system-ui, sans-serif; }
body { display: grid; place-items: center; }
main { max-width: 480px; padding: 24px; text-align: center; }
h1 { margin: 0 0 12px; font-size: 18px; font-weight: 600; }
p { margin: 0 0 20px; font-size: 14px; line-height: 1.5; color: #94a3b8; }
small { display: block; margin-top: 20px; font-size: 12px; color: #64748b; word-break: break-word; }
button { font: inherit; font-size: 14px; padding: 8px 20px; border: 0; border-radius: 8px; background: #ff7a3d; color: #070b14; cursor: pointer; }
</style>
</head>
<body>
<main>
<h1 id="title">)html";

constexpr std::string_view PAGE_MIDDLE = R"html(</h1>
<p id="advice">)html";

constexpr std::string_view PAGE_BUTTON = R"html(</p>
<button id="retry" type="button" onclick="location.reload()">Tentar novamente</button>
<small id="detail">)html";

// Both views point at string literals, so a returned value stays valid after words_for() ends.
struct Words {
    std::string_view title;
    std::string_view advice;
};

// The advice says what the user can do; the insecure page offers only the
// retry, never a way past the certificate.
Words words_for(ErrorPageKind kind)
{
    switch (kind) {
    case ErrorPageKind::ConnectionFailed:
        return { "Não foi possível abrir a página.", "Verifique a sua conexão com a internet e tente novamente." };
    case ErrorPageKind::InsecureConnection:
        return { "A conexão não é segura.",
            "O certificado do servidor não é confiável, por isso a página não foi aberta. Alguém pode estar tentando se passar pelo site." };
    case ErrorPageKind::HttpError:
        return { "O serviço não respondeu como esperado.", "O servidor respondeu com um erro. Tente novamente em instantes." };
    case ErrorPageKind::PageCrashed:
        return { "A página parou de funcionar.", "Ela foi encerrada inesperadamente mais de uma vez. Tente novamente." };
    }
    // A kind without a case above ends up here and still gets a usable page.
    return { "Não foi possível abrir a página.", "Tente novamente." };
}

constexpr std::string_view PAGE_END = R"html(</small>
</main>
)html";

// Both the event and the timer reload; whichever comes first replaces the
// document, and with it the other.
constexpr std::string_view RETRY_SCRIPT_HEAD = R"html(<script>
window.addEventListener("online", () => location.reload());
setTimeout(() => location.reload(), )html";

constexpr std::string_view RETRY_SCRIPT_TAIL = R"html();
</script>
)html";

constexpr std::string_view PAGE_TAIL = R"html(</body>
</html>
)html";

}

// Each input character is replaced once and the output is not read again, so the "&" of an entity
// just written is not escaped twice: a<b&c becomes a&lt;b&amp;c. Both quote characters are
// covered, so the result also fits inside a quoted attribute.
std::string html_escape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

bool retries_by_itself(ErrorPageKind kind)
{
    return kind == ErrorPageKind::ConnectionFailed || kind == ErrorPageKind::HttpError;
}

// Two failures in a row at one address return 1, then 2; a crash page after them returns 2 and
// changes nothing; a counted failure at another address returns 1.
unsigned FailureCount::failed(ErrorPageKind kind, std::string const& url)
{
    if (retries_by_itself(kind)) {
        if (url != m_url)
            m_failures = 0;
        m_url = url;
        ++m_failures;
    }
    return m_failures;
}

std::string render_error_page(ErrorPageKind kind, std::string_view detail, std::chrono::milliseconds retry_after)
{
    // The title and advice go in unescaped, so they must stay literals that are valid HTML text.
    auto const words = words_for(kind);
    std::string page(PAGE_HEAD);
    page += words.title;
    page += PAGE_MIDDLE;
    page += words.advice;
    page += PAGE_BUTTON;
    page += html_escape(detail);
    page += PAGE_END;
    if (retries_by_itself(kind)) {
        page += RETRY_SCRIPT_HEAD;
        // The number completes the script's open setTimeout call: 1500 ms gives
        // "location.reload(), 1500);".
        page += std::to_string(retry_after.count());
        page += RETRY_SCRIPT_TAIL;
    }
    page += PAGE_TAIL;
    return page;
}

std::string render_load_error_page(std::string_view detail, std::chrono::milliseconds retry_after)
{
    return render_error_page(ErrorPageKind::ConnectionFailed, detail, retry_after);
}

bool is_empty_error_response(unsigned status, std::string_view body)
{
    // Below 400 an empty body is a legitimate answer and is left alone.
    if (status < 400)
        return false;
    // One other byte is enough to keep the server's page. An empty body skips the loop and counts
    // as empty: 502 with "\r\n" gives true, 404 with "<p>" gives false.
    for (char c : body) {
        if (c != '\0' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return false;
    }
    return true;
}

std::string describe_certificate_problems(std::span<CertificateProblem const> problems)
{
    struct Words {
        CertificateProblem problem;
        char const* words;
    };
    static constexpr Words WORDS[] = {
        { CertificateProblem::UnknownAuthority, "emitido por uma autoridade desconhecida" },
        { CertificateProblem::BadIdentity, "emitido para outro endereço" },
        { CertificateProblem::NotActivated, "ainda não é válido" },
        { CertificateProblem::Expired, "expirado" },
        { CertificateProblem::Revoked, "revogado" },
        { CertificateProblem::Insecure, "usa um algoritmo inseguro" },
        { CertificateProblem::Invalid, "inválido" },
    };
    std::string text;
    // Walking the table rather than the input fixes the order and drops duplicates: Revoked,
    // Expired, Expired gives "Certificado: expirado; revogado". A problem without a row in the
    // table would go unmentioned.
    for (auto const& entry : WORDS) {
        bool present = false;
        for (auto problem : problems)
            present = present || problem == entry.problem;
        if (present) {
            // Empty text marks the first match, which gets the prefix instead of a separator.
            text += text.empty() ? "Certificado: " : "; ";
            text += entry.words;
        }
    }
    // With no problem reported the detail line still says something.
    return text.empty() ? "Certificado inválido" : text;
}

std::string http_status_detail(unsigned status)
{
    return "HTTP " + std::to_string(status);
}

}
