#include "frame/reserved_response_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/block_cache.h"
#include "platform/reserved_memory.h"

namespace {

BOOL AskHost(EXTENSION_CONTROL_BLOCK* pHost, DWORD dwRequest, void* pBuffer, DWORD* pdwSize) {
    return pHost->ServerSupportFunction(pHost->ConnID, dwRequest, pBuffer, pdwSize, nullptr);
}

}  // namespace

CReservedResponseStream::CReservedResponseStream(std::uint32_t nGrowBy)
    : CResponseStream(nGrowBy) {}

CReservedResponseStream::~CReservedResponseStream() {
    // The base's destructor could only free on the heap: release here, while the
    // reserved block is still known.
    if (m_pBuffer != nullptr) {
        CloseBuffer();
    }
    if (m_pReserved != nullptr) {
        ReleaseReserved();  // detached and never freed
    }
}

void CReservedResponseStream::TakeRoomFrom(EXTENSION_CONTROL_BLOCK* pRequestBlock) {
    m_pRoomHost = pRequestBlock != nullptr && pRequestBlock->ServerSupportFunction != nullptr
                      ? pRequestBlock
                      : nullptr;
    m_pBlockHost = m_pRoomHost;
}

std::uint8_t* CReservedResponseStream::WriteRoom(std::uint32_t nCount) {
    const std::uint64_t nEnd = std::uint64_t{m_nWritePos} + nCount;
    if (nEnd >= kReserve) {
        throw std::bad_alloc();
    }
    if (nEnd > m_nCapacity) {
        GrowTo(static_cast<std::uint32_t>(nEnd));
    }
    return m_pBuffer + m_nWritePos;
}

void CReservedResponseStream::CommitWrite(std::uint32_t nCount) {
    m_nWritePos += nCount;
    if (m_nWritePos > m_nSize) {
        m_nSize = m_nWritePos;
    }
}

std::uint32_t CReservedResponseStream::RoomWithoutAsking(std::uint32_t nFrom,
                                                         std::uint32_t nWanted) const {
    const std::uint64_t nStart = std::uint64_t{m_nWritePos} + nFrom;
    // Room is held only in reserved space; the heap's buffer is left to grow as
    // it is written.
    if (!IsReserved(m_pBuffer) || nStart >= m_nReservedSize || nStart >= kReserve - 1) {
        return 0;
    }
    std::uint64_t nMost = std::min(m_nReservedSize, kReserve - 1) - nStart;
    if (m_pRoomHost != nullptr) {
        nMost = m_nRoomHeld > nStart ? std::min(nMost, m_nRoomHeld - nStart) : 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(nMost, nWanted));
}

