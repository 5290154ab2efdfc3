#pragma once

// The name under which a download is offered to the user. The name comes
// from the page or the server (a `download` attribute, a
// Content-Disposition header, the last part of the URL): outside input that
// must not choose a folder, hide the file, or dress one kind of file up as
// another.

#include <string>
#include <string_view>

namespace mirtelo {

// What is offered when the suggestion leaves nothing usable.
inline constexpr std::string_view FALLBACK_DOWNLOAD_NAME = "download";

// The suggestion reduced to a plain file name: only its last path component
// ("/" and "\" both separate), no control or bidirectional-formatting
// characters, no invisible or filler characters (zero-width spaces and
// joiners, line separators, Hangul fillers, ...), no characters that
// Windows forbids in names, no leading dots (hidden files, "..") or spaces,
// no trailing dots or spaces, no Windows device name ("CON", "nul.txt",
// "COM1.log" become "_CON", "_nul.txt", "_COM1.log"), valid UTF-8, at most
// 255 bytes with the extension kept. Never empty.
std::string safe_download_name(std::string_view suggested);

// "report.pdf" with n = 2 gives "report (2).pdf": the name to offer when
// the first one is taken by something that cannot be replaced, such as a
// folder. The extension (at most 16 bytes, as safe_download_name keeps it)
// stays last so the file still opens with its type; the result is at most
// 255 bytes, whatever the name.
std::string numbered_download_name(std::string_view name, unsigned n);

}
