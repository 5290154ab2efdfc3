/*
 * Checks, mostly table by table, what the shell makes of key presses, context menu entries, find
 * results and history targets. The key, filter and menu tables follow one pattern: a case struct,
 * a stream operator that prints its name, a fixture and a single assertion, so covering another
 * key or entry takes one more row. The same press can matter twice, once through browser_command
 * and once, as a Windows virtual-key code, through engine_must_not_handle; such a press needs a
 * row in both tables. The find test is the exception in that its steps build on one another, so
 * their order matters.
 */
#include "browser_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace mirtelo;

namespace {

// One press and the answer expected for it. The name also becomes the test's suffix, and
// GoogleTest accepts there just letters, digits and underscores, with no two rows of a table
// alike.
struct KeyCase {
    char const* name;
    KeyPress key;
    BrowserCommand command;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the struct's raw bytes instead of the case's name.
std::ostream& operator<<(std::ostream& out, KeyCase const& c) { return out << c.name; }

// All three are plain true and just label an argument, so the compiler cannot notice one in the
// wrong place. The order is control, shift, alt, both in key() and in the calls to letter_key.
constexpr bool CTRL = true;
constexpr bool SHIFT = true;
constexpr bool ALT = true;

// Builds a press of a key that has its own Key value; letters go through letter_key instead. The
// modifiers are positional, so Alt alone has to be written key(Key::Left, false, false, ALT).
KeyPress key(Key k, bool control = false, bool shift = false, bool alt = false) { return KeyPress { k, 0, control, shift, alt }; }

// Adds nothing to the base, but each table needs a fixture of its own: a TEST_P body runs for
// every row instantiated on its fixture, so a shared one would mix the tables.
class BrowserKeyTable : public testing::TestWithParam<KeyCase> { };

TEST_P(BrowserKeyTable, MeansWhatABrowserWindowMeansByIt)
{
    // Default options have the developer tools and zoom switched off. The F12 and Ctrl+Plus rows
    // expect Refused for that reason and would fail if a default changed.
    EXPECT_EQ(browser_command(GetParam().key, KeyOptions {}), GetParam().command);
}

// Three kinds of answer are told apart: a command to carry out, None for a key that is left alone,
// and Refused for one that must do nothing. Shift is significant: it turns Ctrl+G from FindNext
// into FindPrevious and Ctrl+R into ReloadFromNetwork, while Ctrl+Shift+P is no longer Print but
// None. Alt added to Ctrl+F also gives None, so a match needs the exact modifiers and not just
// Ctrl being down.
INSTANTIATE_TEST_SUITE_P(Keys, BrowserKeyTable, testing::Values(
    KeyCase { "CtrlF", letter_key('f', CTRL), BrowserCommand::Find },
    KeyCase { "F3", key(Key::F3), BrowserCommand::FindNext },
    KeyCase { "ShiftF3", key(Key::F3, false, SHIFT), BrowserCommand::FindPrevious },
    KeyCase { "CtrlG", letter_key('g', CTRL), BrowserCommand::FindNext },
    KeyCase { "CtrlShiftG", letter_key('G', CTRL, SHIFT), BrowserCommand::FindPrevious },
    KeyCase { "F5", key(Key::F5), BrowserCommand::Reload },
    KeyCase { "CtrlR", letter_key('r', CTRL), BrowserCommand::Reload },
    KeyCase { "CtrlShiftR", letter_key('R', CTRL, SHIFT), BrowserCommand::ReloadFromNetwork },
    KeyCase { "CtrlF5", key(Key::F5, CTRL), BrowserCommand::ReloadFromNetwork },
    KeyCase { "AltLeft", key(Key::Left, false, false, ALT), BrowserCommand::Back },
    KeyCase { "AltRight", key(Key::Right, false, false, ALT), BrowserCommand::Forward },
    KeyCase { "CtrlP", letter_key('p', CTRL), BrowserCommand::Print },
    // The same letters without Ctrl, or with another modifier, are the page's.
    KeyCase { "PlainF", letter_key('f', false), BrowserCommand::None },
    KeyCase { "CtrlAltF", letter_key('f', CTRL, false, ALT), BrowserCommand::None },
    KeyCase { "PlainLeft", key(Key::Left), BrowserCommand::None },
    KeyCase { "CtrlLeft", key(Key::Left, CTRL), BrowserCommand::None },
    KeyCase { "CtrlShiftP", letter_key('p', CTRL, SHIFT), BrowserCommand::None },
    KeyCase { "CtrlC", letter_key('c', CTRL), BrowserCommand::None },
    KeyCase { "NoLetter", letter_key('5', CTRL), BrowserCommand::None },
    // What would leave the service.
    KeyCase { "CtrlN", letter_key('n', CTRL), BrowserCommand::Refused },
    KeyCase { "CtrlT", letter_key('t', CTRL), BrowserCommand::Refused },
    KeyCase { "CtrlU", letter_key('u', CTRL), BrowserCommand::Refused },
    KeyCase { "CtrlS", letter_key('s', CTRL), BrowserCommand::Refused },
    KeyCase { "AltHome", key(Key::Home, false, false, ALT), BrowserCommand::Refused },
    KeyCase { "F12WithoutTools", key(Key::F12), BrowserCommand::Refused },
    KeyCase { "CtrlPlus", key(Key::Plus, CTRL), BrowserCommand::Refused },
    KeyCase { "CtrlShiftPlus", key(Key::Plus, CTRL, SHIFT), BrowserCommand::Refused },
    KeyCase { "CtrlZero", key(Key::Zero, CTRL), BrowserCommand::Refused }),
    [](auto const& test) { return std::string(test.param.name); });

// A setting moves its keys from Refused to None, not to a command: F12 is Refused in the table
// above, where the tools are off, and None here.
TEST(BrowserKeys, DeveloperAndZoomKeysFollowTheirSettings)
{
    EXPECT_EQ(browser_command(key(Key::F12), KeyOptions { .developer_tools = true }), BrowserCommand::None);
    EXPECT_EQ(browser_command(letter_key('i', CTRL, SHIFT), KeyOptions { .developer_tools = true }), BrowserCommand::None);
    // The designated initialiser names one option and leaves the other at its default, so each of
    // these checks shows that its own setting is enough.
    EXPECT_EQ(browser_command(key(Key::Minus, CTRL), KeyOptions { .zoom_enabled = true }), BrowserCommand::None);
    // Switched on, neither lets a key through that leaves the service.
    EXPECT_EQ(browser_command(letter_key('n', CTRL), KeyOptions { true, true }), BrowserCommand::Refused);
}

// The Windows engine carries out the browser keys itself; its key filter
// must let those through and keep taking what leaves the service.
struct FilterCase {
    // Serves as the test's suffix too, so the rule for names in KeyCase holds here.
    char const* name;
    // For letters and digits Windows uses the code of the upper-case ASCII character, hence 'F'
    // and '0' in the rows. A lower-case letter would mean another key: 'f' is 0x66, which is 6 on
    // the numeric keypad.
    unsigned virtual_key;
    // Five bools follow one another from here, so a misplaced value still compiles. The
    // F12WithTools row ends in false, false, false, true, false: no modifier held, tools on, key
    // not taken.
    bool control;
    bool shift;
    bool alt;
    bool developer_tools;
    // True when the filter has to keep the key from the engine, false when the engine may act on
    // it.
    bool taken_from_engine;
};

std::ostream& operator<<(std::ostream& out, FilterCase const& c) { return out << c.name; }

class WindowsKeyFilter : public testing::TestWithParam<FilterCase> { };

TEST_P(WindowsKeyFilter, LetsTheBrowserKeysThroughAndTakesWhatLeaves)
{
    auto const& c = GetParam();
    // Zoom is not a column of this table: it stays at its default, off, so the zoom rows show what
    // is taken while zooming is disabled.
    EXPECT_EQ(engine_must_not_handle(c.virtual_key, c.control, c.shift, c.alt, KeyOptions { .developer_tools = c.developer_tools }),
        c.taken_from_engine);
}

// Windows virtual-key codes, written out as the system defines them.
constexpr unsigned VK_LEFT_ = 0x25, VK_RIGHT_ = 0x27, VK_HOME_ = 0x24, VK_DELETE_ = 0x2E, VK_F3_ = 0x72, VK_F5_ = 0x74,
    VK_F7_ = 0x76, VK_F12_ = 0x7B, VK_OEM_PLUS_ = 0xBB, VK_OEM_MINUS_ = 0xBD, VK_ADD_ = 0x6B, VK_SUBTRACT_ = 0x6D,
    VK_NUMPAD0_ = 0x60;

INSTANTIATE_TEST_SUITE_P(Keys, WindowsKeyFilter, testing::Values(
    FilterCase { "CtrlF", 'F', CTRL, false, false, false, false },
    FilterCase { "F3", VK_F3_, false, false, false, false, false },
    FilterCase { "ShiftF3", VK_F3_, false, SHIFT, false, false, false },
    FilterCase { "CtrlG", 'G', CTRL, false, false, false, false },
    FilterCase { "CtrlShiftG", 'G', CTRL, SHIFT, false, false, false },
    FilterCase { "CtrlP", 'P', CTRL, false, false, false, false },
    FilterCase { "F5", VK_F5_, false, false, false, false, false },
    FilterCase { "CtrlR", 'R', CTRL, false, false, false, false },
    FilterCase { "CtrlShiftR", 'R', CTRL, SHIFT, false, false, false },
    FilterCase { "CtrlF5", VK_F5_, CTRL, false, false, false, false },
    FilterCase { "AltLeft", VK_LEFT_, false, false, ALT, false, false },
    FilterCase { "AltRight", VK_RIGHT_, false, false, ALT, false, false },
    FilterCase { "CtrlC", 'C', CTRL, false, false, false, false },
    FilterCase { "CtrlN", 'N', CTRL, false, false, false, true },
    FilterCase { "CtrlShiftN", 'N', CTRL, SHIFT, false, false, true },
    FilterCase { "CtrlT", 'T', CTRL, false, false, false, true },
    FilterCase { "CtrlShiftT", 'T', CTRL, SHIFT, false, false, true },
    FilterCase { "CtrlU", 'U', CTRL, false, false, false, true },
    FilterCase { "CtrlS", 'S', CTRL, false, false, false, true },
    FilterCase { "CtrlO", 'O', CTRL, false, false, false, true },
    FilterCase { "CtrlH", 'H', CTRL, false, false, false, true },
    FilterCase { "CtrlJ", 'J', CTRL, false, false, false, true },
    FilterCase { "CtrlD", 'D', CTRL, false, false, false, true },
    FilterCase { "CtrlShiftB", 'B', CTRL, SHIFT, false, false, true },
    FilterCase { "CtrlShiftDelete", VK_DELETE_, CTRL, SHIFT, false, false, true },
    FilterCase { "AltHome", VK_HOME_, false, false, ALT, false, true },
    FilterCase { "F7", VK_F7_, false, false, false, false, true },
    FilterCase { "F12WithoutTools", VK_F12_, false, false, false, false, true },
    FilterCase { "CtrlShiftIWithoutTools", 'I', CTRL, SHIFT, false, false, true },
    FilterCase { "CtrlShiftJWithoutTools", 'J', CTRL, SHIFT, false, false, true },
    FilterCase { "F12WithTools", VK_F12_, false, false, false, true, false },
    FilterCase { "CtrlShiftIWithTools", 'I', CTRL, SHIFT, false, true, false },
    FilterCase { "CtrlPlus", VK_OEM_PLUS_, CTRL, false, false, false, true },
    FilterCase { "CtrlShiftPlus", VK_OEM_PLUS_, CTRL, SHIFT, false, false, true },
    FilterCase { "CtrlMinus", VK_OEM_MINUS_, CTRL, false, false, false, true },
    FilterCase { "CtrlZero", '0', CTRL, false, false, false, true },
    FilterCase { "CtrlNumpadAdd", VK_ADD_, CTRL, false, false, false, true },
    FilterCase { "CtrlNumpadSubtract", VK_SUBTRACT_, CTRL, false, false, false, true },
    FilterCase { "CtrlNumpadZero", VK_NUMPAD0_, CTRL, false, false, false, true },
    // Typing is never taken.
    FilterCase { "PlainZero", '0', false, false, false, false, false },
    FilterCase { "PlainPlus", VK_OEM_PLUS_, false, false, false, false, false }),
    [](auto const& test) { return std::string(test.param.name); });

// One menu entry, the tools setting it is judged under, and whether it stays in the menu.
struct MenuCase {
    char const* name;
    MenuEntry entry;
    bool developer_tools;
    bool kept;
};

std::ostream& operator<<(std::ostream& out, MenuCase const& c) { return out << c.name; }

class ContextMenuTable : public testing::TestWithParam<MenuCase> { };

TEST_P(ContextMenuTable, KeepsOnlyWhatStaysInTheGuardedWindow)
{
    EXPECT_EQ(menu_keeps(GetParam().entry, GetParam().developer_tools), GetParam().kept);
}

// The new-window rows run with the developer tools on, to show that this setting does not bring
// them back. Only the InspectElement pair changes its answer with it. Copy is passed as Other, the
// value for entries with no rule of their own, and Other is kept.
INSTANTIATE_TEST_SUITE_P(Entries, ContextMenuTable, testing::Values(
    MenuCase { "OpenLink", MenuEntry::OpenLink, false, true },
    MenuCase { "Copy", MenuEntry::Other, false, true },
    MenuCase { "OpenLinkInNewWindow", MenuEntry::OpenLinkInNewWindow, true, false },
    MenuCase { "OpenImageInNewWindow", MenuEntry::OpenImageInNewWindow, true, false },
    MenuCase { "OpenFrameInNewWindow", MenuEntry::OpenFrameInNewWindow, true, false },
    MenuCase { "OpenVideoInNewWindow", MenuEntry::OpenVideoInNewWindow, true, false },
    MenuCase { "OpenAudioInNewWindow", MenuEntry::OpenAudioInNewWindow, true, false },
    MenuCase { "InspectWithoutTools", MenuEntry::InspectElement, false, false },
    MenuCase { "InspectWithTools", MenuEntry::InspectElement, true, true }),
    [](auto const& test) { return std::string(test.param.name); });

// Here the name is the input as well as the test's suffix, so the string under test must itself be
// a valid test name.
struct NamedEntryCase {
    char const* name;
    MenuEntry entry;
};

class WebView2MenuNames : public testing::TestWithParam<NamedEntryCase> { };

TEST_P(WebView2MenuNames, AreTheEntriesTheTableJudges)
{
    // First half of the path a menu entry takes: the engine's name becomes a MenuEntry here, and
    // menu_keeps then decides on that value. A name wrongly read as Other would therefore stay in
    // the menu.
    EXPECT_EQ(menu_entry_named(GetParam().name), GetParam().entry);
}

// What counts is how the name ends: openPdfInNewWindow has no entry of its own and is still judged
// as a new window, while openInNewWindowish merely contains the words and is Other. The name
// generator replaces the name of the row at index 16, the last one, because GoogleTest refuses an
// empty suffix; a row inserted before it shifts that index, so the number has to move along.
INSTANTIATE_TEST_SUITE_P(Names, WebView2MenuNames, testing::Values(
    NamedEntryCase { "openLinkInNewWindow", MenuEntry::OpenLinkInNewWindow },
    NamedEntryCase { "openImageInNewWindow", MenuEntry::OpenImageInNewWindow },
    NamedEntryCase { "openImageInNewTab", MenuEntry::OpenImageInNewWindow },
    NamedEntryCase { "openFrameInNewWindow", MenuEntry::OpenFrameInNewWindow },
    NamedEntryCase { "openVideoInNewWindow", MenuEntry::OpenVideoInNewWindow },
    NamedEntryCase { "openAudioInNewWindow", MenuEntry::OpenAudioInNewWindow },
    // A second window a later engine offers is still a second window.
    NamedEntryCase { "openPdfInNewWindow", MenuEntry::OpenLinkInNewWindow },
    NamedEntryCase { "openLinkInNewTab", MenuEntry::OpenLinkInNewWindow },
    NamedEntryCase { "inspectElement", MenuEntry::InspectElement },
    NamedEntryCase { "copyLinkLocation", MenuEntry::Other },
    NamedEntryCase { "saveLinkAs", MenuEntry::Other },
    NamedEntryCase { "back", MenuEntry::Other },
    NamedEntryCase { "reload", MenuEntry::Other },
    NamedEntryCase { "print", MenuEntry::Other },
    NamedEntryCase { "other", MenuEntry::Other },
    NamedEntryCase { "openInNewWindowish", MenuEntry::Other },
    NamedEntryCase { "", MenuEntry::Other }),
    [](auto const& test) { return test.index == 16 ? std::string("Empty") : std::string(test.param.name); });

}

namespace {

TEST(FindPosition, CountsMatchesTheWayTheEngineMovesAndWraps)
{
    using Step = FindPosition::Step;
    // One object is used throughout, so each expectation depends on the calls before it.
    FindPosition position;
    EXPECT_EQ(position.text(), "");
    position.asked(Step::First);
    position.found(3);
    EXPECT_EQ(position.text(), "1 de 3");
    std::vector<std::pair<Step, std::string>> const moves = {
        { Step::Next, "2 de 3" }, { Step::Next, "3 de 3" }, { Step::Next, "1 de 3" },
        { Step::Previous, "3 de 3" }, { Step::Previous, "2 de 3" },
    };
    // A move is answered with one match found, not the count.
    for (auto const& [step, text] : moves) {
        // The step has to be announced before its result arrives, since found(1) alone could
        // equally mean a search with a single match. After Next or Previous the total of 3 is kept
        // and just the position moves: 1, 2, 3, round to 1, then back to 3 and 2.
        position.asked(step);
        position.found(1);
        EXPECT_EQ(position.text(), text);
    }
    // Typing more: a new search starts at the first match again.
    position.asked(Step::First);
    // After First the number is the new total and the position restarts, so the 2 left by the last
    // move becomes 1 of 12.
    position.found(12);
    EXPECT_EQ(position.text(), "1 de 12");
    position.asked(Step::First);
    // No match gives a message of its own rather than a position in an empty count.
    position.found(0);
    EXPECT_EQ(position.text(), "Nenhum resultado");
    // Clearing goes back to the blank text of a fresh object, which differs from having searched
    // and found nothing.
    position.cleared();
    EXPECT_EQ(position.text(), "");
}

}

namespace {

// The answer depends on both ends of the move: the start page is out of reach from a page of the
// service, yet pages of the built-in origin may still reach it, and the service may be reached
// from either side.
TEST(HistoryMayReach, NeverTheStartPageFromAPageOfTheService)
{
    struct Case {
        // Where the history step would lead; current is the page it would leave.
        char const* target;
        char const* current;
        bool allowed;
    };
    // The origin is refused with a path, with a bare slash and with nothing after it. The host
    // localhost.example begins with the same text as the origin, so a plain prefix comparison
    // would wrongly refuse it.
    Case const cases[] = {
        { "app://localhost/", "https://mirtelo.com/login?desktop=1", false },
        { "app://localhost", "https://mirtelo.com/", false },
        { "app://localhost/index.html", "http://127.0.0.1:8080/a", false },
        { "https://mirtelo.com/a", "https://mirtelo.com/b", true },
        { "https://mirtelo.com/a", "app://localhost/", true },
        { "app://localhost/", "app://localhost/other", true },
        // Only the built-in origin itself, not a host that begins like it.
        { "app://localhost.example/", "https://mirtelo.com/", true },
        { "http://app.localhost/", "https://mirtelo.com/", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(history_may_reach(c.target, c.current, "app://localhost"), c.allowed) << c.target << " from " << c.current;
    EXPECT_FALSE(history_may_reach("http://app.localhost/", "https://mirtelo.com/", "http://app.localhost"));
}

}
