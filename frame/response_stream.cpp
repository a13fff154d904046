/*
 * Collects response bytes in one heap buffer that grows in multiples of m_nGrowBy. Text and
 * numbers end up in WriteBytes, which calls GrowTo when the capacity is too small and then copies
 * at the write position. Reset keeps the buffer for reuse, CloseBuffer gives it up, and
 * DetachBuffer hands it to the caller.
 */
#include "frame/response_stream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

}  // namespace

CResponseStream::CResponseStream(std::uint32_t nGrowBy) : m_nGrowBy(nGrowBy) {}

CResponseStream::~CResponseStream() {
    // Only this class's own release can run here: a derived class is already gone.
    CResponseStream::CloseBuffer();
}

void CResponseStream::Discard() {
    CloseBuffer();
}

void CResponseStream::CloseBuffer() {
    // With a step of zero GrowTo throws, so a closed stream accepts no further data.
    m_nGrowBy = 0;
    m_nWritePos = 0;
    m_nCapacity = 0;
    m_nSize = 0;
    // A buffer the stream does not own is only forgotten here, not freed.
    if (m_pBuffer != nullptr && m_bOwnsBuffer) {
        FreeBuffer(m_pBuffer);
    }
    m_pBuffer = nullptr;
}

void CResponseStream::BeginOutput() {}

void CResponseStream::Reset() {
    m_nWritePos = 0;
    m_nSize = 0;
}

void CResponseStream::WriteBytes(const void* pData, std::uint32_t nCount) {
    if (nCount == 0 || pData == nullptr) {
        return;
    }
    // Added in 64 bits: a 32-bit sum could wrap to a small value, pass the capacity check and let
    // the copy run past the buffer.
    const std::uint64_t nEnd = std::uint64_t{m_nWritePos} + nCount;
    if (nEnd > kMaxSize) {
        throw std::bad_alloc();
    }
    if (nEnd > m_nCapacity) {
        GrowTo(static_cast<std::uint32_t>(nEnd));
    }
    CopyBytes(m_pBuffer + m_nWritePos, pData, nCount);
    m_nWritePos += nCount;
    // The size rises only when a write passes the old end; overwriting earlier bytes leaves it
    // alone.
    if (m_nWritePos > m_nSize) {
        m_nSize = m_nWritePos;
    }
}

// AllocBuffer, ReallocBuffer and FreeBuffer must use the same heap, so an override of one calls
// for overriding all three.
std::uint8_t* CResponseStream::AllocBuffer(std::uint32_t nBytes) {
    return static_cast<std::uint8_t*>(std::malloc(nBytes));
}

std::uint8_t* CResponseStream::ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) {
    return static_cast<std::uint8_t*>(std::realloc(pBuffer, nBytes));
}

void* CResponseStream::CopyBytes(void* pDest, const void* pSource, std::uint32_t nCount) {
    return std::memcpy(pDest, pSource, nCount);
}

void CResponseStream::GrowTo(std::uint32_t nRequired) {
    if (nRequired <= m_nCapacity) {
        return;
    }
    if (m_nGrowBy == 0) {
        throw std::bad_alloc();
    }
    // The fewest whole steps that cover the request; a capacity that no 32-bit
    // count can hold is as unsatisfiable as a failed allocation.
    const std::uint64_t nSteps =
        (std::uint64_t{nRequired} - m_nCapacity + m_nGrowBy - 1) / m_nGrowBy;
    // With a step and capacity of 4096, a request for 5000 takes one step and gives 8192; a
    // request for 8193 takes two and gives 12288.
    const std::uint64_t nCapacity = m_nCapacity + nSteps * m_nGrowBy;
    if (nCapacity > kMaxSize) {
        throw std::bad_alloc();
    }
    const auto nNew = static_cast<std::uint32_t>(nCapacity);
    std::uint8_t* pBuffer =
        m_pBuffer == nullptr ? AllocBuffer(nNew) : ReallocBuffer(m_pBuffer, nNew);
    if (pBuffer == nullptr) {
        throw std::bad_alloc();
    }
    // Stored only after success: a failed realloc leaves the old block valid, and the stream still
    // points to it.
    m_pBuffer = pBuffer;
    m_nCapacity = nNew;
}

void CResponseStream::FreeBuffer(std::uint8_t* pBuffer) {
    std::free(pBuffer);
}

CResponseStream& CResponseStream::WriteText(const char* pszText) {
    if (pszText != nullptr) {
        const std::size_t nLength = std::strlen(pszText);
        if (nLength > kMaxSize) {
            throw std::bad_alloc();
        }
        WriteBytes(pszText, static_cast<std::uint32_t>(nLength));
    }
    return *this;
}

CResponseStream& CResponseStream::WriteInt(std::int32_t nValue) {
    // The longest value, -2147483648, takes 11 characters and a terminator.
    char szDigits[16];
    const int nLength = std::snprintf(szDigits, sizeof szDigits, "%d", static_cast<int>(nValue));
    WriteBytes(szDigits, static_cast<std::uint32_t>(nLength));
    return *this;
}

std::uint8_t* CResponseStream::DetachBuffer() {
    std::uint8_t* pResult = nullptr;
    if (m_pBuffer != nullptr) {
        const char chNul = '\0';
        // Done while the stream still holds the buffer, because this write may move it or throw.
        WriteBytes(&chNul, 1);
        pResult = m_pBuffer;
        m_pBuffer = nullptr;
    }
    m_nCapacity = 0;
    // The caller has to read m_nSize before detaching, as the length is lost here. The growth step
    // stays, so the stream can be filled again.
    m_nSize = 0;
    m_nWritePos = 0;
    return pResult;
}
