#include "KVFilters/KV_FFT.h"

#include <cmath>

#include "KVFilters/Buffers.h"

CKV_FFT::~CKV_FFT() { Free(); }

int CKV_FFT::Init(int type, int length) {
    Free();
    kind = type;
    n = length;
    bins = length / 2 + 1;
    int halvings = 0;
    for (int v = length; v != 0; v >>= 1) ++halvings;
    m = halvings - 1;
    if (type != 1 && type != 2) return 0;
    work = static_cast<KVComplex*>(KVAlloc((length > 0 ? length : 1) * static_cast<int>(sizeof(KVComplex))));
    if (m < 0 || (1 << m) != length) return 0;

    // Per direction n twiddle real and n imaginary parts, then the n entries
    // of the bit-reversed order.
    tables = static_cast<float*>(KVAlloc(5 * n * static_cast<int>(sizeof(float))));
    // The twiddle of each butterfly column, as the recurrence form computes it
    // on the fly: u starts at (1, 0) in every stage and turns by the step c,
    // which halves its angle after each stage.
    for (int dir = 0; dir < 2; ++dir) {
        float* re = tables + 2 * dir * n;
        float* im = re + n;
        float c1 = -1.0f;
        float c2 = 0.0f;
        for (int l1 = 1; l1 < n; l1 *= 2) {
            float ure = 1.0f;
            float uim = 0.0f;
            for (int jj = 0; jj < l1; ++jj) {
                re[l1 - 1 + jj] = ure;
                im[l1 - 1 + jj] = uim;
                const float nre = ure * c1 - uim * c2;
                const float nim = ure * c2 + uim * c1;
                ure = nre;
                uim = nim;
            }
            c2 = std::sqrt(static_cast<float>((1.0 - static_cast<double>(c1)) * 0.5));
            if (dir != 0) c2 = -c2;
            c1 = std::sqrt(static_cast<float>((1.0 + static_cast<double>(c1)) * 0.5));
        }
        plan.twRe[dir] = re;
        plan.twIm[dir] = im;
    }
    // The bit-reversed order: i takes the input index with m bits reversed.
    auto* const reversed = reinterpret_cast<int32_t*>(tables + 4 * n);
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < m; ++b) reversed[i] |= ((i >> b) & 1) << (m - 1 - b);
    plan.n = n;
    plan.reversed = reversed;
    plan.re = &work[0].re;
    plan.im = plan.re + n;
    kernels = &SelectedKernels<FFTKernels>();
    return 1;
}

void CKV_FFT::FFT(int dir, KVComplex* in, KVComplex* out) noexcept {
    if (kernels != nullptr) kernels->complex(plan, dir, in, out);
}

void CKV_FFT::FFT(float* in, KVComplex* out) noexcept {
    if (kernels != nullptr && kind == 2) kernels->realForward(plan, in, out);
}

void CKV_FFT::FFT_Inv(KVComplex* in, float* out) noexcept {
    if (kernels != nullptr && kind == 2) kernels->realInverse(plan, in, out);
}

void CKV_FFT::Free() {
    KVFree(work);
    KVFree(tables);
    work = nullptr;
    tables = nullptr;
    kernels = nullptr;
    plan = FFTPlan{};
}
