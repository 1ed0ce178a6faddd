#include "KVFilters/KV_EQ.h"

int CEQ::Init(int, int, int, float) { return 1; }
int CEQ::Init(int, int, int, int, const int*, const float*) { return 1; }
void CEQ::SetGain(const float*) {}
void CEQ::FilterAudio(const float* in, float* out, int n) noexcept {
    if (in != out)
        for (int i = 0; i < n; ++i) out[i] = in[i];
}
