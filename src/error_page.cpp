/*
 * Assembles the page shown after a failed load from a constant head, the escaped detail text and a
 * constant tail. The detail is the only variable part, and html_escape() keeps markup in it from
 * becoming part of the page.
 */
#include "error_page.hpp"

namespace mirtelo {

namespace {

// Same look as the start page. The retry is the user's own click or the
// connection coming back, so a page that keeps failing never loops.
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
<h1>Não foi possível abrir a página.</h1>
<p>Verifique a sua conexão com a internet e tente novamente.</p>
<button id="retry" type="button" onclick="location.reload()">Tentar novamente</button>
<small id="detail">)html";

// Closes the small element that PAGE_HEAD leaves open, so the two constants only fit together
// around the detail.
constexpr std::string_view PAGE_TAIL = R"html(</small>
</main>
<script>window.addEventListener("online", () => location.reload());</script>
</body>
</html>
)html";

}

// Each input character is looked at once and the output is not scanned again, so the "&" of an
// inserted entity is not escaped a second time: "a<b&c" becomes "a&lt;b&amp;c". Bytes of
// multi-byte UTF-8 characters match no case and pass unchanged.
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

std::string render_load_error_page(std::string_view detail)
{
    std::string page(PAGE_HEAD);
    page += html_escape(detail);
    page += PAGE_TAIL;
    return page;
}

}
