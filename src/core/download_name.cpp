#include "download_name.hpp"

#include <cstdint>
#include <optional>

namespace mirtelo {

namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// One UTF-8 sequence at the start of text; nothing for a malformed, overlong
// or surrogate sequence.
std::optional<Decoded> decode_utf8(std::string_view text)
{
    auto const lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return Decoded { lead, 1 };
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        auto const next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return Decoded { value, length };
}

// Characters that change how a name reads without showing: controls, and
// the bidirectional overrides that make "exe.pdf" of "fdp.exe".
bool is_invisible_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F
        || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Not allowed in Windows names; replaced rather than dropped so that the
// rest of the name keeps its shape.
bool is_reserved_in_names(char32_t c)
{
    return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

bool is_trimmed_at_start(char c) { return c == '.' || c == ' '; }
bool is_trimmed_at_end(char c) { return c == '.' || c == ' '; }

// The length of the longest prefix of text that is at most limit bytes and
// ends on a character boundary (text is valid UTF-8 by then).
std::size_t utf8_prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// Keeps the extension when a name must be cut: "long…name.pdf" stays a PDF.
std::string fit(std::string name, std::size_t limit)
{
    if (name.size() <= limit)
        return name;
    auto const dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16)
        extension = name.substr(dot);
    std::string_view const stem(name.data(), name.size() - extension.size());
    std::string cut(stem.substr(0, utf8_prefix(stem, limit - extension.size())));
    while (!cut.empty() && is_trimmed_at_end(cut.back()))
        cut.pop_back();
    return cut.empty() ? std::string(FALLBACK_DOWNLOAD_NAME) + extension : cut + extension;
}

}

std::string safe_download_name(std::string_view suggested)
{
    auto const separator = suggested.find_last_of("/\\");
    if (separator != std::string_view::npos)
        suggested.remove_prefix(separator + 1);

    std::string name;
    name.reserve(suggested.size());
    while (!suggested.empty()) {
        auto decoded = decode_utf8(suggested);
        if (!decoded) {
            name += '_';
            suggested.remove_prefix(1);
            continue;
        }
        if (is_reserved_in_names(decoded->code_point))
            name += '_';
        else if (!is_invisible_control(decoded->code_point))
            name.append(suggested.substr(0, decoded->length));
        suggested.remove_prefix(decoded->length);
    }

    std::size_t begin = 0;
    while (begin < name.size() && is_trimmed_at_start(name[begin]))
        ++begin;
    std::size_t end = name.size();
    while (end > begin && is_trimmed_at_end(name[end - 1]))
        --end;
    name = name.substr(begin, end - begin);
    if (name.empty())
        return std::string(FALLBACK_DOWNLOAD_NAME);
    return fit(std::move(name), MAX_NAME_BYTES);
}

std::string numbered_download_name(std::string_view name, unsigned n)
{
    auto const dot = name.rfind('.');
    auto const stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    auto const extension = name.substr(stem.size());
    std::string const suffix = " (" + std::to_string(n) + ")";
    std::string numbered(stem);
    numbered += suffix;
    numbered += extension;
    if (numbered.size() <= MAX_NAME_BYTES)
        return numbered;
    std::string shortened(stem.substr(0, utf8_prefix(stem, MAX_NAME_BYTES - suffix.size() - extension.size())));
    return shortened + suffix + std::string(extension);
}

}
