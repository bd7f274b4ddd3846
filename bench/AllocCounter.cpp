/*
 * Backs the plain and array forms of global new and delete with malloc and free, counting requests
 * but not frees.
 */
#include "AllocCounter.h"

#include <cstdlib>
#include <new>

namespace qvtof::bench {
std::atomic<long long> g_allocations{0};
} // namespace qvtof::bench

void* operator new(std::size_t size) {
    ++qvtof::bench::g_allocations;
    // malloc(0) may return null, which would throw bad_alloc here, so size 0 asks for 1 byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    // The scalar form does the counting, so an array adds one, not two.
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
