#include "KVFilters/Recom.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>

#include "KVFilters/Split.h"

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 6.28318530717958647692f;

template <typename T>
T* AllocArray(int n) {
    return static_cast<T*>(KVAlloc(n * static_cast<int>(sizeof(T))));
}

bool PowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

CRecom::CRecom() = default;

CRecom::~CRecom() { FreeBufs(); }

void CRecom::FreeBufs() {
    KVFree(winOdd);
    KVFree(winEven);
    winOdd = winEven = nullptr;
    if (rotation != nullptr)
        for (int d = 0; d < builtHop; ++d) KVFree(rotation[d]);
    KVFree(rotation);
    rotation = nullptr;
    builtHop = 0;
    KVFree(postTwiddle);
    KVFree(spectrum);
    KVFree(timeBuf);
    KVFree(product);
    postTwiddle = spectrum = timeBuf = product = nullptr;
    delete ring;
    ring = nullptr;
    KVFree(level);
    KVFree(noise);
    KVFree(minimum);
    KVFree(runningMin);
    KVFree(gain);
    level = noise = minimum = runningMin = gain = nullptr;
    fft.Free();
}

void CRecom::Init(int numBandsArg, int hopArg, int halfLengthArg, CBuffer** bandFifos) {
    Init(numBandsArg, hopArg, halfLengthArg, bandFifos, nullptr, nullptr);
}

void CRecom::Init(int numBandsArg, int hopArg, int halfLengthArg, CBuffer** bandFifos, CBuffer** gainFifos,
                  CBuffer** gatedFifos) {
    gainOut = gainFifos;
    gatedOut = gatedFifos;
    FreeBufs();
    numBands = numBandsArg;
    hop = hopArg;
    halfLength = halfLengthArg;
    bands = bandFifos;
    InitRecomVars();
}

