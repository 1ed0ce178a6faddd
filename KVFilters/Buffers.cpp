#include "KVFilters/Buffers.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {
// The caller's bytes start on a 32-byte boundary, so that whole-register
// vector loads and stores at aligned offsets never straddle a cache line.
// The platform block holds, just ahead of them, its own address and the
// length word; the platform aligns it for max_align_t, so at most
// kBlockAlign - that alignment bytes are skipped.
constexpr uintptr_t kBlockAlign = 32;
constexpr size_t kLeadIn = 2 * sizeof(uint64_t);
constexpr size_t kSlack = kBlockAlign - alignof(std::max_align_t);
}  // namespace

// Each block carries its total length (the bytes asked for plus the 8-byte
// word) in a 64-bit word just ahead of the caller's bytes, as the kernel
// allocator this library was written for wants it back.
void* KVAlloc(int bytes) {
    const size_t n = static_cast<size_t>(bytes < 0 ? 0 : bytes);
    const uint64_t total = static_cast<uint64_t>(n) + 8u;
    auto* block = static_cast<unsigned char*>(std::calloc(1, n + kLeadIn + kSlack));
    if (block == nullptr) std::abort();
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kLeadIn + kBlockAlign - 1) & ~(kBlockAlign - 1);
    auto* p = reinterpret_cast<unsigned char*>(at);
    std::memcpy(p - kLeadIn, &block, sizeof block);
    std::memcpy(p - 8, &total, sizeof total);
    return p;
}

void KVFree(void* p) {
    if (p == nullptr) return;
    unsigned char* block = nullptr;
    std::memcpy(&block, static_cast<unsigned char*>(p) - kLeadIn, sizeof block);
    std::free(block);
}

static float* AllocFloats(int n) {
    return static_cast<float*>(KVAlloc(n * static_cast<int>(sizeof(float))));
}

CBuffer::CBuffer() = default;

CBuffer::CBuffer(int size, int prefillCount) { CreateBuffer(size, prefillCount); }

CBuffer::~CBuffer() { KVFree(start); }

void CBuffer::CreateBuffer(int size, int prefillCount) {
    prefill = prefillCount;
    capacity = size + prefillCount + 4;
    KVFree(start);
    start = AllocFloats(capacity);
    EmptyBuffer();
}

void CBuffer::EmptyBuffer() {
    readPos = writePos = start;
    end = start + capacity;
    empty = 1;
    count = 0;
    for (int i = 0; i < prefill; ++i) Write(0.0f);
}

CCirBuf::~CCirBuf() { KVFree(start); }

void CCirBuf::CreateBuffer(int n) {
    KVFree(start);
    size = n;
    start = cursor = AllocFloats(n);
    end = start + n;
}

CCirRevBuf::~CCirRevBuf() { KVFree(start); }

void CCirRevBuf::CreateBuffer(int n) {
    KVFree(start);
    size = n;
    start = AllocFloats(n + 3);
    cursor = last = start + n - 1;
}

CCoefficient::~CCoefficient() { KVFree(start); }

void CCoefficient::CreateBuffer(int n) {
    KVFree(start);
    size = n;
    start = cursor = AllocFloats(n);
    end = start + n;
}

void CCoefficient::Init(int n, const float* values) {
    CreateBuffer(n);
    if (values == nullptr) return;
    for (int i = 0; i < n; ++i) *cursor++ = values[i];
}

CCirBufShort::~CCirBufShort() { KVFree(start); }

void CCirBufShort::CreateBuffer(int n) {
    KVFree(start);
    start = static_cast<int16_t*>(KVAlloc(n * static_cast<int>(sizeof(int16_t))));
    size = n;
    EmptyBuffer();
}
