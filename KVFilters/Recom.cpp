/*
 * Turns frames of band samples back into audio: Recom pulls batches from the band FIFOs,
 * SynthesiseFrames gates them in place, and SynthesiseFrame transforms each one and overlap-adds
 * it into a ring whose oldest hop samples are finished. Frames must arrive in order, because the
 * ring cursor and rotIndex carry over from one to the next. A null ring marks the recombiner as
 * unbuilt.
 */
#include "KVFilters/Recom.h"

#include <cstring>

void CRecom::ReleaseBank() noexcept {
    // Shared tables serve other filter objects too, so only a privately built set is freed, with
    // the row count it was built with.
    if (ownTables) SubbandFreeTables(SubbandTables{winEven, winOdd, rotation, postTwiddle}, builtHop);
    ownTables = false;
    builtHop = 0;
    winEven = winOdd = nullptr;
    rotation = nullptr;
    postTwiddle = nullptr;
    SubbandRelease(spectrum, timeBuf, batch);
    delete ring;
    ring = nullptr;
}

CRecom::~CRecom() { FreeBufs(); }

void CRecom::FreeBufs() {
    ReleaseBank();
    SubbandFreeGate(*this);
    fft.Free();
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
    const int N = 2 * halfLength;
    // Only the two tabulated window lengths exist; anything else leaves the
    // recombiner unbuilt, and Recom then produces nothing.
    if (!SubbandBankValid(K, hop, halfLength) || bands == nullptr) {
        FreeBufs();
        length = blocks = blockStride = 0;
        return;
    }
    blockStride = 2 * K;
    length = N;
    blocks = N / K;
    rotIndex = 0;
    fft.Init(1, K);

    kernels = &SelectedKernels<SubbandKernels>();

    // After Init this finds nothing left to free; it matters when InitRecomVars is called directly
    // on a built bank, whose buffers and ring would otherwise leak.
    ReleaseBank();
    const SubbandTables t = SubbandTablesFor(K, hop, halfLength, 1, ownTables);
    builtHop = hop;
    winEven = t.winEven;
    winOdd = t.winOdd;
    rotation = t.rotation;
    postTwiddle = t.twiddle;
    spectrum = SubbandAlloc<KVComplex>(K);
    timeBuf = SubbandAlloc<KVComplex>(K);
    batch = SubbandAlloc<float>(kSubbandBatchFrames * K);
    ring = new CCirBuf(N);
}

int CRecom::Recom(float* out, int& count) noexcept {
    count = 0;
    if (ring == nullptr) return 0;
    // Fixed at entry, since the reads below lower band 0's count. For example, 40 frames go as
    // batches of 16, 16 and 8, and with a hop of 16 they give 640 samples.
    const int frames = bands[0]->count;
    for (int done = 0; done < frames;) {
        const int n = frames - done < kSubbandBatchFrames ? frames - done : kSubbandBatchFrames;
        SubbandReadFrames(bands, numBands, batch, n);
        SynthesiseFrames(batch, n, out);
        out += n * hop;
        count += n * hop;
        done += n;
    }
    return frames;
}

void CRecom::SynthesiseFrames(float* y, int frames, float* out) noexcept {
    if (ring == nullptr || frames <= 0) return;
    const int K = numBands;
    // The gate's state is its own, so a batch is gated before its synthesis,
    // unless each frame's gains must be published as they are reached.
    const bool publish = gainOut != nullptr || gatedOut != nullptr;
    if (gateOn != 0 && level != nullptr && !publish) SubbandNoiseGateFrames(SubbandGateOf(*this), y, K, frames, kernels);
    for (int f = 0; f < frames; ++f, y += K, out += hop) {
        if (gateOn != 0 && level != nullptr && publish) {
            SubbandNoiseGateFrames(SubbandGateOf(*this), y, K, 1, kernels);
            for (int k = 0; k < K; ++k) {
                if (gainOut != nullptr && gainOut[k] != nullptr) gainOut[k]->Write(gain[k]);
                if (gatedOut != nullptr && gatedOut[k] != nullptr) gatedOut[k]->Write(y[k]);
            }
        }
        SynthesiseFrame(y, out);
    }
}

void CRecom::SynthesiseFrame(const float* y, float* out) noexcept {
    // Spectrum y·r, transformed in place, then its post-twiddle product
    // overlap-added into the ring.
    kernels->spectrum(y, rotation[rotIndex], timeBuf, numBands);
    // The phases repeat after hop frames in the shared banks: for 32 bands and hop 16, band k
    // would reach 16πk - 4π at frame 16, a whole number of turns, so row 0 continues without a
    // jump.
    if (++rotIndex == hop) rotIndex = 0;
    fft.FFT(0, timeBuf, timeBuf);
    const int pos = static_cast<int>(ring->cursor - ring->start);
    kernels->overlapAdd(ring->start, pos, length, numBands, timeBuf, postTwiddle, winEven, winOdd);

    // The D finished samples out, their slots cleared for the frames to come.
    float* cur = ring->cursor;
    // Takes a second pass when the hop crosses the ring's end: with length 256, hop 24 and the
    // cursor at 240, it copies 16 samples, then 8 from the start.
    for (int left = hop; left > 0;) {
        const int n = ring->end - cur < left ? static_cast<int>(ring->end - cur) : left;
        std::memcpy(out, cur, sizeof(float) * static_cast<size_t>(n));
        std::memset(cur, 0, sizeof(float) * static_cast<size_t>(n));
        out += n;
        left -= n;
        cur += n;
        if (cur == ring->end) cur = ring->start;
    }
    ring->cursor = cur;
}