bool CReservedResponseStream::HoldRoom(std::uint32_t nBytes) {
    if (m_pRoomHost == nullptr || nBytes <= m_nRoomHeld) {
        return true;
    }
    DWORD dwSize = nBytes;
    if (AskHost(m_pRoomHost, HSE_REQ_ANSWER_ROOM, nullptr, &dwSize)) {
        m_nRoomHeld = dwSize < nBytes ? nBytes : dwSize;
        return true;
    }
    // Only the two refusals the request defines are taken as such: any other
    // failure is a host without answer memory of its own.
    if (errno == ERROR_NOT_ENOUGH_MEMORY || errno == ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    m_pRoomHost = nullptr;
    return true;
}

// A block from the host where it lends them, otherwise one of the stream's own.
std::uint8_t* CReservedResponseStream::Reserve(std::uint32_t nBytes) {
    if (m_pBlockHost != nullptr) {
        HSE_ANSWER_BLOCK block{};
        if (AskHost(m_pBlockHost, HSE_REQ_LEND_ANSWER_BLOCK, &block, nullptr) &&
            block.pBlock != nullptr) {
            if (block.nBlockSize >= nBytes) {
                m_pReserved = static_cast<std::uint8_t*>(block.pBlock);
                m_nReservedSize = block.nBlockSize;
                m_nReservedUsed = nBytes;
                m_bLent = true;
                return m_pReserved;
            }
            AskHost(m_pBlockHost, HSE_REQ_RETURN_ANSWER_BLOCK, &block, nullptr);
        }
        if (errno == ERROR_INVALID_PARAMETER) {
            m_pBlockHost = nullptr;
        }
    }
    m_pReserved = CReservedMemory::Reserve(kReserve);
    m_nReservedSize = m_pReserved != nullptr ? kReserve : 0;
    m_nReservedUsed = nBytes;
    m_bLent = false;
    return m_pReserved;
}

void CReservedResponseStream::ReleaseReserved() {
    if (m_bLent) {
        HSE_ANSWER_BLOCK block{m_pReserved, m_nReservedSize, m_nReservedUsed, 0, 0};
        AskHost(m_pBlockHost, HSE_REQ_RETURN_ANSWER_BLOCK, &block, nullptr);
    } else {
        CReservedMemory::Release(m_pReserved, m_nReservedSize);
    }
    m_pReserved = nullptr;
}

// A stream's first buffer: one is made for every response.
constinit CBlockCache g_firstBuffers(CReservedResponseStream::kKeptSize);

std::uint8_t* CReservedResponseStream::AllocBuffer(std::uint32_t nBytes) {
    if (nBytes <= kHeapMost || m_pReserved != nullptr) {
        return HoldRoom(nBytes) ? HeapBuffer(nBytes) : nullptr;
    }
    return ReserveWithRoom(nBytes);
}

// A heap buffer of the first size comes from those kept, and goes back there.
std::uint8_t* CReservedResponseStream::HeapBuffer(std::uint32_t nBytes) {
    if (nBytes != kKeptSize || m_pKept != nullptr) {
        return CResponseStream::AllocBuffer(nBytes);
    }
    m_pKept = static_cast<std::uint8_t*>(g_firstBuffers.Take());
    return m_pKept;
}

void CReservedResponseStream::FreeHeap(std::uint8_t* pBuffer) {
    if (pBuffer != nullptr && pBuffer == m_pKept) {
        m_pKept = nullptr;
        g_firstBuffers.Give(pBuffer);
        return;
    }
    CResponseStream::FreeBuffer(pBuffer);
}

std::uint8_t* CReservedResponseStream::ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) {
    if (IsReserved(pBuffer)) {
        if (nBytes > m_nReservedSize || !HoldRoom(nBytes)) {
            return nullptr;
        }
        if (nBytes > m_nReservedUsed) {
            m_nReservedUsed = nBytes;
        }
        return pBuffer;
    }
    // A detached reserved buffer not yet freed keeps the reservation: the heap then.
    if (nBytes <= kHeapMost || m_pReserved != nullptr) {
        if (!HoldRoom(nBytes)) {
            return nullptr;
        }
        std::uint8_t* pGrown = CResponseStream::ReallocBuffer(pBuffer, nBytes);
        if (pGrown != nullptr && pBuffer == m_pKept) {
            m_pKept = nullptr;  // no longer of the size kept
        }
        return pGrown;
    }
    std::uint8_t* pReserved = ReserveWithRoom(nBytes);
    if (pReserved == nullptr) {
        return nullptr;
    }
    // The heap buffer is m_nCapacity bytes: GrowTo stores the new one after this.
    std::memcpy(pReserved, pBuffer, m_nCapacity);
    FreeHeap(pBuffer);
    return pReserved;
}

// The block first, then its room: the host counts a lent block's room in its
// pages.
std::uint8_t* CReservedResponseStream::ReserveWithRoom(std::uint32_t nBytes) {
    if (Reserve(nBytes) == nullptr) {
        return nullptr;
    }
    if (!HoldRoom(nBytes)) {
        ReleaseReserved();
        return nullptr;
    }
    return m_pReserved;
}

bool CReservedResponseStream::HandOver(EXTENSION_CONTROL_BLOCK* pRequestBlock, const void* pData,
                                       std::uint32_t nLength) {
    const auto* pBytes = static_cast<const std::uint8_t*>(pData);
    if (m_pReserved == nullptr || m_pBuffer == m_pReserved || pBytes < m_pReserved ||
        pRequestBlock == nullptr || pRequestBlock->ServerSupportFunction == nullptr) {
        return false;
    }
    const auto nOffset = static_cast<std::uint64_t>(pBytes - m_pReserved);
    if (nOffset + nLength > m_nReservedUsed) {
        return false;
    }
    HSE_ANSWER_BLOCK block{m_pReserved, m_nReservedSize, m_nReservedUsed,
                           static_cast<DWORD>(nOffset), nLength};
    if (!AskHost(pRequestBlock, HSE_REQ_HAND_OVER_ANSWER, &block, nullptr)) {
        return false;
    }
    // The host holds the room with the block, and gives both back once it is sent.
    m_pHandedOver = m_pReserved;
    m_pReserved = nullptr;
    m_nRoomHeld = 0;
    return true;
}

void CReservedResponseStream::FreeBuffer(std::uint8_t* pBuffer) {
    if (pBuffer != nullptr && pBuffer == m_pHandedOver) {
        m_pHandedOver = nullptr;
        return;
    }
    if (IsReserved(pBuffer)) {
        ReleaseReserved();
    } else {
        FreeHeap(pBuffer);
    }
    // Once no buffer is left (freed after its detach, or by CloseBuffer) its room
    // goes back.
    const bool bNoneLeft = m_pBuffer == nullptr || m_pBuffer == pBuffer;
    if (bNoneLeft && m_pRoomHost != nullptr && m_nRoomHeld != 0) {
        DWORD dwSize = 0;
        AskHost(m_pRoomHost, HSE_REQ_ANSWER_ROOM, nullptr, &dwSize);
        m_nRoomHeld = 0;
    }
}
