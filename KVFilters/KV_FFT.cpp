#include "KVFilters/KV_FFT.h"

#include <cmath>

#include "KVFilters/Buffers.h"

CKV_FFT::~CKV_FFT() { Free(); }

int CKV_FFT::Init(int type, int length) {
    kind = type;
    n = length;
    bins = length / 2 + 1;
    int halvings = 0;
    for (int v = length; v != 0; v >>= 1) ++halvings;
    m = halvings - 1;
    if (type == 2) work = static_cast<KVComplex*>(KVAlloc(length * static_cast<int>(sizeof(KVComplex))));
    const bool powerOfTwo = m >= 0 && (1 << m) == length;
    return powerOfTwo && (type == 1 || type == 2) ? 1 : 0;
}

void CKV_FFT::FFT(int dir, KVComplex* in, KVComplex* out) noexcept {
    if (in != out)
        for (int i = 0; i < n; ++i) out[i] = in[i];
    KVComplex* x = out;

    // Bit-reversed reordering.
    int j = 0;
    for (int i = 0; i < n - 1; ++i) {
        if (i < j) {
            const KVComplex tmp = x[i];
            x[i] = x[j];
            x[j] = tmp;
        }
        int k = n / 2;
        while (k <= j) {
            j -= k;
            k /= 2;
        }
        j += k;
    }

    // Butterfly stages; the twiddle step c halves its angle after each stage.
    float c1 = -1.0f;
    float c2 = 0.0f;
    int l1 = 1;
    for (int stage = 0; stage < m; ++stage) {
        const int l2 = l1 * 2;
        float ure = 1.0f;
        float uim = 0.0f;
        for (int jj = 0; jj < l1; ++jj) {
            for (int i = jj; i < n; i += l2) {
                const int i1 = i + l1;
                const float tre = ure * x[i1].re - uim * x[i1].im;
                const float tim = ure * x[i1].im + uim * x[i1].re;
                x[i1].re = x[i].re - tre;
                x[i1].im = x[i].im - tim;
                x[i].re = x[i].re + tre;
                x[i].im = x[i].im + tim;
            }
            const float nre = ure * c1 - uim * c2;
            const float nim = ure * c2 + uim * c1;
            ure = nre;
            uim = nim;
        }
        c2 = std::sqrt(static_cast<float>((1.0 - static_cast<double>(c1)) * 0.5));
        if (dir != 0) c2 = -c2;
        c1 = std::sqrt(static_cast<float>((1.0 + static_cast<double>(c1)) * 0.5));
        l1 = l2;
    }

    if (dir == 0) {
        const float scale = static_cast<float>(n);
        for (int i = 0; i < n; ++i) {
            x[i].re /= scale;
            x[i].im /= scale;
        }
    }
}

void CKV_FFT::FFT(float* in, KVComplex* out) noexcept {
    if (kind != 2 || work == nullptr) return;
    for (int t = 0; t < n; ++t) work[t] = KVComplex{in[t], 0.0f};
    FFT(1, work, work);
    for (int k = 0; k < bins; ++k) out[k] = work[k];
}

void CKV_FFT::FFT_Inv(KVComplex* in, float* out) noexcept {
    if (kind != 2 || work == nullptr) return;
    for (int k = 0; k < bins; ++k) work[k] = in[k];
    for (int k = 1; k <= n / 2 - 1; ++k) work[n - k] = KVComplex{work[k].re, -work[k].im};
    FFT(0, work, work);
    for (int t = 0; t < n; ++t) out[t] = work[t].re;
}

void CKV_FFT::Free() {
    KVFree(work);
    work = nullptr;
}
