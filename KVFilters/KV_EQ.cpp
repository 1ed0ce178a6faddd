/*
 * Runs one NBandEQ per equalized channel over an interleaved buffer, each set up at build time
 * with its channel index and the channel count. The sets fill bandSets from slot 0 without gaps,
 * so the first null slot ends the list for gain changes and filtering alike. Both Init forms go
 * through build, which drops the old sets on a change and creates new ones only when slot 0 is
 * empty.
 */
#include "KVFilters/KV_EQ.h"

#include <algorithm>

#include "KVFilters/Lanes.h"

CEQ::~CEQ() { destroySets(); }

void CEQ::destroySets() {
    for (NBandEQ*& s : bandSets) {
        delete s;
        s = nullptr;
    }
}

// Channels 3, 5 and 7 leave their last channel unequalized.
int CEQ::setCount(int channelsIn) {
    if (channelsIn == 8) return 8;
    if (channelsIn >= 6) return 6;
    if (channelsIn >= 4) return 4;
    if (channelsIn >= 2) return 2;
    return 1;
}

int CEQ::Init(int rateIn, int channelsIn, int bitsIn, float widthFactorIn) {
    // Compared before the member is overwritten, since build sees only the new value.
    const bool sameWidth = widthFactorIn == widthFactor;
    widthFactor = widthFactorIn;
    return build(rateIn, channelsIn, bitsIn, sameWidth, 0, nullptr, nullptr);
}

int CEQ::Init(int rateIn, int channelsIn, int bitsIn, int n, const int* centres, const float* widthFactors) {
    return build(rateIn, channelsIn, bitsIn, true, n, centres, widthFactors);
}

int CEQ::build(int rateIn, int channelsIn, int bitsIn, bool same, int n, const int* centres,
               const float* widthFactors) {
    if (!same || rateIn != rate || channelsIn != channels || bitsIn != bits) {
        rate = rateIn;
        channels = channelsIn;
        bits = bitsIn;
        // Leaves slot 0 null, which is what lets the check below go on to build.
        destroySets();
    }
    if (bandSets[0] != nullptr) return 0;
    const int count = setCount(channels);
    for (int k = 0; k < count; ++k) {
        const float fs = static_cast<float>(rate);
        bandSets[k] = centres == nullptr ? new NBandEQ(fs, bits, widthFactor)
                                         : new NBandEQ(fs, bits, n, centres, widthFactors);
        bandSets[k]->SetInterleave(k, channels);
    }
    return 1;
}

void CEQ::SetGain(const float* G) {
    for (NBandEQ* s : bandSets) {
        if (s == nullptr) break;
        s->changeGain(G);
    }
}

void CEQ::SetGain(float G, int band) {
    for (NBandEQ* s : bandSets) {
        if (s == nullptr) break;
        s->changeGain(G, band);
    }
}

void CEQ::FilterAudio(const float* in, float* out, int n) noexcept {
    for (NBandEQ* s : bandSets) {
        if (s == nullptr) break;
        s->update(in, out, n);
    }
    // A non-finite output would stay in the bands' history for good: that
    // buffer comes out silent and every band restarts from zero history.
    if (n > 0 && bandSets[0] != nullptr && !kvlanes::AllFinite<kvlanes::Baseline>(out, n)) {
        for (NBandEQ* s : bandSets)
            if (s != nullptr) s->clearHistory();
        // Silences every channel, even if only one went non-finite, because the check covers the
        // buffer as a whole.
        std::fill(out, out + n, 0.0f);
    }
}
