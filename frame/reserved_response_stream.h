// The response stream of a large answer: its counters and steps are the base
// stream's, but past the first 64 KiB the bytes live in address space reserved for
// the largest answer, so that each step of growth is free (no move, no copy, no
// change to the process's memory map). The reserved block is the host's where it
// lends one (HSE_REQ_LEND_ANSWER_BLOCK), and the stream's own otherwise. Where the
// host offers it, the buffer also takes its room from the host's answer memory as
// it grows, and a refusal is the stream's out-of-memory failure.
#pragma once

#include <cstdint>

#include "frame/response_stream.h"
#include "platform/extension_interface.h"

// Members: frame/reserved_response_stream.cpp.
class CReservedResponseStream : public CResponseStream {
  public:
    explicit CReservedResponseStream(std::uint32_t nGrowBy);
    ~CReservedResponseStream() override;

    // From now on growth asks this request's host for room (HSE_REQ_ANSWER_ROOM)
    // and for a block to grow in.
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
    // How many of nWanted bytes past offset nFrom from the write position could be
    // had without asking the host for more room: for a writer that fills in ahead
    // what may or may not become content.
    std::uint32_t RoomWithoutAsking(std::uint32_t nFrom, std::uint32_t nWanted) const;

    // Offers the host a detached reserved buffer that holds the nLength bytes at
    // pData (HSE_REQ_HAND_OVER_ANSWER). True when the host took it: it sends the
    // bytes from there and releases the buffer, and FreeBuffer then leaves it be.
    bool HandOver(EXTENSION_CONTROL_BLOCK* pRequestBlock, const void* pData, std::uint32_t nLength);

    std::uint8_t* AllocBuffer(std::uint32_t nBytes) override;
    std::uint8_t* ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) override;
    void FreeBuffer(std::uint8_t* pBuffer) override;

    // Buffers up to this size stay on the heap.
    static constexpr std::uint32_t kHeapMost = 64 * 1024;
    // Heap buffers of this size, a first step of 4096, are kept for later streams.
    static constexpr std::uint32_t kKeptSize = 4096;
    // Room for any content a 32-bit count can describe.
    static constexpr std::uint64_t kReserve = std::uint64_t{1} << 32;

  private:
    bool HoldRoom(std::uint32_t nBytes);
    std::uint8_t* Reserve(std::uint32_t nBytes);
    std::uint8_t* ReserveWithRoom(std::uint32_t nBytes);
    void ReleaseReserved();
    std::uint8_t* HeapBuffer(std::uint32_t nBytes);
    void FreeHeap(std::uint8_t* pBuffer);

    EXTENSION_CONTROL_BLOCK* m_pRoomHost = nullptr;   // null: no room asked
    EXTENSION_CONTROL_BLOCK* m_pBlockHost = nullptr;  // null: no block asked
    std::uint64_t m_nRoomHeld = 0;
    std::uint8_t* m_pReserved = nullptr;
    std::uint64_t m_nReservedSize = 0;
    std::uint64_t m_nReservedUsed = 0;      // how far it may have been written
    bool m_bLent = false;                   // the host's block
    std::uint8_t* m_pHandedOver = nullptr;  // now the host's
    std::uint8_t* m_pKept = nullptr;        // a heap buffer to keep when freed
};
