#pragma once

// What the browser keys and the engine's context menu do in the client's
// window. The shells turn their toolkit's key events and menu entries into
// these types and carry out the answer; which key means what, and which
// entries a menu keeps, is decided here once for every platform.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirtelo {

// The keys the window gives a meaning to. Letters are carried as their
// upper-case character; every key of no interest here is Other.
enum class Key : std::uint8_t {
    Other,
    Letter,
    Zero,
    Plus,
    Minus,
    F3,
    F5,
    F7,
    F12,
    Left,
    Right,
    Home,
    Delete,
};

struct KeyPress {
    Key key { Key::Other };
    // 'A' to 'Z' for Key::Letter, 0 otherwise.
    char letter { 0 };
    bool control { false };
    bool shift { false };
    bool alt { false };

    bool operator==(KeyPress const&) const = default;
};

// A letter with the given modifiers; a character that is no ASCII letter
// gives a key of no interest.
KeyPress letter_key(char letter, bool control, bool shift = false, bool alt = false);

enum class BrowserCommand : std::uint8_t {
    // The key means nothing to the window: the page alone has it.
    None,
    Find,
    FindNext,
    FindPrevious,
    Reload,
    // Again from the network, past the cache.
    ReloadFromNetwork,
    Back,
    Forward,
    Print,
    // A browser key whose effect the client does not show or govern: a new
    // window or tab, the page's source, saving or opening files, the
    // browser's own history, downloads and favourites, its home page,
    // caret browsing, and the developer tools and zoom when those are off.
    // The page still sees it; the engine must not act on it.
    Refused,
};

struct KeyOptions {
    bool developer_tools { false };
    bool zoom_enabled { false };
};

// What a key press that the page left alone asks of the window.
BrowserCommand browser_command(KeyPress key, KeyOptions options);

// The same key as a Windows virtual-key code with the modifiers that were
// down; a code of no interest gives Key::Other.
KeyPress key_from_virtual_key(unsigned virtual_key, bool control, bool shift, bool alt);

// Whether the Windows engine's own handling of this key must be stopped.
// The engine carries out every other browser key itself (find, reload,
// print, back and forward), so only refused keys are taken from it.
bool engine_must_not_handle(unsigned virtual_key, bool control, bool shift, bool alt, KeyOptions options);

// The entries of the engine's context menu that the client has a view on.
enum class MenuEntry : std::uint8_t {
    Other,
    OpenLink,
    OpenLinkInNewWindow,
    OpenImageInNewWindow,
    OpenFrameInNewWindow,
    OpenVideoInNewWindow,
    OpenAudioInNewWindow,
    InspectElement,
};

// Whether the context menu keeps the entry: nothing that opens a second
// window, which nothing would guard, and the inspector only where the
// developer tools are on. Opening a link in the window itself stays: the
// page it reaches is judged like any other.
bool menu_keeps(MenuEntry entry, bool developer_tools);

// The entry an engine names by a word, as WebView2 names its menu items
// ("openLinkInNewWindow", "inspectElement"). Any name of the form
// "open…InNewWindow" or "open…InNewTab" opens a second window, whatever it
// opens, so a name a newer engine brings is trimmed as well.
MenuEntry menu_entry_named(std::string_view name);

// The find bar's words.
inline constexpr std::string_view FIND_LABEL = "Localizar na página";
inline constexpr std::string_view FIND_PREVIOUS = "Anterior";
inline constexpr std::string_view FIND_NEXT = "Próximo";
inline constexpr std::string_view FIND_CLOSE = "Fechar";
inline constexpr std::string_view FIND_NO_MATCH = "Nenhum resultado";

// Which match of how many is the current one. The engine counts the matches
// when a search starts, and says only that it found one when it moves on;
// the bar knows which way it asked it to move.
class FindPosition {
public:
    enum class Step : std::uint8_t { First, Next, Previous };

    // The engine was asked to search; the answer comes with found().
    void asked(Step step) { m_step = step; }
    // The engine answered: `matches` found (0: none), the whole count for
    // a search, any other number for a move, which leaves the count alone.
    void found(unsigned matches);
    void cleared() { *this = FindPosition {}; }

    unsigned current() const { return m_current; }
    unsigned total() const { return m_total; }
    // "3 de 12", "Nenhum resultado", or nothing before any search.
    std::string text() const;

private:
    Step m_step { Step::First };
    unsigned m_current { 0 };
    unsigned m_total { 0 };
    bool m_searched { false };
};

// Whether going back or forward may bring the window from the page it shows
// to target. The start page leaves by replacing its own entry, but when the
// page it leaves for fails, the error page stands in a new entry and the
// start page stays behind it; going back must not show it again, and from
// there leave once more. built_in_origin is the shell's origin of built-in
// content.
bool history_may_reach(std::string_view target, std::string_view current, std::string_view built_in_origin);

}
