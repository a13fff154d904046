/*
 * Passes a request's output on to its response stream, turning writes into no-ops while no stream
 * is attached.
 */
#include "frame/request_context.h"

#include <limits>
#include <new>

CRequestContext::CRequestContext(EXTENSION_CONTROL_BLOCK* pRequestBlock)
    : m_pRequestBlock(pRequestBlock) {}

CRequestContext::~CRequestContext() = default;

CRequestContext& CRequestContext::WriteText(const char* pszText) {
    if (m_pResponse != nullptr && pszText != nullptr) {
        m_pResponse->WriteText(pszText);
    }
    return *this;
}

CRequestContext& CRequestContext::WriteInt(std::int32_t nValue) {
    if (m_pResponse != nullptr) {
        m_pResponse->WriteInt(nValue);
    }
    return *this;
}

void CRequestContext::WriteByteArray(const std::vector<std::uint8_t>& array) {
    if (m_pResponse == nullptr || array.empty()) {
        return;
    }
    // The stream counts in 32 bits; without this check the cast below would wrap, and 4294967297
    // bytes would be written as 1.
    if (array.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::bad_alloc();
    }
    m_pResponse->WriteBytes(array.data(), static_cast<std::uint32_t>(array.size()));
}

void CRequestContext::ResetOutput() {
    if (m_pResponse != nullptr) {
        // m_nHeaderEnd is not touched; the next AddHeaderLine sets it again.
        m_pResponse->Reset();
    }
}
