#pragma once

// Which dictionaries the engine's spell checker should use: the languages
// the user reads, taken from the locale the desktop session hands the
// client. Pure text work, so it is tested without a display.

#include <string>
#include <string_view>
#include <vector>

namespace mirtelo {

// The languages of `language_list` (the colon-separated LANGUAGE priority
// list) followed by that of `locale` (LANG), as "ll" or "ll_CC" tags
// ("pt_BR", "en_US"), first language first, each once. Encodings and
// modifiers ("pt_BR.UTF-8", "ca_ES@valencia") are dropped, "pt-BR" is read as
// "pt_BR", and the C and POSIX locales name no language. An empty answer
// means no language: spell checking stays off rather than falling back to a
// language the user never chose.
std::vector<std::string> spell_checking_languages(std::string_view language_list, std::string_view locale);

}
