#include "KVFilters/Filter_Lumora.h"

int CKVFilterLumora::ProcessData(float* in, float* out, int n) noexcept {
    for (int i = 0; i < n; ++i) out[i] = in[i] * speakerGain;
    return n;
}
void CKVFilterLumora::EnableLumora(int, int) {}
void CKVFilterLumora::SetAudioProperties(int, int) {}
void CKVFilterLumora::SetSpkrBoost(float g) {
    if (static_cast<double>(g) > 0.0 && static_cast<double>(g) < 6.3) speakerGain = g;
}
