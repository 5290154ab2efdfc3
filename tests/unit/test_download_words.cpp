#include "download_words.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirtelo;

namespace {

struct CountCase {
    std::uint64_t bytes;
    char const* text;
};

std::ostream& operator<<(std::ostream& out, CountCase const& c) { return out << c.bytes << " bytes"; }

class ByteCount : public testing::TestWithParam<CountCase> { };

TEST_P(ByteCount, ReadsAsAFileManagerShowsIt)
{
    EXPECT_EQ(byte_count_text(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, ByteCount, testing::Values(
    CountCase { 0, "0 bytes" },
    CountCase { 1, "1 byte" },
    CountCase { 999, "999 bytes" },
    CountCase { 1000, "1,0 kB" },
    CountCase { 1500, "1,5 kB" },
    CountCase { 9949, "9,9 kB" },
    CountCase { 9960, "10 kB" },
    CountCase { 123456, "123 kB" },
    CountCase { 999400, "999 kB" },
    CountCase { 999600, "1,0 MB" },
    CountCase { 4194304, "4,2 MB" },
    CountCase { 3'500'000'000, "3,5 GB" },
    CountCase { 2'000'000'000'000'000, "2000 TB" }));

TEST(DownloadWords, SayWhatHappenedToTheFile)
{
    EXPECT_EQ(download_progress_text(1'500'000, 4'000'000), "1,5 MB de 4,0 MB");
    EXPECT_EQ(download_progress_text(1'500'000, std::nullopt), "1,5 MB recebidos");
    EXPECT_EQ(download_done_text("relatório.pdf", "/home/ana/Transferências"), "relatório.pdf foi salvo em /home/ana/Transferências.");
    EXPECT_EQ(download_failed_text("big.bin"), "O download de big.bin falhou.");
}

TEST(DownloadWords, CloseQuestionCountsTheRunningDownloads)
{
    EXPECT_EQ(close_during_downloads_question(1).title, "Um download ainda não terminou.");
    EXPECT_EQ(close_during_downloads_question(3).title, "3 downloads ainda não terminaram.");
}

}
