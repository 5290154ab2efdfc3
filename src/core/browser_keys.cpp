/*
 * Key presses are turned into window commands by comparing them whole against constant tables,
 * with the developer-tool and zoom options deciding the rest. Native key codes are first converted
 * to the same KeyPress form, so the Windows check gives the same answer as browser_command.
 * Context menu names are likewise reduced to MenuEntry values, which menu_keeps then accepts or
 * drops. FindPosition pairs each request with the answer that follows it: asked() has to come
 * before found() for the position to move the right way.
 */
#include "browser_keys.hpp"

#include <array>

namespace mirtelo {

namespace {

struct Binding {
    KeyPress key;
    BrowserCommand command;
};

constexpr KeyPress plain(Key key, bool control = false, bool shift = false, bool alt = false)
{
    return KeyPress { key, 0, control, shift, alt };
}

// Does no case folding or range check: callers pass 'A' to 'Z', because entries are compared by
// exact character.
constexpr KeyPress letter(char c, bool control, bool shift = false, bool alt = false)
{
    return KeyPress { Key::Letter, c, control, shift, alt };
}

// The keys a browser window gives its user, all of them acting on the
// service's own page.
constexpr std::array<Binding, 13> COMMANDS { {
    { letter('F', true), BrowserCommand::Find },
    { plain(Key::F3), BrowserCommand::FindNext },
    { plain(Key::F3, false, true), BrowserCommand::FindPrevious },
    { letter('G', true), BrowserCommand::FindNext },
    { letter('G', true, true), BrowserCommand::FindPrevious },
    { plain(Key::F5), BrowserCommand::Reload },
    { letter('R', true), BrowserCommand::Reload },
    { plain(Key::F5, true), BrowserCommand::ReloadFromNetwork },
    { plain(Key::F5, false, true), BrowserCommand::ReloadFromNetwork },
    { letter('R', true, true), BrowserCommand::ReloadFromNetwork },
    { plain(Key::Left, false, false, true), BrowserCommand::Back },
    { plain(Key::Right, false, false, true), BrowserCommand::Forward },
    { letter('P', true), BrowserCommand::Print },
} };

// Browser keys that would take the user out of the service or open what
// the client never shows.
constexpr std::array<KeyPress, 14> KEYS_THAT_LEAVE { {
    letter('N', true),
    letter('N', true, true),
    letter('T', true),
    letter('T', true, true),
    letter('U', true),
    letter('S', true),
    letter('O', true),
    letter('H', true),
    letter('J', true),
    letter('D', true),
    letter('B', true, true),
    plain(Key::Delete, true, true),
    plain(Key::Home, false, false, true),
    plain(Key::F7),
} };

// Refused only while developer tools are off. Ctrl+Shift+J belongs here, while Ctrl+J without
// Shift is refused whatever the options.
constexpr std::array<KeyPress, 5> DEVELOPER_KEYS { {
    plain(Key::F12),
    letter('I', true, true),
    letter('J', true, true),
    letter('C', true, true),
    letter('K', true, true),
} };

template<std::size_t N>
bool listed(std::array<KeyPress, N> const& keys, KeyPress key)
{
    for (auto const& entry : keys) {
        // All modifiers take part in the comparison, so a combination with an extra Alt or Shift
        // is a different key and needs its own entry.
        if (entry == key)
            return true;
    }
    return false;
}

}

KeyPress letter_key(char c, bool control, bool shift, bool alt)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    // Tested after folding, so 'f' gives the same key as 'F', while a digit or a non-ASCII byte
    // becomes Other but keeps its modifiers.
    if (c < 'A' || c > 'Z')
        return KeyPress { Key::Other, 0, control, shift, alt };
    return letter(c, control, shift, alt);
}

BrowserCommand browser_command(KeyPress key, KeyOptions options)
{
    for (auto const& binding : COMMANDS) {
        if (binding.key == key)
            return binding.command;
    }
    if (listed(KEYS_THAT_LEAVE, key))
        return BrowserCommand::Refused;
    if (!options.developer_tools && listed(DEVELOPER_KEYS, key))
        return BrowserCommand::Refused;
    // Zoom keys act with or without Shift, which the "+" key needs on many
    // layouts.
    bool const zoom_key = key.key == Key::Zero || key.key == Key::Plus || key.key == Key::Minus;
    // Alt must be up, so Ctrl+Alt with one of these keys falls through to None and stays with the
    // page.
    if (!options.zoom_enabled && zoom_key && key.control && !key.alt)
        return BrowserCommand::Refused;
    return BrowserCommand::None;
}

