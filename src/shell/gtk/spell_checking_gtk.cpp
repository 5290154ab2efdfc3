/*
 * Gives the web engine the languages that spell_checking_languages derives from LANGUAGE and LANG,
 * with unset variables passed as empty text, or turns checking off when none result.
 */
#include "spell_checking_gtk.hpp"

#include "spell_languages.hpp"

#include <string>
#include <vector>

namespace mirtelo::shell::gtk {

void enable_spell_checking(WebKitWebContext* context)
{
    auto const* language_list = g_getenv("LANGUAGE");
    auto const* locale = g_getenv("LANG");
    auto const languages = spell_checking_languages(language_list ? language_list : "", locale ? locale : "");
    if (languages.empty()) {
        webkit_web_context_set_spell_checking_enabled(context, FALSE);
        return;
    }
    std::vector<char const*> names;
    for (auto const& language : languages)
        names.push_back(language.c_str());
    // The engine reads up to this null pointer; the other entries borrow their text from
    // languages, which must outlive the call.
    names.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, names.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

}
