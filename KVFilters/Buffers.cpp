#include "KVFilters/Buffers.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {
// The caller's bytes start on a 32-byte boundary, so that whole-register
// vector loads and stores at aligned offsets never straddle a cache line. The
// platform aligns its blocks for max_align_t: one such unit ahead of the
// caller's bytes keeps the block's address for KVFree.
constexpr uintptr_t kBlockAlign = 32;
constexpr size_t kLeadIn = alignof(std::max_align_t);
constexpr size_t kSlack = kBlockAlign - alignof(std::max_align_t);

// Fresh zeroed storage of n elements for b, its cursor at the first.
template <class Slots>
void CreateSlots(Slots& b, int n) {
    KVFree(b.start);
    b.size = n;
    b.start = b.cursor = static_cast<decltype(b.start)>(KVAlloc(n * static_cast<int>(sizeof *b.start)));
    b.end = b.start + n;
}
}  // namespace

void* KVAlloc(int bytes) {
    const size_t n = static_cast<size_t>(bytes < 0 ? 0 : bytes);
    auto* block = static_cast<unsigned char*>(std::calloc(1, n + kLeadIn + kSlack));
    if (block == nullptr) std::abort();
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kLeadIn + kBlockAlign - 1) & ~(kBlockAlign - 1);
    auto* p = reinterpret_cast<unsigned char*>(at);
    std::memcpy(p - sizeof block, &block, sizeof block);
    return p;
}

void KVFree(void* p) {
    if (p == nullptr) return;
    unsigned char* block = nullptr;
    std::memcpy(&block, static_cast<unsigned char*>(p) - sizeof block, sizeof block);
    std::free(block);
}

void CBuffer::CreateBuffer(int size, int prefillCount) {
    prefill = prefillCount;
    capacity = size + prefillCount + 4;
    KVFree(start);
    start = static_cast<float*>(KVAlloc(capacity * static_cast<int>(sizeof(float))));
    EmptyBuffer();
}

void CBuffer::EmptyBuffer() {
    readPos = writePos = start;
    end = start + capacity;
    empty = 1;
    count = 0;
    for (int i = 0; i < prefill; ++i) Write(0.0f);
}

void CCirBuf::CreateBuffer(int n) { CreateSlots(*this, n); }

void CCirRevBuf::CreateBuffer(int n) {
    KVFree(start);
    size = n;
    start = static_cast<float*>(KVAlloc((n + 3) * static_cast<int>(sizeof(float))));
    cursor = last = start + n - 1;
}

void CCoefficient::CreateBuffer(int n) { CreateSlots(*this, n); }

void CCoefficient::Init(int n, const float* values) {
    CreateBuffer(n);
    if (values == nullptr) return;
    std::memcpy(start, values, static_cast<size_t>(n) * sizeof(float));
    cursor = end;
}

void CCirBufShort::CreateBuffer(int n) {
    CreateSlots(*this, n);
    index = 0;
}
