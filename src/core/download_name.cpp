#include "download_name.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace mirtelo {

namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;
// The longest ".ext" that is kept as an extension when a name is cut or
// numbered, the dot included.
constexpr std::size_t MAX_EXTENSION_BYTES = 16;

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

// Characters that take up no room or show as blank, which make two names
// look alike or a name look empty: Unicode's default-ignorable code points
// (zero-width spaces and joiners, the soft hyphen, word joiners, variation
// selectors, tags, the Hangul and half-width fillers, ...), the line and
// paragraph separators, and the blank Braille pattern. Dropped: none of
// them can carry meaning that a file name needs.
bool is_invisible_or_filler(char32_t c)
{
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5
        || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029
        || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x2800 || c == 0x3164
        || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8)
        || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Not allowed in Windows names; replaced rather than dropped so that the
// rest of the name keeps its shape.
bool is_reserved_in_names(char32_t c)
{
    return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view text, std::string_view upper)
{
    if (text.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i])
            return false;
    }
    return true;
}

// Windows opens a device, not a file, for these names in any case and
// with any extension ("nul.txt", "Com1.tar.gz"): what comes before the
// first dot, trailing spaces ignored, is what counts. COM and LPT take a
// digit, the superscript ones included.
bool is_reserved_device_name(std::string_view name)
{
    auto base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (std::string_view device : { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" }) {
        if (equals_upper(base, device))
            return true;
    }
    if (base.size() < 4 || !(equals_upper(base.substr(0, 3), "COM") || equals_upper(base.substr(0, 3), "LPT")))
        return false;
    auto const number = base.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2"
        || number == "\xC2\xB3";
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
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= MAX_EXTENSION_BYTES)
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
        else if (!is_invisible_control(decoded->code_point) && !is_invisible_or_filler(decoded->code_point))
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
    // A device name becomes a plain one, on Linux too: a file saved here
    // may be copied to Windows.
    if (is_reserved_device_name(name))
        name.insert(0, 1, '_');
    return fit(std::move(name), MAX_NAME_BYTES);
}

std::string numbered_download_name(std::string_view name, unsigned n)
{
    // The extension as fit() keeps it: a "dot" part longer than that is
    // part of the name, so the room left for the rest is never negative.
    auto const dot = name.rfind('.');
    bool const has_extension = dot != std::string_view::npos && dot > 0 && name.size() - dot <= MAX_EXTENSION_BYTES;
    auto const stem = has_extension ? name.substr(0, dot) : name;
    auto const extension = name.substr(stem.size());
    std::string const suffix = " (" + std::to_string(n) + ")";
    // At most 13 + 16 bytes: the rest of the 255 is the stem's.
    std::string numbered(stem.substr(0, utf8_prefix(stem, MAX_NAME_BYTES - suffix.size() - extension.size())));
    numbered += suffix;
    numbered += extension;
    return numbered;
}

}
