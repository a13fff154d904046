/*
 * Checks how CResponseStream grows, detaches, resets, closes and fails, reading its counters and
 * buffer directly, then how CRequestContext passes writes on to it. Ordinary cases use the plain
 * stream or InstrumentedStream, which logs heap requests and can refuse them; sizes near the
 * 32-bit limit use ReservedStream. Failure tests take a snapshot, provoke std::bad_alloc and
 * compare, because a failed write or detach must leave counters and buffer unchanged.
 */
#include "frame/response_stream.h"

#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/request_context.h"
#include "test_extension.h"

namespace {

// The stream's counters and buffer, to compare before and after a failed write.
struct Snapshot {
    // Field order matters: Take and the expected values, such as Snapshot{0, 4096, 0, 0, nullptr},
    // fill these by position.
    std::uint32_t nSize, nGrowBy, nWritePos, nCapacity;
    // Compared by address only; tests that care about the bytes also compare Content.
    const std::uint8_t* pBuffer;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const CResponseStream& stream) {
    return {stream.m_nSize, stream.m_nGrowBy, stream.m_nWritePos, stream.m_nCapacity,
            stream.m_pBuffer};
}

// Takes the length from m_nSize, so NUL bytes inside the data are kept. It reads the buffer and so
// cannot be used on a ReservedStream, whose pages are not readable.
std::string Content(const CResponseStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.m_pBuffer), stream.m_nSize);
}

// A stream whose "heap" is address space reserved without memory behind it, and
// which copies nothing, so that sizes near the 32-bit limit can be reached.
class ReservedStream : public CResponseStream {
  public:
    // 4294967296 bytes, one more than the largest 32-bit size, so every nBytes a caller can ask
    // for lies inside the region.
    static constexpr std::size_t kReserved = std::size_t{1} << 32;

    explicit ReservedStream(std::uint32_t nGrowBy) : CResponseStream(nGrowBy) {
        void* p =
            mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // A failed reservation does not throw here, so each test asserts Usable() before it
        // writes.
        m_pRegion = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    ~ReservedStream() override {
        m_pBuffer = nullptr;  // not the C heap's: keep the base from freeing it
        if (m_pRegion != nullptr) {
            munmap(m_pRegion, kReserved);
        }
    }
    // Each call hands out the start of the same region, so only one buffer can be in use at a
    // time.
    std::uint8_t* AllocBuffer(std::uint32_t nBytes) override {
        sizes.push_back(nBytes);
        return m_pRegion;
    }
    std::uint8_t* ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) override {
        sizes.push_back(nBytes);
        return pBuffer;
    }
    // The source is ignored, which lets a test pass the address of a single char with a count of
    // billions. Touching the destination would fault.
    void* CopyBytes(void* pDest, const void*, std::uint32_t nCount) override {
        copied += nCount;
        return pDest;
    }
    void FreeBuffer(std::uint8_t*) override {}

    bool Usable() const { return m_pRegion != nullptr; }

    std::vector<std::uint32_t> sizes;
    std::uint64_t copied = 0;

  private:
    std::uint8_t* m_pRegion = nullptr;
};

TEST(ResponseStream, GrowsInWholeStepsThatCoverEachWrite) {
    // Column: the sizes written one after the other, then the capacity after each.
    struct Case {
        std::vector<std::uint32_t> writes;
        std::vector<std::uint32_t> capacities;
    };
    // Capacity is the end of the write rounded up to a multiple of 4096. 25 + 4071 fills the first
    // step exactly, and one more byte takes a second; 1 + 12288 = 12289 needs four steps, 16384.
    const Case cases[] = {
        {{25}, {4096}},
        {{4096}, {4096}},
        {{4096, 1}, {4096, 8192}},
        {{25, 4071, 1}, {4096, 4096, 8192}},
        {{10000}, {12288}},
        {{1, 12288}, {4096, 16384}},
    };
    for (const Case& c : cases) {
        InstrumentedStream stream;
        std::string expected;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            // Each write has its own letter, so a chunk put in the wrong place shows up in the
            // content comparison.
            const std::string chunk(c.writes[i], static_cast<char>('a' + i));
            stream.WriteBytes(chunk.data(), c.writes[i]);
            expected += chunk;
            EXPECT_EQ(stream.m_nCapacity, c.capacities[i]) << "write " << i;
        }
        EXPECT_EQ(stream.m_nSize, expected.size());
        EXPECT_EQ(stream.m_nWritePos, expected.size());
        EXPECT_EQ(Content(stream), expected);
        // Only the first buffer comes from AllocBuffer, however often the stream grows later.
        EXPECT_EQ(stream.allocs.size(), 1u);
    }
}

