#include "KVFilters/MultiBandVextor.h"

namespace {

template <typename T>
T** AllocPointers(int n) {
    return static_cast<T**>(KVAlloc(n * static_cast<int>(sizeof(T*))));
}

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
    auto* taken = static_cast<uint8_t*>(KVAlloc(n));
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

// dst[0 .. n) = src[0 .. n): the few dozen samples of a round.
inline void CopyFloats(float* dst, const float* src, int n) noexcept {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
}

// A bank of N = 256 needs a power-of-two band count with 2K dividing N.
bool UsableBandCount(int k) { return k >= 2 && k <= 128 && (k & (k - 1)) == 0; }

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
    DeleteAll(bandOut, numBands);
    DeleteAll(bands1, numBands);
    DeleteAll(bands0, numBands);
    DeleteAll(primary, numBands);
    DeleteAll(reference, numBands);
    DeleteAll(cancellers, numBands);
    KVFree(grouped);
    grouped = nullptr;
    KVFree(groupedBands0);
    groupedBands0 = nullptr;
    KVFree(groupedBands1);
    groupedBands1 = nullptr;
    KVFree(groupSizes);
    groupSizes = nullptr;
    numGroups = 0;
    KVFree(recomBuf);
    recomBuf = nullptr;
    KVFree(frames0);
    KVFree(frames1);
    KVFree(framesOut);
    frames0 = frames1 = framesOut = nullptr;
    KVFree(temp);
    temp = nullptr;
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
            bandOut[b]->EmptyBuffer();
            bands1[b]->EmptyBuffer();
            bands0[b]->EmptyBuffer();
            primary[b]->EmptyBuffer();
            reference[b]->EmptyBuffer();
            cancellers[b]->Reset();
        }
    } else {
        rate = rateArg;
        DeleteBuffers();
        decimating = 0;
        halfLength = 128;
        if (numBandsArg == 0) {
            if (rateArg <= 12000) {
                numBands = 16;
                hop = 8;
                halfLength = 64;
            } else {
                numBands = 32;
                hop = 16;
                decimating = rateArg > 24000 ? 1 : 0;
            }
        } else if (numBandsArg == 8) {
            numBands = 8;
            hop = 4;
        } else if (numBandsArg == 16) {
            numBands = 16;
            hop = 8;
        } else {
            // Counts the filter bank cannot be built for fall back to 32 bands.
            numBands = UsableBandCount(numBandsArg) ? numBandsArg : 32;
            hop = 16;
        }

        primary = AllocPointers<CBuffer>(numBands);
        bandOut = AllocPointers<CBuffer>(numBands);
        reference = AllocPointers<CBuffer>(numBands);
        bands0 = AllocPointers<CBuffer>(numBands);
        bands1 = AllocPointers<CBuffer>(numBands);
        cancellers = AllocPointers<CAdaptVextor>(numBands);
        for (int b = 0; b < numBands; ++b) {
            primary[b] = new CBuffer(kBandFifoSize, 0);
            bandOut[b] = new CBuffer(kBandFifoSize, 0);
            reference[b] = new CBuffer(kBandFifoSize, 0);
            bands0[b] = new CBuffer(kBandFifoSize, 0);
            bands1[b] = new CBuffer(kBandFifoSize, 0);
            cancellers[b] = new CAdaptVextor(200);
            cancellers[b]->Init(primary[b], reference[b], bandOut[b], b + 1, numBands);
        }
        grouped = AllocPointers<CAdaptVextor>(numBands);
        groupSizes = static_cast<int32_t*>(KVAlloc(numBands * static_cast<int>(sizeof(int32_t))));
        numGroups = GroupByLength(cancellers, numBands, grouped, groupSizes);
        groups = new CAdaptGroup[numGroups];
        for (int g = 0, at = 0; g < numGroups; at += groupSizes[g++]) groups[g].Init(grouped + at, groupSizes[g]);
        groupedBands0 = AllocPointers<CBuffer>(numBands);
        groupedBands1 = AllocPointers<CBuffer>(numBands);
        for (int i = 0; i < numBands; ++i) {
            const int b = grouped[i]->band - 1;
            groupedBands0[i] = bands0[b];
            groupedBands1[i] = bands1[b];
        }
        recomBuf = static_cast<float*>(KVAlloc(hop * (kBandFifoSize + 4) * static_cast<int>(sizeof(float))));
        const int block = kSubbandBatchFrames * numBands * static_cast<int>(sizeof(float));
        frames0 = static_cast<float*>(KVAlloc(block));
        frames1 = static_cast<float*>(KVAlloc(block));
        framesOut = static_cast<float*>(KVAlloc(block));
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
            temp = static_cast<float*>(KVAlloc(need * static_cast<int>(sizeof(float))));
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

    if (!decimating) {
        int d = 0;
        float x;
        while (d < outMax && outFifo.Read(x)) out[d++] = x;
        const int room = outFifo.count == 0 ? outMax - d : 0;
        return d + AdaptProcess(in, n, out + d, room);
    }

    dec0.Decimate(in, n);
    const int nd = dec1.Decimate(in, n);
    const int need = nd + outFifo.count;
    if (tempCapacity < need + 2) {
        // Grows only for a larger block than any before.
        KVFree(temp);
        temp = static_cast<float*>(KVAlloc((need + 2) * static_cast<int>(sizeof(float))));
        tempCapacity = need + 2;
    }
    int d = 0;
    float x;
    while (d < need && outFifo.Read(x)) temp[d++] = x;
    const int room = outFifo.count == 0 ? need - d : 0;
    const int k = AdaptProcess(in, nd, temp + d, room);
    return interp.Interpolate(temp, d + k, out, outMax);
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
        CopyFloats(out, src, direct);
        out += direct;
        room -= direct;
        produced += direct;
        for (int i = direct; i < k; ++i) outFifo.Write(src[i]);  // dropped when full
    }
    return produced;
}

int CMultiBandVextor::FilterStream(short* in, int n, short* out, int outMax) {
    if (in == nullptr || out == nullptr || n <= 0 || outMax <= 0) return 0;
    auto* fin = static_cast<float*>(KVAlloc(n * static_cast<int>(sizeof(float))));
    auto* fout = static_cast<float*>(KVAlloc(outMax * static_cast<int>(sizeof(float))));
    for (int i = 0; i < n; ++i) fin[i] = static_cast<float>(in[i]);
    const int count = FilterStream(fin, n, fout, outMax);
    for (int i = 0; i < count; ++i) {
        const float v = fout[i];
        out[i] = v > 32767.0f ? static_cast<short>(32767)
                 : v < -32767.0f ? static_cast<short>(-32767)
                                 : static_cast<short>(v);
    }
    KVFree(fin);
    KVFree(fout);
    return count;
}