KeyPress key_from_virtual_key(unsigned virtual_key, bool control, bool shift, bool alt)
{
    // Windows virtual-key codes; the names of the system's header are
    // macros and stay out of the core.
    struct Code {
        unsigned code;
        Key key;
    };
    // The main row and the numeric pad map to one Key, so the zoom rule covers both without
    // knowing which was pressed.
    static constexpr Code CODES[] = {
        { 0x30, Key::Zero }, // '0'
        { 0x60, Key::Zero }, // VK_NUMPAD0
        { 0xBB, Key::Plus }, // VK_OEM_PLUS, the "=" and "+" key
        { 0x6B, Key::Plus }, // VK_ADD
        { 0xBD, Key::Minus }, // VK_OEM_MINUS
        { 0x6D, Key::Minus }, // VK_SUBTRACT
        { 0x72, Key::F3 },
        { 0x74, Key::F5 },
        { 0x76, Key::F7 },
        { 0x7B, Key::F12 },
        { 0x25, Key::Left },
        { 0x27, Key::Right },
        { 0x24, Key::Home },
        { 0x2E, Key::Delete },
    };
    // Letter codes equal upper-case ASCII. Lower case must not be folded here: 0x74 is 't' in
    // ASCII but F5 as a virtual key.
    if (virtual_key >= 'A' && virtual_key <= 'Z')
        return letter(static_cast<char>(virtual_key), control, shift, alt);
    for (auto const& entry : CODES) {
        if (entry.code == virtual_key)
            return plain(entry.key, control, shift, alt);
    }
    return plain(Key::Other, control, shift, alt);
}

bool engine_must_not_handle(unsigned virtual_key, bool control, bool shift, bool alt, KeyOptions options)
{
    return browser_command(key_from_virtual_key(virtual_key, control, shift, alt), options) == BrowserCommand::Refused;
}

bool menu_keeps(MenuEntry entry, bool developer_tools)
{
    switch (entry) {
    case MenuEntry::OpenLinkInNewWindow:
    case MenuEntry::OpenImageInNewWindow:
    case MenuEntry::OpenFrameInNewWindow:
    case MenuEntry::OpenVideoInNewWindow:
    case MenuEntry::OpenAudioInNewWindow:
        return false;
    case MenuEntry::InspectElement:
        return developer_tools;
    case MenuEntry::OpenLink:
    case MenuEntry::Other:
        return true;
    }
    // Reached only by a value outside the enumerators, which is dropped from the menu.
    return false;
}

MenuEntry menu_entry_named(std::string_view name)
{
    if (name == "inspectElement")
        return MenuEntry::InspectElement;
    if (!name.starts_with("open"))
        return MenuEntry::Other;
    // "openImageInNewTab" becomes "ImageInNewTab" here and "Image" once the ending is removed.
    // Plain "openLink" has neither ending and comes back as Other, which menu_keeps also keeps.
    std::string_view what = name.substr(4);
    if (what.ends_with("InNewWindow"))
        what.remove_suffix(std::string_view("InNewWindow").size());
    else if (what.ends_with("InNewTab"))
        what.remove_suffix(std::string_view("InNewTab").size());
    else
        return MenuEntry::Other;
    if (what == "Image")
        return MenuEntry::OpenImageInNewWindow;
    if (what == "Frame")
        return MenuEntry::OpenFrameInNewWindow;
    if (what == "Video")
        return MenuEntry::OpenVideoInNewWindow;
    if (what == "Audio")
        return MenuEntry::OpenAudioInNewWindow;
    // Whatever else was opened, such as "Pdf", is reported as a link in a new window, so that
    // menu_keeps drops it too.
    return MenuEntry::OpenLinkInNewWindow;
}

void FindPosition::found(unsigned matches)
{
    m_searched = true;
    // A move's nonzero number is ignored, as it isn't the count; zero is taken even from a move
    // and clears the total.
    if (m_step == Step::First || matches == 0)
        m_total = matches;
    auto const total = m_total;
    // Returning here leaves m_step alone: after a first search without matches, a later nonzero
    // answer still sets the total.
    if (total == 0) {
        m_current = 0;
        return;
    }
    // Moves wrap around the page, as the engine is asked to.
    switch (m_step) {
    case Step::First:
        m_current = 1;
        break;
    case Step::Next:
        // With 12 matches, Next goes from 12 to 1 and Previous from 1 to 12.
        m_current = m_current >= total ? 1 : m_current + 1;
        break;
    case Step::Previous:
        m_current = m_current <= 1 || m_current > total ? total : m_current - 1;
        break;
    }
    // A further answer without a new asked() counts as a step forward, not as a new search.
    m_step = Step::Next;
}

std::string FindPosition::text() const
{
    if (!m_searched)
        return {};
    if (m_total == 0)
        return std::string(FIND_NO_MATCH);
    return std::to_string(m_current) + " de " + std::to_string(m_total);
}

namespace {

bool is_built_in(std::string_view url, std::string_view origin)
{
    // The origin must come without a trailing "/". The character after it is checked so that a
    // longer host or port that merely begins with the same text doesn't match; the size test comes
    // first and keeps the index in range.
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
}

}

bool history_may_reach(std::string_view target, std::string_view current, std::string_view built_in_origin)
{
    // Refuses only the way from an outside page back to built-in content; moves between built-in
    // pages and to any outside page are allowed.
    return !is_built_in(target, built_in_origin) || is_built_in(current, built_in_origin);
}

}
