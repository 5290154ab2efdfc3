// Spell checking in the real window: the session's languages are set as a
// desktop would set them, words are typed into a text area with the real
// keyboard (X events through the server), and the screen is read for the
// engine's red underline below them. Where a word must stay unmarked and a
// dictionary is there, a misspelling typed after it must then be marked, so
// a checker that is merely slow or off never passes for a correct word.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;

// Typed words are plain ASCII: the test display's keyboard map has no key
// for accented letters, and xdotool cannot type them there.
// A misspelling in both languages the package recommends.
constexpr char const* NONSENSE = "xqzvtkw";

// White page, black text, no caret and no focus ring: the only red on it
// is what the spell checker draws.
constexpr char const* PAGE = R"html(<!doctype html><title>typing</title>
<style>
html, body { margin: 0; background: #fff; }
textarea { position: absolute; left: 20px; top: 20px; width: 1000px; height: 120px; padding: 10px;
  font: 40px "DejaVu Sans", sans-serif; color: #000; background: #fff; border: 0; outline: none;
  caret-color: transparent; resize: none; }
</style>
<textarea id="text" spellcheck="true"></textarea>)html";

struct SpellCase {
    char const* name;
    char const* language;   // LANGUAGE, or nullptr for unset
    char const* lang;       // LANG
    char const* word;
    bool marked;
    // A dictionary is there: a misspelling after the word gets marked.
    bool checker_live;
};

std::ostream& operator<<(std::ostream& out, SpellCase const& c) { return out << c.name; }

// The mark may be drawn with some transparency; black text antialiased on
// white stays grey, so any clearly red pixel is the mark.
bool is_mark_red(Rgb pixel) { return pixel.red > 160 && pixel.red - pixel.green > 70 && pixel.red - pixel.blue > 70; }

class SpellCheckingWindow : public testing::TestWithParam<SpellCase> {
protected:
    void SetUp() override
    {
        auto const& c = GetParam();
        // As the session hands them to the client at its start.
        if (c.language)
            setenv("LANGUAGE", c.language, 1);
        else
            unsetenv("LANGUAGE");
        setenv("LANG", c.lang, 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");

        m_server.answer("/typing", html_page(PAGE));
        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
        auto const url = m_server.url(ADMITTED_LOOPBACK, "/typing");
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(shell::PageLoadEvent::Finished, url, 20s));
        ASSERT_TRUE(m_harness->click_element("text")) << "could not click the text area";
        ASSERT_TRUE(run_until([&] {
            auto focused = m_harness->call("return document.activeElement && document.activeElement.id;", 2s);
            return focused && *focused == "text";
        }, 10s)) << "the text area never took the focus";
    }

    void type(std::string const& text)
    {
        auto typed = run_command({ "xdotool", "type", "--delay", "60", text });
        ASSERT_EQ(typed.exit_status, 0) << typed.output;
    }

    // The text area's value, so a test knows the keys arrived as typed.
    std::string value()
    {
        auto text = m_harness->call("return document.getElementById('text').value;", 5s);
        return text && text->is_string() ? text->get<std::string>() : "";
    }

    // Left and right edges, on the screen, of the text typed so far.
    std::pair<int, int> text_span(std::string const& text)
    {
        auto width = m_harness->call(
            "const t = document.getElementById('text'); const c = document.createElement('canvas').getContext('2d');"
            "c.font = getComputedStyle(t).font; return c.measureText(" + nlohmann::json(text).dump() + ").width;", 5s);
        auto const area = client_area_on_screen(m_harness->window());
        int const left = area.x + 30;
        return { left, left + static_cast<int>(width ? width->get<double>() : 0) };
    }

    // Red pixels under the text area between two screen columns.
    int red_between(int left, int right)
    {
        auto const area = client_area_on_screen(m_harness->window());
        auto shot = Screenshot::of_screen_area(area.x + 20, area.y + 20, 1020, 140);
        int count = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = std::max(0, left - area.x - 20); x < std::min(shot.width(), right - area.x - 20); ++x)
                count += is_mark_red(shot.at(x, y)) ? 1 : 0;
        }
        if (count == 0)
            m_last = std::move(shot);
        return count;
    }

    void keep_screenshot(std::string const& why)
    {
        auto const path = std::string("spell-") + GetParam().name + "-" + why + ".png";
        if (!m_last.empty())
            m_last.save_png(path);
    }

    LoopbackServer m_server;
    std::unique_ptr<WindowHarness> m_harness;
    Screenshot m_last;
};

TEST_P(SpellCheckingWindow, MarksOnlyWhatTheSessionLanguagesDoNotKnow)
{
    auto const& c = GetParam();
    std::string const word = c.word;
    type(word + " ");
    ASSERT_TRUE(run_until([&] { return value() == word + " "; }, 10s)) << "typed \"" << word << "\", the page has \"" << value() << "\"";
    auto const span = text_span(word);
    int const left = span.first;
    int const right = span.second;

    if (c.marked) {
        bool const marked = run_until([&] { return red_between(left, right) > 0; }, 15s);
        if (!marked)
            keep_screenshot("unmarked");
        EXPECT_TRUE(marked) << "\"" << word << "\" was never underlined";
        return;
    }

    // A mark comes a moment after the word ends; give it ample time.
    run_for(3s);
    EXPECT_EQ(red_between(left, right), 0) << "\"" << word << "\" was underlined";
    if (!c.checker_live)
        return;
    type(std::string(NONSENSE) + " ");
    // The misspelling starts where the word and its space end.
    int const after = text_span(word + " ").second;
    int const end = text_span(word + " " + NONSENSE).second;
    bool const live = run_until([&] { return red_between(after, end) > 0; }, 15s);
    if (!live)
        keep_screenshot("checker-silent");
    EXPECT_TRUE(live) << "the misspelling after \"" << word << "\" was never underlined: the checker did not run";
    EXPECT_EQ(red_between(left, right), 0) << "\"" << word << "\" was underlined";
}

INSTANTIATE_TEST_SUITE_P(Table, SpellCheckingWindow, testing::Values(
    SpellCase { "PortugueseWordInPortuguese", nullptr, "pt_BR.UTF-8", "teclado", false, true },
    SpellCase { "MisspellingInPortuguese", nullptr, "pt_BR.UTF-8", "computdor", true, true },
    SpellCase { "EnglishWordOutsideTheSessionLanguages", nullptr, "pt_BR.UTF-8", "keyboard", true, true },
    SpellCase { "EnglishWordFromThePriorityList", "pt_BR:en_US", "pt_BR.UTF-8", "keyboard", false, true },
    SpellCase { "PortugueseWordBehindEnglish", "en_US:pt_BR", "en_US.UTF-8", "janela", false, true },
    SpellCase { "NoLanguageNoMarks", nullptr, "C.UTF-8", "computdor", false, false },
    SpellCase { "NoDictionaryNoMarks", "xx_YY", "xx_YY.UTF-8", "computdor", false, false }),
    [](auto const& test) { return std::string(test.param.name); });

}
}
