#pragma once

// Spell checking in the languages of the user's session, through the
// engine's own checker and the system's dictionaries. Called once on the GTK
// main thread when the web context is made, before any view exists.

#include <webkit2/webkit2.h>

namespace mirtelo::shell::gtk {

// Reads LANGUAGE and LANG. A language without an installed dictionary is
// skipped by the engine; a session that names no language gets no spell
// checking at all, since the engine would otherwise fall back to English.
void enable_spell_checking(WebKitWebContext* context);

}
