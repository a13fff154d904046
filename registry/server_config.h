// One configured backend server: one section of the configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/class_library.h"

inline constexpr const char* kServerConfigPath = "c:\\vexu.ini";

class CServerEntry : public CObject {
  public:
    ~CServerEntry() override = default;

    std::string m_strName;
    std::string m_strAddress;
    std::string m_strMessage;
    // Defaults for a section that leaves a key out.
    std::int32_t m_nPort = 0;
    std::int32_t m_nRetry = 0;
    std::int32_t m_nMaxPending = 2147483647;
    std::int32_t m_nTimeout = 60;
};
