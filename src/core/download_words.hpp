#pragma once

// What the download strip and the close question say, in the user's
// language, and how they count bytes. Shared words of the shell, kept out of
// the toolkit code so that they are tested without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirtelo {

inline constexpr std::string_view DOWNLOAD_CANCEL = "Cancelar";
inline constexpr std::string_view DOWNLOAD_OPEN_FOLDER = "Abrir pasta";
// The strip's name for screen readers.
inline constexpr std::string_view DOWNLOADS_NAME = "Downloads";

// "1,5 MB": decimal units as file managers show them, with the comma of
// Brazilian Portuguese and one decimal below 10 units.
std::string byte_count_text(std::uint64_t bytes);

// "1,5 MB de 4,0 MB" while the size is known, "1,5 MB recebidos" when the
// server never said it.
std::string download_progress_text(std::uint64_t received, std::optional<std::uint64_t> total);

// "relatório.pdf foi salvo em /home/ana/Downloads."
std::string download_done_text(std::string_view name, std::string_view folder);

// "O download de relatório.pdf falhou."
std::string download_failed_text(std::string_view name);

// The question before a window with running downloads closes.
struct CloseQuestion {
    std::string title;
    std::string detail;
    std::string_view keep;
    std::string_view close;
};
CloseQuestion close_during_downloads_question(std::size_t running);

}
