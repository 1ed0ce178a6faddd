#include "KVFilters/MultiBandVextor.h"

#include <cstring>
#include <initializer_list>

namespace {

template <typename T>
void DeleteAll(T**& items, int n) {
    if (items == nullptr) return;
    for (int i = 0; i < n; ++i) delete items[i];
    KVFree(items);
    items = nullptr;
}

// Orders the cancellers into groups of equal filter length, each group at
// most CAdaptVextor::kMaxGroup long and started by the lowest band not yet
// placed. Returns the number of groups.
int GroupByLength(CAdaptVextor* const* cancellers, int n, CAdaptVextor** grouped, int32_t* sizes) {
    int placed = 0, groups = 0;
    auto* taken = SubbandAlloc<uint8_t>(n);
    for (int b = 0; b < n; ++b) {
        if (taken[b]) continue;
        int size = 0;
        for (int k = b; k < n && size < CAdaptVextor::kMaxGroup; ++k) {
            if (taken[k] || cancellers[k]->length != cancellers[b]->length) continue;
            taken[k] = 1;
            grouped[placed++] = cancellers[k];
            ++size;
        }
        sizes[groups++] = size;
    }
    KVFree(taken);
    return groups;
}

}  // namespace

CMultiBandVextor::CMultiBandVextor() { outFifo.Init(kOutFifoSize, 0); }

CMultiBandVextor::~CMultiBandVextor() { DeleteBuffers(); }

void CMultiBandVextor::DeleteBuffers() {
    delete split0;
    delete split1;
    delete recom;
    split0 = split1 = nullptr;
    recom = nullptr;
    delete[] groups;  // hands the lane state back before the cancellers go
    groups = nullptr;
    for (CBuffer*** set : {&bandOut, &bands1, &bands0, &primary, &reference}) DeleteAll(*set, numBands);
    DeleteAll(cancellers, numBands);
    SubbandRelease(grouped, groupedBands0, groupedBands1, groupSizes, recomBuf, frames0, frames1, framesOut, temp);
    numGroups = 0;
    tempCapacity = 0;
}

