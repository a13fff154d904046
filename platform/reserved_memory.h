// Address space reserved for one buffer that grows in place. Pages are backed
// only as they are first written, so growing costs no system call, never moves
// the bytes and never changes the process's memory map.
#pragma once

#include <cstdint>

// Members: platform/reserved_memory.cpp.
class CReservedMemory {
  public:
    // Room for up to nBytes that nothing has touched yet; null when the system
    // gives no such room.
    static std::uint8_t* Reserve(std::uint64_t nBytes);
    // Gives back the pages and the address space of a block Reserve returned.
    static void Release(std::uint8_t* pBlock, std::uint64_t nBytes);
};
