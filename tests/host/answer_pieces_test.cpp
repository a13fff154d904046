#include "host/connection/answer_pieces.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "support/temp_dir.h"

namespace vexu::host {
namespace {

namespace net = boost::asio;

// Sends what the pieces hold through a socket that takes at most `take` bytes a
// write, as a slow client's would, and returns the bytes in the order sent.
std::string send_all(answer_pieces& pieces, std::size_t take) {
    std::string sent;
    for (int writes = 0; !pieces.done(); ++writes) {
        if (writes > 1'000'000) {
            ADD_FAILURE() << "the pieces never ran out";
            break;
        }
        std::size_t room = take;
        for (const auto& piece : pieces.pending()) {
            std::size_t n = std::min(room, piece.size());
            sent.append(static_cast<const char*>(piece.data()), n);
            room -= n;
        }
        EXPECT_FALSE(pieces.consume(take - room));
    }
    return sent;
}

std::shared_ptr<const extension_host::answer_block> block_of(std::string_view bytes) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    std::memcpy(static_cast<char*>(page) + 8, bytes.data(), bytes.size());
    return std::make_shared<const extension_host::answer_block>(page, 4096, 4096, 8, bytes.size(),
                                                                false);
}

// However little each write takes, the head, the text and the block go out
// whole and in order, and the head's storage serves the next answer.
TEST(AnswerPieces, GoOutWholeAndInOrderAcrossPartialWrites) {
    answer_pieces pieces;
    for (std::size_t take : {1u, 3u, 17u, 18u, 19u, 40u, 1000u}) {
        for (bool with_text : {false, true}) {
            for (bool with_block : {false, true}) {
                pieces.head() = "HTTP/1.1 200 OK\r\n\r\n";  // 19 bytes
                std::string text = with_text ? "text before the block" : "";
                std::string block = with_block ? "the handed-over block" : "";
                pieces.start(text, with_block ? block_of(block) : nullptr);
                EXPECT_EQ(send_all(pieces, take), pieces.head() + text + block)
                    << take << " " << with_text << " " << with_block;
                pieces.clear();
                EXPECT_TRUE(pieces.done());
            }
        }
    }
}

TEST(AnswerPieces, AFileGoesOutPieceByPieceAfterTheHead) {
    host_test::temp_dir dir;
    std::string content;
    for (int i = 0; content.size() < 150'000; ++i) {  // more than two pieces
        content += std::to_string(i) + ",";
    }
    dir.write("big.txt", content);
    dir.write("empty.txt", "");
    for (const auto& [name, take] : {std::pair{"big.txt", std::size_t{7001}},
                                     {"big.txt", std::size_t{1} << 20},
                                     {"empty.txt", std::size_t{5}}}) {
        boost::beast::http::file_body::value_type file;
        boost::system::error_code ec;
        file.open(dir.file(name).c_str(), boost::beast::file_mode::scan, ec);
        ASSERT_FALSE(ec);
        answer_pieces pieces;
        pieces.head() = "HTTP/1.1 200 OK\r\n\r\n";
        EXPECT_FALSE(pieces.start(std::move(file)));
        EXPECT_EQ(send_all(pieces, take), pieces.head() + dir.read(name)) << name << " " << take;
    }
}

// A file that shrinks while it is sent ends the answer with an error, not with
// fewer bytes than its Content-Length promised and a connection that goes on.
TEST(AnswerPieces, AFileThatShrinksMeanwhileIsAnError) {
    host_test::temp_dir dir;
    dir.write("shrinks.txt", std::string(100'000, 'x'));
    boost::beast::http::file_body::value_type file;
    boost::system::error_code ec;
    file.open(dir.file("shrinks.txt").c_str(), boost::beast::file_mode::scan, ec);
    ASSERT_FALSE(ec);
    answer_pieces pieces;
    pieces.head() = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_FALSE(pieces.start(std::move(file)));
    dir.write("shrinks.txt", "");
    std::size_t at_hand = 0;
    for (const auto& piece : pieces.pending()) {
        at_hand += piece.size();
    }
    EXPECT_TRUE(pieces.consume(at_hand));
}

}  // namespace
}  // namespace vexu::host
