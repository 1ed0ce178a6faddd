#include "KVFilters/Vextor3.h"

CVextor3::CVextor3(int rate) { Init(rate); }

int CVextor3::Init(int rate) { return rate >= 8000 && rate <= 48000 ? 1 : 0; }

int CVextor3::FilterStream(float* in, int n, float* out, int outMax) noexcept {
    int m = 0;
    for (int i = 0; i + 1 < n && m < outMax; i += 2) out[m++] = in[i];
    return m;
}
