// The response stream of a large answer: its counters and steps are the base
// stream's, but past the first 64 KiB the bytes live in address space reserved for
// the largest answer, so that each step of growth is free (no move, no copy, no
// change to the process's memory map). Where the host offers it, the buffer takes
// its room from the host's answer memory as it grows, and a refusal is the
// stream's out-of-memory failure.
#pragma once

#include <cstdint>

#include "frame/response_stream.h"
#include "platform/extension_interface.h"

// Members: frame/reserved_response_stream.cpp.
class CReservedResponseStream : public CResponseStream {
  public:
    explicit CReservedResponseStream(std::uint32_t nGrowBy);
    ~CReservedResponseStream() override;

    // From now on growth asks this request's host for room (HSE_REQ_ANSWER_ROOM).
    void TakeRoomFrom(EXTENSION_CONTROL_BLOCK* pRequestBlock);
    // Whether the buffer lives in reserved address space.
    bool IsReserved(const std::uint8_t* pBuffer) const {
        return pBuffer != nullptr && pBuffer == m_pReserved;
    }

    // For a writer that fills the buffer itself (a receive straight into it): room
    // for nCount more bytes at the write position, grown as WriteBytes grows;
    // CommitWrite then counts the bytes that were put there.
    std::uint8_t* WriteRoom(std::uint32_t nCount);
    void CommitWrite(std::uint32_t nCount);

    std::uint8_t* AllocBuffer(std::uint32_t nBytes) override;
    std::uint8_t* ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) override;
    void FreeBuffer(std::uint8_t* pBuffer) override;

    // Buffers up to this size stay on the heap.
    static constexpr std::uint32_t kHeapMost = 64 * 1024;
    // Room for any content a 32-bit count can describe.
    static constexpr std::uint64_t kReserve = std::uint64_t{1} << 32;

  private:
    bool HoldRoom(std::uint32_t nBytes);

    EXTENSION_CONTROL_BLOCK* m_pRoomHost = nullptr;
    std::uint64_t m_nRoomHeld = 0;
    std::uint8_t* m_pReserved = nullptr;
};
