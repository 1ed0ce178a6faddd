#include "KVFilters/Filter_Lumora.h"

#include <algorithm>

#include "KVFilters/Buffers.h"
#include "KVFilters/Lanes.h"

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

CKVFilterLumora::CKVFilterLumora() {
    work = static_cast<float*>(KVAlloc(kWorkSize * static_cast<int>(sizeof(float))));
    lumoraLeft = new CLumora2();
    lumoraRight = new CLumora2();
    lumoraLeft->Init(22050, 0, 0);
    lumoraRight->Init(22050, 0, 0);
    // Interleaved for the constructed two channels too: a stream that stays at
    // the constructed format and options never passes through applyChanges,
    // and with the reducers' mono default both would process every sample.
    configure();
}

CKVFilterLumora::~CKVFilterLumora() {
    KVFree(work);
    delete lumoraLeft;
    delete lumoraRight;
}

void CKVFilterLumora::EnableLumora(int on, int aggressive) {
    lumoraOnReq.store(on, kRelaxed);
    lumoraAggrReq.store(aggressive, kRelaxed);
}

void CKVFilterLumora::SetAudioProperties(int rate, int channelsIn) {
    if (rate < 4000 || rate > 96000 || channelsIn < 1 || channelsIn > 8) return;
    sampleRateReq.store(rate, kRelaxed);
    channelsReq.store(channelsIn, kRelaxed);
}

void CKVFilterLumora::SetSpkrBoost(float g) {
    // The float nearest 6.3 is about 6.3000002, so widened to double it fails this test and is
    // ignored; NaN fails both comparisons and is ignored too.
    const double v = static_cast<double>(g);
    if (v > 0.0 && v < 6.3) speakerGain.store(g, kRelaxed);
}

void CKVFilterLumora::RebuildAfterFault() {
    for (CLumora2* r : {lumoraLeft, lumoraRight}) {
        r->Init(0, 0, 0);
        r->Init(sampleRate, 0, 0);
        r->intDec.ClearHistories();  // re-initialisation keeps the stored history
    }
    configure();
}

void CKVFilterLumora::configure() {
    lumoraLeft->EnableLumora(lumoraOn, lumoraAggr);
    lumoraRight->EnableLumora(lumoraOn, lumoraAggr);
    lumoraLeft->SetInterleave(0, channels);
    lumoraRight->SetInterleave(1, channels);
    hp0.SetSampleRate(sampleRate);
    hp1.SetSampleRate(sampleRate);
}

void CKVFilterLumora::applyChanges() {
    const int32_t onReq = lumoraOnReq.load(kRelaxed);
    const int32_t aggrReq = lumoraAggrReq.load(kRelaxed);
    const int32_t rateReq = sampleRateReq.load(kRelaxed);
    const int32_t chReq = channelsReq.load(kRelaxed);
    if (lumoraOn == onReq && lumoraAggr == aggrReq && channels == chReq && sampleRate == rateReq) return;
    if (sampleRate != rateReq) {
        lumoraLeft->Init(rateReq, 0, 0);
        lumoraRight->Init(rateReq, 0, 0);
    }
    sampleRate = rateReq;
    lumoraOn = onReq;
    lumoraAggr = aggrReq;
    channels = chReq;
    configure();
}

// A non-finite sample would stay in the high-pass filters and the noise
// reducers: a block holding one is taken as silence and the filters restart.
void CKVFilterLumora::GuardBlock(int b) noexcept {
    if (kvlanes::AllFinite<kvlanes::Baseline>(work, b)) return;
    std::fill(work, work + b, 0.0f);
    hp0.SetSampleRate(sampleRate);
    hp1.SetSampleRate(sampleRate);
}

int CKVFilterLumora::ProcessData(float* in, float* out, int n) noexcept {
    applyChanges();

    const float g = speakerGain.load(kRelaxed);
    if (g != 0.0f && g != 1.0f)
        for (int i = 0; i < n; ++i) in[i] *= g;

    if (lumoraOn == 0) {
        if (in != out)
            for (int i = 0; i < n; ++i) out[i] = in[i];
        return n > 0 ? n : 0;
    }
    if (n <= 0) return 0;

    // Whole frames per block, so every block starts on channel 0 and the
    // reducers' interleave stays aligned (4096 itself for 1, 2, 4 and 8 channels).
    const int block = kBlock - kBlock % channels;
    const float* p = in;
    float* q = out;
    int remaining = n;
    int total = 0;
    while (remaining > 0) {
        const int b = remaining < block ? remaining : block;
        int produced;
        if (channels == 1) {
            hp0.ProcessBlock(p, work, b, 1);
            GuardBlock(b);
            produced = lumoraLeft->FilterStream(work, b, q, b);
        } else {
            if (channels == 2) {
                CHighPass::ProcessPairs(hp0, hp1, p, work, b / 2);
                if (b % 2 != 0) work[b - 1] = hp0.Process(p[b - 1]);  // odd count: a last channel-0 sample
            } else {
                // Channel 0 through hp0, channel 1 through hp1; further channels
                // are copied (no reducer reads them).
                for (int i = 0; i < b; ++i) {
                    const int c = i % channels;
                    work[i] = c == 0 ? hp0.Process(p[i]) : (c == 1 ? hp1.Process(p[i]) : p[i]);
                }
            }
            GuardBlock(b);
            lumoraLeft->FilterStream(work, b, q, b);
            produced = lumoraRight->FilterStream(work, b, q, b);
        }
        q += produced;
        total += produced;
        p += b;
        remaining -= b;
    }
    return total;
}
