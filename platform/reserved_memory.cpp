#include "platform/reserved_memory.h"

#include <sys/mman.h>

std::uint8_t* CReservedMemory::Reserve(std::uint64_t nBytes) {
    // Without a reservation of swap: only the pages written count as memory.
    void* pBlock = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pBlock == MAP_FAILED) {
        return nullptr;
    }
    // Large pages where the system offers them: a fault per 2 MiB, not per 4 KiB.
    madvise(pBlock, nBytes, MADV_HUGEPAGE);
    return static_cast<std::uint8_t*>(pBlock);
}

void CReservedMemory::Release(std::uint8_t* pBlock, std::uint64_t nBytes) {
    munmap(pBlock, nBytes);
}
