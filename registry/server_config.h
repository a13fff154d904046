// One configured backend server: one section of the configuration file.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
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
    // The most exchanges with this server at once; a section without the key has
    // no limit.
    std::optional<std::int32_t> m_nMaxConn;

    // Exchanges with this server in flight now, counted only when m_nMaxConn is
    // set. The one member that changes while requests run.
    mutable std::atomic<std::int32_t> m_nExchanges{0};
};
