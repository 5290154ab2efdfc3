/*
 * Builds the Portuguese texts about downloads. Sizes go through byte_count_text, which rounds
 * halves up in integer arithmetic; the rest is joining text and choosing singular or plural.
 */
#include "download_words.hpp"

#include <array>

namespace mirtelo {

std::string byte_count_text(std::uint64_t bytes)
{
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    constexpr std::array<std::string_view, 4> UNITS { "kB", "MB", "GB", "TB" };
    // Rounded in the unit shown, so 999 600 bytes read "1,0 MB", not "1000 kB".
    std::uint64_t scale = 1000;
    std::size_t unit = 0;
    // Tests the rounded value: 999 499 bytes stay "999 kB", 999 500 round to 1000 and move on to
    // MB. TB is the last unit, so larger counts just grow in it.
    while (unit + 1 < UNITS.size() && (bytes + scale / 2) / scale >= 1000) {
        scale *= 1000;
        ++unit;
    }
    // 1 540 bytes give 15 tenths, "1,5 kB"; 9 950 give 100 and so take the whole-number form, "10
    // kB".
    auto const tenths = (bytes * 10 + scale / 2) / scale;
    auto const text = tenths < 100 ? std::to_string(tenths / 10) + "," + std::to_string(tenths % 10)
                                   : std::to_string((bytes + scale / 2) / scale);
    return text + " " + std::string(UNITS[unit]);
}

std::string download_progress_text(std::uint64_t received, std::optional<std::uint64_t> total)
{
    // A known total of 0 is not a missing one: it reads "de 0 bytes".
    if (!total)
        return byte_count_text(received) + " recebidos";
    return byte_count_text(received) + " de " + byte_count_text(*total);
}

std::string download_done_text(std::string_view name, std::string_view folder)
{
    return std::string(name) + " foi salvo em " + std::string(folder) + ".";
}

std::string download_failed_text(std::string_view name)
{
    return "O download de " + std::string(name) + " falhou.";
}

CloseQuestion close_during_downloads_question(std::size_t running)
{
    CloseQuestion question;
    question.title = running == 1 ? "Um download ainda não terminou." : std::to_string(running) + " downloads ainda não terminaram.";
    question.detail = running == 1 ? "Se a janela for fechada agora, o download será cancelado."
                                   : "Se a janela for fechada agora, os downloads serão cancelados.";
    question.keep = "Continuar baixando";
    question.close = "Fechar e cancelar";
    return question;
}

}
