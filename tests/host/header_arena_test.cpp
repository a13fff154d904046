#include "host/connection/header_arena.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string>

namespace vexu::host {
namespace {

namespace http = boost::beast::http;

bool in_arena(const void* p, const void* first) {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    auto start = reinterpret_cast<std::uintptr_t>(first);
    return at >= start && at < start + header_arena::capacity;
}

// The room is given out aligned and in order, taken back from the last one given
// and at a reset, and what does not fit comes from the heap.
TEST(HeaderArena, GivesItsRoomOutAlignedAndSpillsToTheHeap) {
    header_arena arena;
    void* first = arena.allocate(1, 1);
    void* aligned = arena.allocate(16, 8);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 8, 0u);
    EXPECT_TRUE(in_arena(aligned, first));
    arena.deallocate(aligned, 16);
    EXPECT_EQ(arena.allocate(16, 8), aligned);  // the last one's room again
    void* big = arena.allocate(header_arena::capacity, 1);
    EXPECT_FALSE(in_arena(big, first));
    arena.deallocate(big, header_arena::capacity);
    void* rest = arena.allocate(header_arena::capacity - 24, 1);
    EXPECT_TRUE(in_arena(rest, first));
    void* spilled = arena.allocate(1, 1);
    EXPECT_FALSE(in_arena(spilled, first));
    arena.deallocate(spilled, 1);
    arena.reset();
    EXPECT_EQ(arena.allocate(1, 1), first);
}

// A parser's fields live in the arena and, past its room, on the heap; every
// field reads back whole either way, request after request.
TEST(HeaderArena, HoldsAParsersFieldsPastItsRoom) {
    header_arena arena;
    for (int fields : {2, 60, 3}) {
        std::string text = "GET /some/target?with=query HTTP/1.1\r\nHost: a\r\n";
        for (int i = 0; i < fields; ++i) {
            text += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'a' + i % 26) + "\r\n";
        }
        text += "\r\n";
        arena.reset();
        http::request_parser<http::buffer_body, arena_allocator<char>> parser(
            std::piecewise_construct, std::make_tuple(),
            std::make_tuple(arena_allocator<char>(&arena)));
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(text), ec);
        ASSERT_TRUE(parser.is_header_done()) << ec.message();
        const auto& request = parser.get();
        EXPECT_EQ(request.target(), "/some/target?with=query");
        EXPECT_EQ(request[http::field::host], "a");
        for (int i = 0; i < fields; ++i) {
            EXPECT_EQ(request["X-Field-" + std::to_string(i)], std::string(40, 'a' + i % 26));
        }
    }
}

}  // namespace
}  // namespace vexu::host
