#include "frame/reserved_response_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/reserved_memory.h"

CReservedResponseStream::CReservedResponseStream(std::uint32_t nGrowBy)
    : CResponseStream(nGrowBy) {}

CReservedResponseStream::~CReservedResponseStream() {
    // The base's destructor could only free on the heap: release here, while the
    // reserved block is still known.
    if (m_pBuffer != nullptr) {
        CloseBuffer();
    }
}

void CReservedResponseStream::TakeRoomFrom(EXTENSION_CONTROL_BLOCK* pRequestBlock) {
    m_pRoomHost = pRequestBlock != nullptr && pRequestBlock->ServerSupportFunction != nullptr
                      ? pRequestBlock
                      : nullptr;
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

bool CReservedResponseStream::HoldRoom(std::uint32_t nBytes) {
    if (m_pRoomHost == nullptr || nBytes <= m_nRoomHeld) {
        return true;
    }
    DWORD dwSize = nBytes;
    if (m_pRoomHost->ServerSupportFunction(m_pRoomHost->ConnID, HSE_REQ_ANSWER_ROOM, nullptr,
                                           &dwSize, nullptr)) {
        m_nRoomHeld = dwSize < nBytes ? nBytes : dwSize;
        return true;
    }
    if (errno == ERROR_INVALID_PARAMETER) {
        m_pRoomHost = nullptr;  // a host without answer memory of its own
        return true;
    }
    return false;
}

std::uint8_t* CReservedResponseStream::AllocBuffer(std::uint32_t nBytes) {
    if (!HoldRoom(nBytes)) {
        return nullptr;
    }
    if (nBytes <= kHeapMost || m_pReserved != nullptr) {
        return CResponseStream::AllocBuffer(nBytes);
    }
    m_pReserved = CReservedMemory::Reserve(kReserve);
    return m_pReserved;
}

std::uint8_t* CReservedResponseStream::ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) {
    if (!HoldRoom(nBytes)) {
        return nullptr;
    }
    if (IsReserved(pBuffer)) {
        return pBuffer;
    }
    // A detached reserved buffer not yet freed keeps the reservation: the heap then.
    if (nBytes <= kHeapMost || m_pReserved != nullptr) {
        return CResponseStream::ReallocBuffer(pBuffer, nBytes);
    }
    std::uint8_t* pReserved = CReservedMemory::Reserve(kReserve);
    if (pReserved == nullptr) {
        return nullptr;
    }
    // The heap buffer is m_nCapacity bytes: GrowTo stores the new one after this.
    std::memcpy(pReserved, pBuffer, m_nCapacity);
    CResponseStream::FreeBuffer(pBuffer);
    m_pReserved = pReserved;
    return pReserved;
}

void CReservedResponseStream::FreeBuffer(std::uint8_t* pBuffer) {
    if (IsReserved(pBuffer)) {
        CReservedMemory::Release(m_pReserved, kReserve);
        m_pReserved = nullptr;
    } else {
        CResponseStream::FreeBuffer(pBuffer);
    }
    // Once no buffer is left (freed after its detach, or by CloseBuffer) its room
    // goes back.
    const bool bNoneLeft = m_pBuffer == nullptr || m_pBuffer == pBuffer;
    if (bNoneLeft && m_pRoomHost != nullptr && m_nRoomHeld != 0) {
        DWORD dwSize = 0;
        m_pRoomHost->ServerSupportFunction(m_pRoomHost->ConnID, HSE_REQ_ANSWER_ROOM, nullptr,
                                           &dwSize, nullptr);
        m_nRoomHeld = 0;
    }
}
