#include "KVFilters/EQ.h"

#include "KVFilters/Lanes.h"

NBandEQ::NBandEQ(float fsIn, int bitsIn, float widthFactor) : fs(fsIn), bits(bitsIn) {
    numBands = kMaxBands;
    for (int i = 0; i < numBands; ++i) {
        centre[i] = kGraphicCentres[i];
        width[i] = centre[i] * widthFactor;
        bands[i] = new PeakFilter(0.0f, centre[i], width[i], fs);
    }
    setClip(bits);
}

NBandEQ::NBandEQ(float fsIn, int bitsIn, int n, const int* centres, const float* widthFactors)
    : fs(fsIn), bits(bitsIn) {
    numBands = n < 0 ? 0 : (n > kMaxBands ? kMaxBands : n);
    for (int i = 0; i < numBands; ++i) {
        centre[i] = static_cast<float>(centres[i]);
        width[i] = centre[i] * widthFactors[i];
        bands[i] = new PeakFilter(0.0f, centre[i], width[i], fs);
    }
    setClip(bits);
}

NBandEQ::~NBandEQ() {
    for (PeakFilter*& b : bands) {
        delete b;
        b = nullptr;
    }
}

void NBandEQ::setClip(int bitsIn) {
    if (bitsIn == 16) {
        clipMax = 32767.0f;
        clipMin = -32767.0f;
    } else {
        clipMax = 2147483648.0f;
        clipMin = -2147483648.0f;
    }
}

void NBandEQ::changeGain(const float* G) {
    for (int i = 0; i < numBands; ++i) bands[i]->changeGain(G[i]);
}

void NBandEQ::changeGain(float G, int band) {
    if (band >= 0 && band < numBands) bands[band]->changeGain(G);
}

void NBandEQ::SetInterleave(int offsetIn, int stepIn) {
    offset = offsetIn;
    step = stepIn;
}

void NBandEQ::changeSampleRate(float fsIn, int bitsIn) {
    bits = bitsIn;
    setClip(bits);
    for (int i = 0; i < numBands; ++i) bands[i]->changeSampleRate(fsIn);
}

namespace {

inline float Clip(float x, float hi, float lo) noexcept { return x > hi ? hi : (x < lo ? lo : x); }

// The active bands as a wavefront: lane b of the registers is band b, working
// on sample i - b while band 0 takes sample i, so the bands' recursions run side
// by side instead of one after the other. Each band still sees exactly its
// input sequence (the previous band's outputs, in order) and forms
// ((b1·x1 + b0·x) + b2·x2) - a1·y1 - a2·y2 as PeakFilter::update does, so every
// output is bit-identical to running the bands one after the other.
class Wavefront {
public:
    using L = kvlanes::Baseline;
    static constexpr int W = L::kWidth;
    static constexpr int kVecs = (NBandEQ::kMaxBands + W - 1) / W;

    Wavefront(PeakFilter* const* active, int count) : bands_(active), count_(count), vecs_((count + W - 1) / W) {
        for (int b = 0; b < count; ++b) {
            const PeakFilter& f = *active[b];
            c0_[b] = f.b0;
            c1_[b] = f.b1;
            c2_[b] = f.b2;
            d1_[b] = f.a1;
            d2_[b] = f.a2;
            x1_[b] = f.x1;
            x2_[b] = f.x2;
            y1_[b] = f.y1;
            y2_[b] = f.y2;
        }
    }
    ~Wavefront() {
        for (int b = 0; b < count_; ++b) {
            PeakFilter& f = *bands_[b];
            f.x1 = x1_[b];
            f.x2 = x2_[b];
            f.y1 = y1_[b];
            f.y2 = y2_[b];
        }
    }
    Wavefront(const Wavefront&) = delete;
    Wavefront& operator=(const Wavefront&) = delete;

    // Runs len samples of in[0], in[step], ... into out (same positions), clipped.
    void Run(const float* in, float* out, int len, int step, float hi, float lo) noexcept {
        const int B = count_;
        const int steps = len + B - 1;
        const int steadyEnd = len;  // steps B-1 .. len-1 have every lane busy
        int t = 0;
        for (; t < steps && t < B - 1; ++t) ScalarStep(t, in, out, len, step, hi, lo);
        if (t < steadyEnd) t = VectorSteps<kVecs>(t, steadyEnd, in, out, step, hi, lo);
        for (; t < steps; ++t) ScalarStep(t, in, out, len, step, hi, lo);
    }

private:
    float Band(int b, float x) noexcept {
        const float y = ((c1_[b] * x1_[b] + c0_[b] * x) + c2_[b] * x2_[b]) - d1_[b] * y1_[b] - d2_[b] * y2_[b];
        x2_[b] = x1_[b];
        x1_[b] = x;
        y2_[b] = y1_[b];
        y1_[b] = y;
        return y;
    }

