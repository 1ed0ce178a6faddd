#include "KVFilters/Lumora2.h"

void CLumora2::Init(int rate, int, int) { sampleRate = rate; }
void CLumora2::EnableLumora(int, int) {}
void CLumora2::SetInterleave(int off, int str) { offset = off; stride = str; }

int CLumora2::FilterStream(float* in, int count, float* out, int capacity) noexcept {
    if (sampleRate == 0) return 0;
    int written = 0;
    for (int i = offset; i < count && i < capacity; i += stride) { out[i] = in[i]; written = i + stride - offset; }
    return written < capacity ? written : capacity;
}
