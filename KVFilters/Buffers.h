// Sample storage of the processing library: zero-filled memory blocks, a float
// FIFO with zero prefill, forward and backward circular delay lines and a
// coefficient array with a cursor.
// Construction, Init and CreateBuffer allocate (control path); Read, Write and
// EmptyBuffer never allocate and are called per sample by the owning filter,
// from the one thread that runs that filter.
#pragma once

#include <cstdint>

// Zero-filled block of `bytes` bytes, starting on a 32-byte boundary.
// Allocation failure is fatal: no filter may continue with a null storage pointer.
void* KVAlloc(int bytes);
// Releases a block from KVAlloc; null is ignored.
void KVFree(void* p);

// First-in first-out queue of floats; EmptyBuffer places `prefill` zeros in it.
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(int size, int prefillCount) { CreateBuffer(size, prefillCount); }
    virtual ~CBuffer() { KVFree(start); }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Fresh zeroed storage of size + prefill + 4 slots, then EmptyBuffer().
    void CreateBuffer(int size, int prefillCount);
    void Init(int size, int prefillCount) { CreateBuffer(size, prefillCount); }
    // Drops every sample, then writes the prefill zeros.
    void EmptyBuffer();

    // Appends x; a full queue drops it and returns false.
    bool Write(float x) noexcept {
        if (readPos == writePos && empty == 0) return false;
        *writePos = x;
        if (++writePos == end) writePos = start;
        empty = 0;
        ++count;
        return true;
    }
    // Takes the oldest sample; an empty queue returns false and leaves x alone.
    bool Read(float& x) noexcept {
        if (empty == 1) return false;
        x = *readPos;
        if (++readPos == end) readPos = start;
        if (readPos == writePos) empty = 1;
        --count;
        return true;
    }

    // Batch access for filters that move many samples at once: a span of the
    // queue is at most two contiguous pieces, since the storage wraps once.
    struct Span {
        float* first;
        int firstCount;
        float* second;
        int secondCount;
        int Count() const noexcept { return firstCount + secondCount; }
        float& operator[](int i) const noexcept { return i < firstCount ? first[i] : second[i - firstCount]; }
    };
    // The oldest min(n, count) samples, oldest first; Consume(k) then takes the
    // first k of them, as k calls of Read would.
    Span Readable(int n) const noexcept { return Around(readPos, n < count ? n : count); }
    void Consume(int k) noexcept {
        readPos = Advance(readPos, k);
        count -= k;
        if (count == 0) empty = 1;
    }
    // Room for min(n, capacity - count) samples; Commit(k) appends the first k
    // written there, as k calls of Write would.
    Span Writable(int n) const noexcept { return Around(writePos, n < capacity - count ? n : capacity - count); }
    void Commit(int k) noexcept {
        writePos = Advance(writePos, k);
        count += k;
        if (k > 0) empty = 0;
    }
    // Takes back the newest min(k, count) samples, as if never written.
    void DropNewest(int k) noexcept {
        if (k > count) k = count;
        if (k <= 0) return;
        writePos = Advance(writePos, capacity - k);
        count -= k;
        if (count == 0) empty = 1;
    }

    int32_t empty = 1;
    float* start = nullptr;
    float* end = nullptr;
    float* readPos = nullptr;
    float* writePos = nullptr;
    int32_t capacity = 0;
    int32_t count = 0;  // samples held; owners read it directly
    int32_t prefill = 0;

private:
    Span Around(float* p, int n) const noexcept {
        if (n < 0) n = 0;
        const int first = static_cast<int>(end - p) < n ? static_cast<int>(end - p) : n;
        return {p, first, start, n - first};
    }
    float* Advance(float* p, int k) const noexcept {
        const long at = (p - start) + k;
        return start + (at < capacity ? at : at - capacity);
    }
};

// Forward circular delay line; owners step the cursor, wrapping at end.
class CCirBuf {
public:
    CCirBuf() = default;
    explicit CCirBuf(int n) { CreateBuffer(n); }
    virtual ~CCirBuf() { KVFree(start); }
    CCirBuf(const CCirBuf&) = delete;
    CCirBuf& operator=(const CCirBuf&) = delete;

