// The in-memory byte buffer that collects one response: header text first, then
// the body. It grows in fixed steps and hands its buffer over without a copy.
#pragma once

#include <cstdint>

// Members: frame/response_stream.cpp.
class CResponseStream {
  public:
    explicit CResponseStream(std::uint32_t nGrowBy);
    CResponseStream(const CResponseStream&) = delete;
    CResponseStream& operator=(const CResponseStream&) = delete;

    virtual void Discard();
    virtual void CloseBuffer();
    virtual void BeginOutput();
    virtual void Reset();
    // Appends count bytes; throws std::bad_alloc (stream unchanged) when it cannot grow.
    virtual void WriteBytes(const void* pData, std::uint32_t nCount);
    virtual std::uint8_t* AllocBuffer(std::uint32_t nBytes);
    virtual std::uint8_t* ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes);
    virtual void* CopyBytes(void* pDest, const void* pSource, std::uint32_t nCount);
    virtual void GrowTo(std::uint32_t nRequired);
    virtual void FreeBuffer(std::uint8_t* pBuffer);
    virtual ~CResponseStream();

    CResponseStream& WriteText(const char* pszText);
    CResponseStream& WriteInt(std::int32_t nValue);
    // Appends a NUL after the content and gives the buffer to the caller, who
    // releases it with FreeBuffer; null when nothing was ever written.
    std::uint8_t* DetachBuffer();

    std::uint32_t m_nSize = 0;
    std::uint32_t m_nGrowBy;
    std::uint32_t m_nWritePos = 0;
    std::uint32_t m_nCapacity = 0;
    std::uint8_t* m_pBuffer = nullptr;
    bool m_bOwnsBuffer = true;
};
