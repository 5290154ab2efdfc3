#include "spell_languages.hpp"

#include <algorithm>

namespace mirtelo {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "pt_BR.UTF-8@euro" → "pt_BR"; nothing for C, POSIX or anything that is
// not a language tag (the dictionary name goes to the engine, which looks it
// up as a file name).
std::string language_tag(std::string_view entry)
{
    entry = entry.substr(0, entry.find_first_of(".@"));
    auto const separator = entry.find_first_of("_-");
    auto const language = entry.substr(0, separator);
    if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), is_ascii_letter))
        return {};
    std::string tag;
    std::transform(language.begin(), language.end(), std::back_inserter(tag), lower);
    if (separator == std::string_view::npos)
        return tag;
    auto const territory = entry.substr(separator + 1);
    // A territory we cannot read still leaves the language.
    if (territory.size() != 2 || !std::all_of(territory.begin(), territory.end(), is_ascii_letter))
        return tag;
    tag += '_';
    std::transform(territory.begin(), territory.end(), std::back_inserter(tag), upper);
    return tag;
}

void add(std::vector<std::string>& languages, std::string_view entry)
{
    auto tag = language_tag(entry);
    if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end())
        languages.push_back(std::move(tag));
}

}

std::vector<std::string> spell_checking_languages(std::string_view language_list, std::string_view locale)
{
    std::vector<std::string> languages;
    while (!language_list.empty()) {
        auto const end = language_list.find(':');
        add(languages, language_list.substr(0, end));
        language_list = end == std::string_view::npos ? std::string_view {} : language_list.substr(end + 1);
    }
    add(languages, locale);
    return languages;
}

}
