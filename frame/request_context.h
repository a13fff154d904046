// One request: the host's request block, the response stream and the marks the
// frame needs to send it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame/response_stream.h"
#include "platform/extension_interface.h"

// Members: frame/request_context.cpp.
class CRequestContext {
  public:
    explicit CRequestContext(EXTENSION_CONTROL_BLOCK* pRequestBlock);
    CRequestContext(const CRequestContext&) = delete;
    CRequestContext& operator=(const CRequestContext&) = delete;
    virtual ~CRequestContext();

    // Writes go to the stream; without a stream they do nothing.
    CRequestContext& WriteText(const char* pszText);
    CRequestContext& WriteInt(std::int32_t nValue);
    void WriteByteArray(const std::vector<std::uint8_t>& array);
    void ResetOutput();

    bool m_bEmitResponse = true;
    std::int32_t m_nResultOverride = -1;
    EXTENSION_CONTROL_BLOCK* m_pRequestBlock;
    std::unique_ptr<CResponseStream> m_pResponse;
    std::uint32_t m_nHeaderEnd = 0;
    std::uint32_t m_nReceived = 0;
    std::uint32_t m_nWriteLimit = 0;
};
