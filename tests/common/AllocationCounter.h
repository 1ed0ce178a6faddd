// Counts the heap allocations of the program that includes it, and the heap
// bytes they keep live: malloc, calloc, realloc and free are replaced (KVAlloc
// and operator new go through them). Include it in one source file of a
// program only: it defines those functions. Under a sanitizer, which owns the
// allocator, nothing is replaced and TAVIO_COUNT_ALLOCATIONS is 0, so tests
// skip.
#pragma once

#include <malloc.h>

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
// t_counting is set on the allocating thread. Live bytes are the usable sizes
// of the blocks allocated minus those freed while counting; g_peakBytes is
// their highest value.
inline std::atomic<bool> g_counting{false};
inline thread_local bool t_counting = false;
inline std::atomic<long> g_allocations{0};
inline std::atomic<long long> g_liveBytes{0};
inline std::atomic<long long> g_peakBytes{0};

[[maybe_unused]] inline bool Counting() {
    return g_counting.load(std::memory_order_relaxed) || t_counting;
}

[[maybe_unused]] inline void* CountAllocation(void* p) {
    if (p == nullptr || !Counting()) return p;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto size = static_cast<long long>(malloc_usable_size(p));
    const long long live = g_liveBytes.fetch_add(size) + size;
    long long peak = g_peakBytes.load();
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
    return p;
}

[[maybe_unused]] inline void CountRelease(void* p) {
    if (p != nullptr && Counting())
        g_liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

#if TAVIO_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) { return CountAllocation(__libc_malloc(n)); }
void* calloc(size_t k, size_t n) { return CountAllocation(__libc_calloc(k, n)); }
void* realloc(void* p, size_t n) {
    CountRelease(p);
    return CountAllocation(__libc_realloc(p, n));
}
void free(void* p) {
    CountRelease(p);
    __libc_free(p);
}
}
#endif