    // Step t: band b takes sample t - b when that exists; its input is the
    // previous band's output of the step before (its y1), or in[] for band 0.
    void ScalarStep(int t, const float* in, float* out, int len, int step, float hi, float lo) noexcept {
        const int B = count_;
        for (int b = B - 1; b >= 0; --b) {
            const int i = t - b;
            if (i < 0 || i >= len) continue;
            const float x = b == 0 ? in[i * step] : y1_[b - 1];
            const float y = Band(b, x);
            if (b == B - 1) out[i * step] = Clip(y, hi, lo);
        }
    }

    // Steps t .. end with every lane busy, the NV registers of state held in
    // registers throughout (NV: the active bands' register count, vecs_).
    template <int NV>
    int VectorSteps(int t, int end, const float* in, float* out, int step, float hi, float lo) noexcept {
        if constexpr (NV > 1)
            if (vecs_ < NV) return VectorSteps<NV - 1>(t, end, in, out, step, hi, lo);
        L::V C0[NV], C1[NV], C2[NV], D1[NV], D2[NV];
        L::V X1[NV], X2[NV], Y1[NV], Y2[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            C0[v] = L::Load(c0_ + W * v);
            C1[v] = L::Load(c1_ + W * v);
            C2[v] = L::Load(c2_ + W * v);
            D1[v] = L::Load(d1_ + W * v);
            D2[v] = L::Load(d2_ + W * v);
            X1[v] = L::Load(x1_ + W * v);
            X2[v] = L::Load(x2_ + W * v);
            Y1[v] = L::Load(y1_ + W * v);
            Y2[v] = L::Load(y2_ + W * v);
        }
        const int lastLane = (count_ - 1) % W;
        const float* src = in + t * step;
        float* dst = out + (t - (count_ - 1)) * step;
        for (; t < end; ++t, src += step, dst += step) {
            // Inputs: band 0 the new sample, band b the output of band b - 1.
            L::V prev = L::Splat(*src);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                const L::V x = ShiftIn(Y1[v], prev);
                prev = Y1[v];
                const L::V y = ((C1[v] * X1[v] + C0[v] * x) + C2[v] * X2[v]) - D1[v] * Y1[v] - D2[v] * Y2[v];
                X2[v] = X1[v];
                X1[v] = x;
                Y2[v] = Y1[v];
                Y1[v] = y;
            }
            float lane[W];
            L::Store(lane, Y1[NV - 1]);
            *dst = Clip(lane[lastLane], hi, lo);
        }
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            L::Store(x1_ + W * v, X1[v]);
            L::Store(x2_ + W * v, X2[v]);
            L::Store(y1_ + W * v, Y1[v]);
            L::Store(y2_ + W * v, Y2[v]);
        }
        return t;
    }

    PeakFilter* const* bands_;
    int count_;
    int vecs_;
    // Padded to whole registers; lanes past count_ stay zero and feed nothing.
    float c0_[W * kVecs] = {}, c1_[W * kVecs] = {}, c2_[W * kVecs] = {};
    float d1_[W * kVecs] = {}, d2_[W * kVecs] = {};
    float x1_[W * kVecs] = {}, x2_[W * kVecs] = {};
    float y1_[W * kVecs] = {}, y2_[W * kVecs] = {};
};

}  // namespace

// The bands in series on this instance's channel, followed by the clip. A band
// above the Nyquist guard passes its input unchanged and is skipped.
void NBandEQ::clearHistory() noexcept {
    for (PeakFilter* b : bands)
        if (b != nullptr) b->clearHistory();
}

void NBandEQ::update(const float* in, float* out, int n) noexcept {
    if (step < 1 || offset < 0 || offset >= n) return;
    const float* in0 = in + offset;
    float* out0 = out + offset;
    const int len = n - offset;
    PeakFilter* active[kMaxBands];
    int count = 0;
    for (int k = 0; k < numBands; ++k)
        if (bands[k]->active) active[count++] = bands[k];
    if (count > 0) {
        Wavefront w(active, count);
        w.Run(in0, out0, (len - 1) / step + 1, step, clipMax, clipMin);
        return;
    }
    // No band active: every band passes its input, so only the clip remains.
    for (int i = 0; i < len; i += step) out0[i] = Clip(in0[i], clipMax, clipMin);
}
