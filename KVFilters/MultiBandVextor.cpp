#include "KVFilters/MultiBandVextor.h"

void CMultiBandVextor::Init(int r, int) { rate = r; }
void CMultiBandVextor::EnableLumora(int on) { lumora = on; }

int CMultiBandVextor::FilterStream(float* in, int n, float* out, int outMax) noexcept {
    if (rate == 0) return 0;
    int m = 0;
    for (int i = 0; i + 1 < n && m < outMax; i += 2) out[m++] = in[i];
    return m;
}