void CMultiBandVextor::Init(int rateArg, int numBandsArg) {
    if (rateArg == 0) {
        DeleteBuffers();
        rate = 0;
        return;
    }
    if (rateArg == rate) {
        for (int b = 0; b < numBands; ++b) {
            for (CBuffer** set : {bandOut, bands1, bands0, primary, reference}) set[b]->EmptyBuffer();
            cancellers[b]->Reset();
        }
    } else {
        rate = rateArg;
        DeleteBuffers();
        // By rate: 16 bands (N 128) up to 12000 Hz, else 32 (decimated above
        // 24000 Hz); a count the filter bank cannot be built for (N = 256 needs
        // a power of two with 2K dividing N) falls back to 32 bands.
        const bool usable = numBandsArg >= 2 && numBandsArg <= 128 && (numBandsArg & (numBandsArg - 1)) == 0;
        numBands = numBandsArg == 0 ? (rateArg <= 12000 ? 16 : 32) : usable ? numBandsArg : 32;
        hop = numBands == 8 ? 4 : numBands == 16 ? 8 : 16;
        halfLength = numBandsArg == 0 && rateArg <= 12000 ? 64 : 128;
        decimating = numBandsArg == 0 && rateArg > 24000 ? 1 : 0;

        for (CBuffer*** set : {&primary, &bandOut, &reference, &bands0, &bands1})
            *set = SubbandAlloc<CBuffer*>(numBands);
        cancellers = SubbandAlloc<CAdaptVextor*>(numBands);
        for (int b = 0; b < numBands; ++b) {
            for (CBuffer** set : {primary, bandOut, reference, bands0, bands1}) set[b] = new CBuffer(kBandFifoSize, 0);
            cancellers[b] = new CAdaptVextor(200);
            cancellers[b]->Init(primary[b], reference[b], bandOut[b], b + 1, numBands);
        }
        grouped = SubbandAlloc<CAdaptVextor*>(numBands);
        groupSizes = SubbandAlloc<int32_t>(numBands);
        numGroups = GroupByLength(cancellers, numBands, grouped, groupSizes);
        groups = new CAdaptGroup[numGroups];
        for (int g = 0, at = 0; g < numGroups; at += groupSizes[g++]) groups[g].Init(grouped + at, groupSizes[g]);
        groupedBands0 = SubbandAlloc<CBuffer*>(numBands);
        groupedBands1 = SubbandAlloc<CBuffer*>(numBands);
        for (int i = 0; i < numBands; ++i) {
            const int b = grouped[i]->band - 1;
            groupedBands0[i] = bands0[b];
            groupedBands1[i] = bands1[b];
        }
        recomBuf = SubbandAlloc<float>(hop * (kBandFifoSize + 4));
        const int block = kSubbandBatchFrames * numBands;
        frames0 = SubbandAlloc<float>(block);
        frames1 = SubbandAlloc<float>(block);
        framesOut = SubbandAlloc<float>(block);
    }

    if (decimating) {
        const int factor = rate >= 44100 ? 3 : 2;
        dec0.InitDecFactor(factor, 2, 0);
        dec1.InitDecFactor(factor, 2, 1);
        interp.InitDecFactor(factor, 1, 0);
        // FilterStream's work block for calls of up to 4096 samples (2048 frames),
        // reserved here rather than grown on the audio thread.
        const int need = 2048 / factor + 8 + kOutFifoSize + 8 + 2;
        if (tempCapacity < need) {
            KVFree(temp);
            temp = SubbandAlloc<float>(need);
            tempCapacity = need;
        }
    }

    outFifo.EmptyBuffer();
    delete split0;
    delete split1;
    delete recom;
    split0 = new CSplit();
    split1 = new CSplit();
    recom = new CRecom();
    split0->Init(numBands, hop, halfLength, bands0, 0);
    split1->Init(numBands, hop, halfLength, bands1, 0);
    recom->Init(numBands, hop, halfLength, bandOut);
    split0->SetSampleRate(rate);
    split1->SetSampleRate(rate);
    recom->SetSampleRate(rate);
    recom->EnableLumora(lumora);
    justInitialised = 1;
    fifosClear = 0;
}

void CMultiBandVextor::EnableLumora(int on) {
    lumora = on;
    // Before the first Init there is no recombiner; Init passes the flag on.
    if (recom != nullptr) recom->EnableLumora(on);
}

int CMultiBandVextor::FilterStream(float* in, int n, float* out, int outMax) noexcept {
    if (rate == 0 || in == nullptr || out == nullptr) return 0;
    if (n < 0) n = 0;
    n -= n & 1;  // whole frames only: channel 1 of a trailing half frame does not exist
    if (outMax < 0) outMax = 0;

    // Held output first, then the new block's; when decimating both gather in
    // temp at the processing rate for the interpolator.
    float* dst = out;
    int cap = outMax;
    if (decimating) {
        dec0.Decimate(in, n);
        n = dec1.Decimate(in, n);
        cap = n + outFifo.count;
        if (tempCapacity < cap + 2) {
            // Grows only for a larger block than any before.
            KVFree(temp);
            temp = SubbandAlloc<float>(cap + 2);
            tempCapacity = cap + 2;
        }
        dst = temp;
    }
    const CBuffer::Span held = outFifo.Readable(cap);
    std::memcpy(dst, held.first, sizeof(float) * static_cast<size_t>(held.firstCount));
    std::memcpy(dst + held.firstCount, held.second, sizeof(float) * static_cast<size_t>(held.secondCount));
    outFifo.Consume(held.Count());
    const int d = held.Count();
    const int k = d + AdaptProcess(in, n, dst + d, outFifo.count == 0 ? cap - d : 0);
    return decimating ? interp.Interpolate(temp, k, out, outMax) : k;
}

