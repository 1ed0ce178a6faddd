// Counts the heap allocations of the test binary that includes it: malloc,
// calloc and realloc are replaced (KVAlloc and operator new go through them).
// Include it in one source file of a test binary only: it defines those
// functions. Under a sanitizer, which owns the allocator, nothing is replaced
// and TAVIO_COUNT_ALLOCATIONS is 0, so tests skip.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVIO_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TAVIO_SANITIZER_ALLOCATOR)
#define TAVIO_COUNT_ALLOCATIONS 0
#else
#define TAVIO_COUNT_ALLOCATIONS 1
#endif

// An allocation is counted while g_counting is set (any thread) or while
// t_counting is set on the allocating thread.
inline std::atomic<bool> g_counting{false};
inline thread_local bool t_counting = false;
inline std::atomic<long> g_allocations{0};

[[maybe_unused]] inline void CountAllocation() {
    if (g_counting.load(std::memory_order_relaxed) || t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

#if TAVIO_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    CountAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
    CountAllocation();
    return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
    CountAllocation();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
#endif
