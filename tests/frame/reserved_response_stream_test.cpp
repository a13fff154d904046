#include "frame/reserved_response_stream.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Content(const CResponseStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.m_pBuffer), stream.m_nSize);
}

// The bytes of write i: a pattern that shows a lost or moved byte.
std::string Chunk(std::size_t i, std::uint32_t nSize) {
    std::string chunk(nSize, '\0');
    for (std::uint32_t j = 0; j < nSize; ++j) {
        chunk[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    }
    return chunk;
}

TEST(ReservedResponseStream, KeepsTheStepsAndTheBytesAcrossTheMoveOffTheHeap) {
    struct Case {
        std::vector<std::uint32_t> writes;
        std::vector<std::uint32_t> capacities;
    };
    const Case cases[] = {
        {{25}, {4096}},
        {{65536, 1}, {65536, 69632}},
        {{60000, 10000, 1}, {61440, 73728, 73728}},
        {{100000}, {102400}},
        {{1, 200000, 4095}, {4096, 200704, 204800}},
    };
    for (const Case& c : cases) {
        CReservedResponseStream stream(4096);
        std::string expected;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            const std::string chunk = Chunk(i, c.writes[i]);
            stream.WriteBytes(chunk.data(), c.writes[i]);
            expected += chunk;
            EXPECT_EQ(stream.m_nCapacity, c.capacities[i]) << "write " << i;
        }
        EXPECT_EQ(stream.IsReserved(stream.m_pBuffer),
                  stream.m_nCapacity > CReservedResponseStream::kHeapMost);
        EXPECT_EQ(Content(stream), expected);
        const std::uint32_t nSize = stream.m_nSize;
        std::uint8_t* pBuffer = stream.DetachBuffer();
        ASSERT_NE(pBuffer, nullptr);
        EXPECT_EQ(std::memcmp(pBuffer, expected.data(), nSize), 0);
        EXPECT_EQ(pBuffer[nSize], 0);
        stream.FreeBuffer(pBuffer);
    }
}

TEST(ReservedResponseStream, AWriteAfterADetachKeepsBothBuffersApart) {
    CReservedResponseStream stream(4096);
    const std::string first = Chunk(0, 100000);
    stream.WriteBytes(first.data(), 100000);
    std::uint8_t* pFirst = stream.DetachBuffer();
    const std::string second = Chunk(1, 100000);
    stream.WriteBytes(second.data(), 100000);
    EXPECT_EQ(Content(stream), second);
    EXPECT_EQ(std::memcmp(pFirst, first.data(), first.size()), 0);
    stream.FreeBuffer(pFirst);
    // The second stays attached; the destructor releases it.
}

// A host that grants twice what is asked up to a limit, and records each request.
struct RoomHost {
    std::vector<DWORD> asked;     // sizes of the room requests it answered
    std::vector<DWORD> requests;  // every request
    DWORD limit = 0;
    int error = ERROR_NOT_ENOUGH_MEMORY;
    bool offered = true;
    int unknown_error = ERROR_INVALID_PARAMETER;  // for what it does not offer
    EXTENSION_CONTROL_BLOCK block{};

    RoomHost() {
        block.ConnID = this;
        block.ServerSupportFunction = &RoomHost::Support;
    }
    static BOOL Support(HCONN conn, DWORD request, LPVOID, LPDWORD size, LPDWORD) {
        auto& host = *static_cast<RoomHost*>(conn);
        host.requests.push_back(request);
        if (request != HSE_REQ_ANSWER_ROOM || !host.offered) {
            errno = host.unknown_error;
            return FALSE;
        }
        host.asked.push_back(*size);
        if (*size > host.limit) {
            errno = host.error;
            return FALSE;
        }
        *size = std::min<DWORD>(*size * 2, host.limit);
        return TRUE;
    }
};

TEST(ReservedResponseStream, GrowthAsksTheHostForRoomAndARefusalLeavesTheStreamAsItWas) {
    RoomHost host;
    host.limit = 40960;
    CReservedResponseStream stream(4096);
    stream.TakeRoomFrom(&host.block);
    const std::string chunk = Chunk(0, 4096);
    for (int i = 0; i < 10; ++i) {
        stream.WriteBytes(chunk.data(), 4096);
    }
    // Asked at 4096, 12288 (past the 8192 granted), then 28672 (past 24576).
    EXPECT_EQ(host.asked, (std::vector<DWORD>{4096, 12288, 28672}));

    const std::uint8_t* pBuffer = stream.m_pBuffer;
    EXPECT_THROW(stream.WriteBytes("x", 1), std::bad_alloc);
    EXPECT_EQ(stream.m_nSize, 40960u);
    EXPECT_EQ(stream.m_nCapacity, 40960u);
    EXPECT_EQ(stream.m_pBuffer, pBuffer);
    EXPECT_EQ(host.asked.back(), 45056u);

    // The room goes back once the buffer is released.
    stream.Discard();
    EXPECT_EQ(host.asked.back(), 0u);
}

TEST(ReservedResponseStream, AHostWithoutAnswerRoomIsAskedOnce) {
    // However it fails the requests it does not know, but for the two refusals.
    for (int unknown_error : {ERROR_INVALID_PARAMETER, 0, 10054}) {
        RoomHost host;
        host.offered = false;
        host.unknown_error = unknown_error;
        CReservedResponseStream stream(4096);
        stream.TakeRoomFrom(&host.block);
        const std::string big = Chunk(0, 300000);
        stream.WriteBytes(big.data(), 10);
        stream.WriteBytes(big.data(), 300000);
        EXPECT_EQ(Content(stream), big.substr(0, 10) + big);
        // Room once, a block once; then the stream's own block.
        EXPECT_EQ(host.requests,
                  (std::vector<DWORD>{HSE_REQ_ANSWER_ROOM, HSE_REQ_LEND_ANSWER_BLOCK}))
            << unknown_error;
        EXPECT_TRUE(stream.IsReserved(stream.m_pBuffer));
    }
}

}  // namespace