void CRecom::InitRecomVars() {
    const int K = numBands;
    const int D = hop;
    const int N = 2 * halfLength;
    const float* pw = SubbandHannWindow(N);
    // Only the two tabulated window lengths exist; anything else leaves the
    // recombiner unbuilt, and Recom then produces nothing.
    if (pw == nullptr || !PowerOfTwo(K) || N % (2 * K) != 0 || D < 1 || bands == nullptr) {
        FreeBufs();
        length = blocks = blockStride = 0;
        return;
    }
    blockStride = 2 * K;
    length = N;
    blocks = N / K;
    rotIndex = 0;
    fft.Init(1, K);

    // Prototype with twice the analysis bandwidth (cut-off 1/(2K)).
    float* h = SubbandPrototype(halfLength, K, 2, pw);

    // Block signs of exp(+j·π·b/2): (1, 0), (0, 1), (-1, 0), (0, -1).
    static constexpr float kCos[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    static constexpr float kSin[4] = {0.0f, 1.0f, 0.0f, -1.0f};
    KVFree(winEven);
    KVFree(winOdd);
    winEven = AllocArray<float>(N);
    winOdd = AllocArray<float>(N);
    for (int b = 0; b < blocks; ++b)
        for (int i = 0; i < K; ++i) {
            const int n = b * K + i;
            winEven[n] = h[n] * kCos[b & 3];
            winOdd[n] = h[n] * kSin[b & 3];
        }
    KVFree(h);

    if (rotation != nullptr)
        for (int d = 0; d < builtHop; ++d) KVFree(rotation[d]);
    KVFree(rotation);
    rotation = AllocArray<KVComplex*>(D);
    builtHop = D;
    for (int d = 0; d < D; ++d) {
        rotation[d] = AllocArray<KVComplex>(K);
        for (int k = 0; k < K; ++k) {
            const float a = static_cast<float>(D) *
                            ((static_cast<float>(k) + 0.25f) * kTwoPiF / static_cast<float>(K) -
                             kPiF / static_cast<float>(K)) *
                            static_cast<float>(d);
            rotation[d][k] = KVComplex{std::cos(a), std::sin(a)};
        }
    }
    KVFree(postTwiddle);
    postTwiddle = AllocArray<KVComplex>(K);
    const float d2 = static_cast<float>(D * D);
    for (int i = 0; i < K; ++i) {
        const float b = static_cast<float>(i) * (kTwoPiF / static_cast<float>(K)) * 0.25f;
        postTwiddle[i] = KVComplex{d2 * std::cos(b), d2 * std::sin(b)};
    }
    KVFree(spectrum);
    KVFree(timeBuf);
    KVFree(product);
    spectrum = AllocArray<KVComplex>(K);
    timeBuf = AllocArray<KVComplex>(K);
    product = AllocArray<KVComplex>(K);

    delete ring;
    ring = new CCirBuf(N);
}

void CRecom::EnableLumora(int on) {
    gateOn = on;
    if (on != 0 && level == nullptr && numBands > 0) {
        SubbandGateCreate(numBands, level, noise, minimum, runningMin, gain);
        frameCount = 0;
        windowLen = 125;
    }
}

void CRecom::SetSampleRate(int) noexcept { windowLen = 125; }

int CRecom::Recom(float* out, int& count) noexcept {
    count = 0;
    if (ring == nullptr) return 0;
    const int K = numBands;
    const int N = length;
    const int mask = N - 1;  // 128 or 256
    const int pairs = N / blockStride;
    const int frames = bands[0]->count;
    const bool gate = gateOn != 0 && level != nullptr;
    const SubbandGateState s{level, noise, minimum, runningMin, gain, frameCount, windowLen};

    for (int f = 0; f < frames; ++f) {
        const KVComplex* r = rotation[rotIndex];
        constexpr int kMaxFrame = 64;
        if (gate && K <= kMaxFrame) {
            // Bands are independent within a frame: gate them together.
            float y[kMaxFrame];
            for (int k = 0; k < K; ++k) {
                y[k] = 0.0f;
                bands[k]->Read(y[k]);
            }
            SubbandNoiseGateFrame(s, y, K);
            for (int k = 0; k < K; ++k) {
                if (gainOut != nullptr && gainOut[k] != nullptr) gainOut[k]->Write(gain[k]);
                if (gatedOut != nullptr && gatedOut[k] != nullptr) gatedOut[k]->Write(y[k]);
                spectrum[k] = KVComplex{y[k] * r[k].re, y[k] * r[k].im};
            }
        } else {
            for (int k = 0; k < K; ++k) {
                float y = 0.0f;
                bands[k]->Read(y);
                if (gate) {
                    y = SubbandNoiseGate(s, y, k);
                    if (gainOut != nullptr && gainOut[k] != nullptr) gainOut[k]->Write(gain[k]);
                    if (gatedOut != nullptr && gatedOut[k] != nullptr) gatedOut[k]->Write(y);
                }
                spectrum[k] = KVComplex{y * r[k].re, y * r[k].im};
            }
        }
        if (++rotIndex == hop) rotIndex = 0;

        fft.FFT(0, spectrum, timeBuf);
        for (int i = 0; i < K; ++i) {
            const KVComplex a = timeBuf[i];
            const KVComplex b = postTwiddle[i];
            product[i] = KVComplex{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
        }

        float* acc = ring->start;
        const int pos = static_cast<int>(ring->cursor - ring->start);
        int i = 0;
#if defined(__SSE2__)
        // Every ring slot receives exactly one term per frame, so four bands'
        // terms are added side by side; runs of four never wrap (pos, K and N
        // are multiples of four here).
        if (K % 4 == 0 && pos % 4 == 0) {
            for (; i < K; i += 4) {
                const __m128 p0 = _mm_loadu_ps(&product[i].re);
                const __m128 p1 = _mm_loadu_ps(&product[i + 2].re);
                const __m128 re = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 im = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1));
                for (int q = 0; q < pairs; ++q) {
                    const int ne = i + q * blockStride;
                    const int no = ne + K;
                    float* ae = acc + ((pos + ne) & mask);
                    float* ao = acc + ((pos + no) & mask);
                    _mm_storeu_ps(ae, _mm_add_ps(_mm_loadu_ps(ae), _mm_mul_ps(re, _mm_loadu_ps(winEven + ne))));
                    _mm_storeu_ps(ao, _mm_sub_ps(_mm_loadu_ps(ao), _mm_mul_ps(im, _mm_loadu_ps(winOdd + no))));
                }
            }
        }
#endif
        for (; i < K; ++i) {
            const float re = product[i].re;
            const float im = product[i].im;
            for (int q = 0; q < pairs; ++q) {
                const int ne = i + q * blockStride;
                const int no = ne + K;
                acc[(pos + ne) & mask] += re * winEven[ne];
                acc[(pos + no) & mask] -= im * winOdd[no];
            }
        }

        for (int t = 0; t < hop; ++t) {
            *out++ = *ring->cursor;
            *ring->cursor = 0.0f;
            if (++ring->cursor == ring->end) ring->cursor = ring->start;
        }
        count += hop;
    }
    return frames;
}