    // Fresh storage of n zeros, the cursor at start.
    void CreateBuffer(int n);
    void Init(int n) { CreateBuffer(n); }
    // Cursor back to start; the stored values stay.
    void EmptyBuffer() { cursor = start; end = start + size; }

    int32_t size = 0;
    float* start = nullptr;
    float* cursor = nullptr;
    float* end = nullptr;
};

// Backward circular delay line: a writer stores at the cursor and steps back
// (below start continues at last); a reader walks forward from cursor + 1 to
// get the samples newest first. Three spare slots follow the last one.
class CCirRevBuf {
public:
    CCirRevBuf() = default;
    explicit CCirRevBuf(int n) { CreateBuffer(n); }
    virtual ~CCirRevBuf() { KVFree(start); }
    CCirRevBuf(const CCirRevBuf&) = delete;
    CCirRevBuf& operator=(const CCirRevBuf&) = delete;

    void CreateBuffer(int n);
    void Init(int n) { CreateBuffer(n); }
    // Cursor back to the last slot; the stored values stay.
    void EmptyBuffer() { cursor = last = start + size - 1; }

    // Stores x at the cursor and moves the cursor one slot back.
    void Write(float x) noexcept {
        *cursor = x;
        if (--cursor < start) cursor = last;
    }
    // The slot after p going forward, wrapping past last to start.
    float* Next(float* p) const noexcept { return p == last ? start : p + 1; }

    int32_t size = 0;
    float* start = nullptr;
    float* cursor = nullptr;
    float* last = nullptr;
};

// Fixed array of filter coefficients with a cursor.
class CCoefficient {
public:
    CCoefficient() = default;
    explicit CCoefficient(int n) { CreateBuffer(n); }
    virtual ~CCoefficient() { KVFree(start); }
    CCoefficient(const CCoefficient&) = delete;
    CCoefficient& operator=(const CCoefficient&) = delete;

    // Fresh storage of n zeros, the cursor at start.
    void CreateBuffer(int n);
    // CreateBuffer(n), then a copy of n values with the cursor left at end;
    // with null values the coefficients stay zero and the cursor at start.
    void Init(int n, const float* values);

    int32_t size = 0;
    float* start = nullptr;
    float* cursor = nullptr;
    float* end = nullptr;
};

// Storage-only variants for 16- and 64-bit samples; nothing reads or writes them.
class CCirBufShort {
public:
    CCirBufShort() = default;
    virtual ~CCirBufShort() { KVFree(start); }
    CCirBufShort(const CCirBufShort&) = delete;
    CCirBufShort& operator=(const CCirBufShort&) = delete;

    void CreateBuffer(int n);
    void Init(int n) { CreateBuffer(n); }
    void EmptyBuffer() { cursor = start; end = start + size; index = 0; }

    int32_t size = 0;
    int32_t index = 0;
    int16_t* start = nullptr;
    int16_t* cursor = nullptr;
    int16_t* end = nullptr;
};

template <typename T>
class CBufferIntStorage {
public:
    CBufferIntStorage() = default;
    virtual ~CBufferIntStorage() { KVFree(start); }
    CBufferIntStorage(const CBufferIntStorage&) = delete;
    CBufferIntStorage& operator=(const CBufferIntStorage&) = delete;

    void CreateBuffer(int n) {
        KVFree(start);
        start = static_cast<T*>(KVAlloc(n * static_cast<int>(sizeof(T))));
        size = n;
        EmptyBuffer();
    }
    void Init(int n) { CreateBuffer(n); }
    void EmptyBuffer() { readPos = writePos = start; end = start + size; count = 0; }

    T* start = nullptr;
    T* end = nullptr;
    T* readPos = nullptr;
    T* writePos = nullptr;
    int64_t size = 0;
    int32_t count = 0;
};

using CBufferShort = CBufferIntStorage<int16_t>;
using CBufferLong = CBufferIntStorage<int64_t>;