// Eleven characters need two steps of 10; the next nine fill the 20 bytes exactly and must not
// cause growth.
TEST(ResponseStream, GrowthStepOtherThanThePageSize) {
    CResponseStream stream(10);
    stream.WriteText("0123456789a");
    EXPECT_EQ(stream.m_nCapacity, 20u);
    stream.WriteText("bcdefghij");
    EXPECT_EQ(stream.m_nCapacity, 20u);
    EXPECT_EQ(Content(stream), "0123456789abcdefghij");
}

TEST(ResponseStream, NothingWrittenAllocatesNothing) {
    InstrumentedStream stream;
    stream.WriteBytes("x", 0);
    stream.WriteText(nullptr);
    stream.WriteText("");
    EXPECT_EQ(stream.m_pBuffer, nullptr);
    EXPECT_EQ(stream.m_nCapacity, 0u);
    // Detaching an empty stream gives null, not a buffer holding just a NUL.
    EXPECT_EQ(stream.DetachBuffer(), nullptr);
    EXPECT_TRUE(stream.allocs.empty());
    EXPECT_TRUE(stream.reallocs.empty());
    EXPECT_EQ(stream.m_nGrowBy, 4096u);
}

TEST(ResponseStream, DetachOfAnExactlyFullStreamGrowsForTheNul) {
    InstrumentedStream stream;
    const std::string full(4096, 'z');
    stream.WriteText(full.c_str());
    ASSERT_EQ(stream.m_nCapacity, 4096u);
    // Saved beforehand, since DetachBuffer sets the counters to zero.
    const std::uint32_t nSize = stream.m_nSize;
    std::uint8_t* pBuffer = stream.DetachBuffer();
    ASSERT_NE(pBuffer, nullptr);
    // The NUL would be byte 4097, so one further step is requested.
    EXPECT_EQ(stream.reallocs, std::vector<std::uint32_t>{8192});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pBuffer), nSize), full);
    EXPECT_EQ(pBuffer[4096], 0);
    EXPECT_EQ(stream.m_pBuffer, nullptr);
    EXPECT_EQ(stream.m_nSize, 0u);
    EXPECT_EQ(stream.m_nWritePos, 0u);
    EXPECT_EQ(stream.m_nCapacity, 0u);
    // The growth step survives a detach, unlike a close, and so the stream can be written again.
    EXPECT_EQ(stream.m_nGrowBy, 4096u);
    // The detached buffer belongs to the caller, who has to free it.
    stream.FreeBuffer(pBuffer);

    // Still a stream: the next write starts a new buffer.
    stream.WriteText("again");
    EXPECT_EQ(Content(stream), "again");
    EXPECT_EQ(stream.m_nCapacity, 4096u);
}

TEST(ResponseStream, ResetKeepsTheBufferAndWritesFromTheStart) {
    CResponseStream stream(4096);
    stream.WriteText("first content");
    const std::uint8_t* pBuffer = stream.m_pBuffer;
    stream.Reset();
    EXPECT_EQ(stream.m_nSize, 0u);
    EXPECT_EQ(stream.m_nWritePos, 0u);
    EXPECT_EQ(stream.m_nCapacity, 4096u);
    // Shorter than the first text, so leftover bytes counted as content would be noticed.
    stream.WriteText("2nd");
    EXPECT_EQ(stream.m_pBuffer, pBuffer);
    EXPECT_EQ(Content(stream), "2nd");
}