bool CMultiBandVextor::FifosEmpty() const noexcept {
    for (int b = 0; b < numBands; ++b)
        if (bands0[b]->count != 0 || bands1[b]->count != 0 || primary[b]->count != 0 ||
            reference[b]->count != 0 || bandOut[b]->count != 0)
            return false;
    return true;
}

int CMultiBandVextor::DirectRound(float*& in, int& left) noexcept {
    // The same frames in the same order meet the same splitter gates,
    // canceller steps and recombiner gate steps as through the FIFOs; a round
    // stops where band 0's FIFO would have been full, so recomBuf suffices.
    const int room = bands0[0]->capacity;
    const int K = numBands;
    int frames = 0;
    while (frames < room && left > 0) {
        const int most = room - frames < kSubbandBatchFrames ? room - frames : kSubbandBatchFrames;
        float* p1 = in + 1;
        int left1 = left;  // channel 1 starts level with channel 0
        const int f = split0->AnalyseFrames(in, left, 2, frames0, most);
        split1->AnalyseFrames(p1, left1, 2, frames1, most);  // the same number of frames
        if (f == 0) break;
        // Per band: half sum to the canceller as primary, difference as reference.
        for (int g = 0; g < numGroups; ++g) groups[g].FilterFrames(frames0, frames1, framesOut, K, f);
        recom->SynthesiseFrames(framesOut, f, recomBuf + frames * hop);
        frames += f;
    }
    return frames * hop;
}

int CMultiBandVextor::AdaptProcess(float* in, int n, float* out, int room) noexcept {
    int produced = 0;
    float* p0 = in;
    int left0 = n;
    // The FIFOs hold samples only in the round after Init (the splitters'
    // zero frame); every round empties them.
    const bool frameBlocks = directPath != 0 && frames0 != nullptr;
    while (left0 > 0) {
        int k = 0;
        if (frameBlocks && fifosClear != 0) {
            k = DirectRound(p0, left0);
            if (k == 0) break;
        } else {
            float* p1 = p0 + 1;
            int left1 = left0;  // channel 1 starts level with channel 0
            split0->Split(p0, left0, 2);
            if (split1->Split(p1, left1, 2) == 0) break;

            // Per band: half sum to the canceller's primary, difference to its reference.
            const int m = bands0[0]->count;
            for (int g = 0, at = 0; g < numGroups; at += groupSizes[g++])
                groups[g].FilterFrom(groupedBands0 + at, groupedBands1 + at, m);

            recom->Recom(recomBuf, k);
            if (frameBlocks) fifosClear = FifosEmpty() ? 1 : 0;
        }
        const float* src = recomBuf;
        if (justInitialised && k > 0) {
            // The first hop after Init comes from the splitters' zero frame.
            justInitialised = 0;
            src += hop;
            k -= hop;
        }
        const int direct = k < room ? k : room;
        std::memcpy(out, src, sizeof(float) * static_cast<size_t>(direct));
        out += direct;
        room -= direct;
        produced += direct;
        for (int i = direct; i < k; ++i) outFifo.Write(src[i]);  // dropped when full
    }
    return produced;
}

int CMultiBandVextor::FilterStream(short* in, int n, short* out, int outMax) {
    if (in == nullptr || out == nullptr || n <= 0 || outMax <= 0) return 0;
    auto* fin = SubbandAlloc<float>(n);
    auto* fout = SubbandAlloc<float>(outMax);
    for (int i = 0; i < n; ++i) fin[i] = static_cast<float>(in[i]);
    const int count = FilterStream(fin, n, fout, outMax);
    for (int i = 0; i < count; ++i) {
        const float v = fout[i];
        out[i] = v > 32767.0f ? static_cast<short>(32767)
                 : v < -32767.0f ? static_cast<short>(-32767)
                                 : static_cast<short>(v);
    }
    SubbandRelease(fin, fout);
    return count;
}