TEST(ResponseStream, ClosedStreamRefusesEveryWriteOfABytePlus) {
    for (bool bDiscard : {false, true}) {
        InstrumentedStream stream;
        stream.WriteText("content");
        if (bDiscard) {
            stream.Discard();
        } else {
            stream.CloseBuffer();
        }
        EXPECT_EQ(stream.nFrees, 1);
        const Snapshot closed = Take(stream);
        // The growth step is zero too. That sets a closed stream apart from a new or detached one,
        // which keeps 4096 and accepts writes.
        EXPECT_EQ(closed, (Snapshot{0, 0, 0, 0, nullptr}));
        EXPECT_NO_THROW(stream.WriteBytes("x", 0));
        EXPECT_THROW(stream.WriteBytes("x", 1), std::bad_alloc);
        EXPECT_THROW(stream.WriteText("text"), std::bad_alloc);
        EXPECT_THROW(stream.WriteInt(7), std::bad_alloc);
        EXPECT_EQ(Take(stream), closed);
        EXPECT_EQ(stream.DetachBuffer(), nullptr);
    }
}

TEST(ResponseStream, CloseLeavesABufferItDoesNotOwn) {
    InstrumentedStream stream;
    stream.WriteText("borrowed");
    std::uint8_t* pBuffer = stream.m_pBuffer;
    stream.m_bOwnsBuffer = false;
    stream.CloseBuffer();
    EXPECT_EQ(stream.nFrees, 0);
    EXPECT_EQ(stream.m_pBuffer, nullptr);
    // Reading through the old pointer is valid only because the close did not free it.
    EXPECT_EQ(std::memcmp(pBuffer, "borrowed", 8), 0);
    // The stream gave up the pointer without freeing it, so the test must. The qualified call goes
    // straight to the base version, past the counting override.
    stream.CResponseStream::FreeBuffer(pBuffer);
}

TEST(ResponseStream, FailedAllocationLeavesTheStreamAsItWas) {
    // The first buffer cannot be had.
    InstrumentedStream empty;
    empty.bFailHeap = true;
    EXPECT_THROW(empty.WriteText("x"), std::bad_alloc);
    EXPECT_EQ(Take(empty), (Snapshot{0, 4096, 0, 0, nullptr}));

    // A larger buffer cannot be had: the old one stays, with its content.
    InstrumentedStream stream;
    const std::string part(4000, 'p');
    stream.WriteText(part.c_str());
    const Snapshot before = Take(stream);
    stream.bFailHeap = true;
    // 4000 + 200 passes 4096, so this write has to ask for 8192 bytes and is refused.
    EXPECT_THROW(stream.WriteText(std::string(200, 'q').c_str()), std::bad_alloc);
    EXPECT_EQ(Take(stream), before);
    EXPECT_EQ(Content(stream), part);
    // The refused request is listed because the override logs the size before it looks at
    // bFailHeap.
    EXPECT_EQ(stream.reallocs, std::vector<std::uint32_t>{8192});
    // What still fits needs no heap.
    stream.WriteInt(INT_MIN);
    // The eleven characters bring the size to 4011, within the 4096 bytes already held.
    EXPECT_EQ(Content(stream), part + "-2147483648");

    // DetachBuffer of a full stream needs a step more and fails the same way.
    InstrumentedStream full;
    full.WriteText(std::string(4096, 'f').c_str());
    const Snapshot fullBefore = Take(full);
    full.bFailHeap = true;
    EXPECT_THROW(full.DetachBuffer(), std::bad_alloc);
    EXPECT_EQ(Take(full), fullBefore);
}

TEST(ResponseStream, SizesPastThirtyTwoBitsAreOutOfMemory) {
    // A step that would carry the capacity past 4294967295 cannot be taken.
    {
        ReservedStream stream(4096);
        ASSERT_TRUE(stream.Usable());
        const char chByte = 'x';
        // Rounding 4294967295 up to a multiple of 4096 gives 4294967296, which 32 bits cannot
        // hold. It is refused before any heap call, hence the empty sizes.
        EXPECT_THROW(stream.WriteBytes(&chByte, 0xFFFFFFFFu), std::bad_alloc);
        EXPECT_TRUE(stream.sizes.empty());
        EXPECT_EQ(Take(stream), (Snapshot{0, 4096, 0, 0, nullptr}));
    }
    // A stream that holds 4294967295 bytes takes no further byte, nor the NUL.
    {
        // With a step as large as the limit, a single step reaches 4294967295 exactly, which no
        // multiple of 4096 could do.
        ReservedStream stream(0xFFFFFFFFu);
        ASSERT_TRUE(stream.Usable());
        const char chByte = 'x';
        stream.WriteBytes(&chByte, 0xFFFFFFFFu);
        EXPECT_EQ(stream.sizes, std::vector<std::uint32_t>{0xFFFFFFFFu});
        EXPECT_EQ(stream.m_nSize, 0xFFFFFFFFu);
        const Snapshot full = Take(stream);
        EXPECT_THROW(stream.WriteBytes(&chByte, 1), std::bad_alloc);
        EXPECT_THROW(stream.DetachBuffer(), std::bad_alloc);
        EXPECT_EQ(Take(stream), full);
        EXPECT_EQ(stream.sizes.size(), 1u);
    }
    // A write whose end passes the limit from the middle of a stream.
    {
        ReservedStream stream(4096);
        ASSERT_TRUE(stream.Usable());
        const char chByte = 'x';
        stream.WriteBytes(&chByte, 0xFFFFF000u);  // a whole number of steps
        EXPECT_EQ(stream.m_nCapacity, 0xFFFFF000u);
        const Snapshot before = Take(stream);
        // The end would be exactly 4294967296, which would wrap to 0 in 32-bit arithmetic and look
        // as if it fitted.
        EXPECT_THROW(stream.WriteBytes(&chByte, 0x1000u), std::bad_alloc);
        EXPECT_THROW(stream.WriteBytes(&chByte, 0x0FFFu), std::bad_alloc);  // end fits, step not
        EXPECT_EQ(Take(stream), before);
        // Only the first write got as far as copying.
        EXPECT_EQ(stream.copied, 0xFFFFF000u);
    }
}

// INT_MIN is the case to watch: its magnitude, 2147483648, does not fit in a signed 32-bit
// integer.
TEST(ResponseStream, WriteIntFormatsTheWholeRange) {
    // Column: value, the characters appended.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"},
    };
    for (const auto& [nValue, pszText] : cases) {
        CResponseStream stream(4096);
        // The brackets show that the digits go in at the current position and that nothing, such
        // as a NUL, is added after them.
        stream.WriteText("[").WriteInt(nValue).WriteText("]");
        EXPECT_EQ(Content(stream), std::string("[") + pszText + "]");
    }
}

TEST(RequestContext, WritesGoToTheStreamAndNowhereWithoutOne) {
    EXTENSION_CONTROL_BLOCK block{};
    CRequestContext ctx(&block);
    EXPECT_EQ(ctx.m_nHeaderEnd, 0u);
    EXPECT_EQ(ctx.m_nResultOverride, -1);
    EXPECT_TRUE(ctx.m_bEmitResponse);
    EXPECT_EQ(ctx.m_nWriteLimit, 0u);
    // No stream: nothing happens, and nothing fails.
    ctx.WriteText("lost").WriteInt(1);
    ctx.WriteByteArray({1, 2, 3});
    ctx.ResetOutput();
    EXPECT_EQ(ctx.m_pResponse, nullptr);

    ctx.m_pResponse = std::make_unique<CResponseStream>(4096);
    // A null text in the middle of a chain is skipped and the chain goes on.
    ctx.WriteText("n=").WriteInt(-5).WriteText(nullptr).WriteText(";");
    ctx.WriteByteArray({'a', 0, 'b'});
    // The length is given because the literal contains a NUL: five characters of text plus three
    // array bytes make 8.
    EXPECT_EQ(Content(*ctx.m_pResponse), std::string("n=-5;a\0b", 8));

    ctx.m_nHeaderEnd = 3;
    ctx.ResetOutput();
    EXPECT_EQ(ctx.m_pResponse->m_nSize, 0u);
    // ResetOutput empties the stream but leaves the header mark alone, so the mark can be larger
    // than the size afterwards.
    EXPECT_EQ(ctx.m_nHeaderEnd, 3u);
}

}  // namespace
