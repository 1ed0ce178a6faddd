#include "KVFilters/Lumora2.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int kBandFifoSize = 256;
constexpr int kOutFifoSize = 4096;
constexpr int kMaxCallSamples = 4096;  // the largest block the chains pass in one call

short SaturateToShort(float v) {
    if (!(v == v)) return 0;  // NaN
    if (v > 32767.0f) return 32767;
    if (v < -32767.0f) return -32767;
    return static_cast<short>(v);  // truncates toward zero
}

// dst[0], dst[step], ... = src[0 .. n): one block copy for step 1, unrolled
// with constant offsets for the step of a channel pair (2).
inline void CopyOut(float* dst, int step, const float* src, int n) noexcept {
    if (step == 1) {
        std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    if (step == 2) {
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i) dst[2 * i] = src[i];
        return;
    }
    for (int i = 0; i < n; ++i, dst += step) *dst = src[i];
}

// What n Write calls of src[0 .. n) do: the samples that find the FIFO full
// are dropped.
void WriteRun(CBuffer& f, const float* src, int n) noexcept {
    const CBuffer::Span s = f.Writable(n);
    if (s.Count() == 0) return;
    std::memcpy(s.first, src, static_cast<size_t>(s.firstCount) * sizeof(float));
    std::memcpy(s.second, src + s.firstCount, static_cast<size_t>(s.secondCount) * sizeof(float));
    f.Commit(s.Count());
}

// What Read calls do while the FIFO holds samples, at most n of them:
// dst[0], dst[step], ... Returns the number taken.
int ReadRun(CBuffer& f, float* dst, int step, int n) noexcept {
    const CBuffer::Span s = f.Readable(n);
    CopyOut(dst, step, s.first, s.firstCount);
    CopyOut(dst + static_cast<long>(s.firstCount) * step, step, s.second, s.secondCount);
    f.Consume(s.Count());
    return s.Count();
}

}  // namespace

CLumora2::CLumora2() : outFifo(kOutFifoSize, 0) {}

CLumora2::~CLumora2() { DeleteBuffers(); }

void CLumora2::CreateFifos(CBuffer**& fifos) {
    fifos = SubbandAlloc<CBuffer*>(numBands);
    for (int k = 0; k < numBands; ++k) fifos[k] = new CBuffer(kBandFifoSize, 0);
}

void CLumora2::FreeFifos(CBuffer**& fifos) {
    if (fifos == nullptr) return;
    for (int k = 0; k < numBands; ++k) delete fifos[k];
    KVFree(fifos);
    fifos = nullptr;
}

void CLumora2::DeleteBuffers() {
    for (CBuffer*** fifos : {&bandFifos, &gainFifos, &gatedFifos}) FreeFifos(*fifos);
    SubbandRelease(synthBuf, scratch, frameBlock);
    scratchCap = 0;
    delete splitter;
    splitter = nullptr;
    delete recombiner;
    recombiner = nullptr;
    builtBands = -1;
}

void CLumora2::Init(int rate, int withVariables, int numBandsArg) {
    if (rate == 0) {
        DeleteBuffers();
        sampleRate = 0;
        return;
    }
    // A different band count or variable request needs new FIFOs too, not only
    // a new rate: the old FIFO arrays would not match the new bank.
    const int wantVariables = withVariables != 0 ? 1 : 0;
    if (rate != sampleRate || numBandsArg != builtBands || wantVariables != builtVariables ||
        bandFifos == nullptr) {
        DeleteBuffers();
        sampleRate = rate;
        numBands = numBandsArg != 0 ? numBandsArg : rate <= 12000 ? 16 : 32;
        hop = numBands == 8 ? 4 : numBands == 16 ? 8 : 16;
        halfLength = numBandsArg == 0 && rate <= 12000 ? 64 : 128;
        CreateFifos(bandFifos);
        if (wantVariables) {
            CreateFifos(gainFifos);
            CreateFifos(gatedFifos);
        }
        synthBuf = SubbandAlloc<float>(260 * hop);
        frameBlock = SubbandAlloc<float>(kSubbandBatchFrames * numBands);
        builtBands = numBandsArg;
        builtVariables = wantVariables;
    } else {
        for (int k = 0; k < numBands; ++k)
            for (CBuffer** fifos : {bandFifos, gainFifos, gatedFifos})
                if (fifos != nullptr) fifos[k]->EmptyBuffer();
    }

    firstOutput = 1;
    int workingRate = rate;
    if (rate >= 24001 && numBandsArg == 0) {
        decimating = 1;
        const int f = rate >= 44100 ? 3 : 2;
        intDec.InitDecFactor(f, stride, offset);
        workingRate = rate / f;
    } else {
        decimating = 0;
    }

    delete splitter;
    delete recombiner;
    splitter = new CSplit();
    recombiner = new CRecom();
    splitter->Init(numBands, hop, halfLength, bandFifos, 0);
    splitter->EnableLumora(lumoraOn != 0 && aggressiveOn != 0 ? 1 : 0);
    splitter->SetSampleRate(workingRate);
    recombiner->Init(numBands, hop, halfLength, bandFifos, gainFifos, gatedFifos);
    recombiner->SetSampleRate(workingRate);
    recombiner->EnableLumora(lumoraOn);
    outFifo.EmptyBuffer();
    ReserveScratch();
}

void CLumora2::EnableLumora(int on, int aggressive) {
    const int32_t onFlag = on != 0 ? 1 : 0;
    if (onFlag != lumoraOn) {
        lumoraOn = onFlag;
        if (recombiner != nullptr) recombiner->EnableLumora(onFlag);
    }
    const int32_t a = on != 0 && aggressive != 0 ? 1 : 0;
    if (a != aggressiveOn) {
        aggressiveOn = a;
        if (splitter != nullptr) splitter->EnableLumora(a);
    }
}

void CLumora2::SetInterleave(int offsetArg, int strideArg) {
    offset = offsetArg;
    stride = strideArg;
    intDec.InitDecFactor(sampleRate >= 44100 ? 3 : 2, stride, offset);
    ReserveScratch();
}

// FilterStream(float) needs stride * (held outputs + decimated inputs) floats of
// scratch: for a call of up to 4096 samples that is below this reservation.
void CLumora2::ReserveScratch() {
    if (decimating == 0) return;
    const int factor = sampleRate >= 44100 ? 3 : 2;
    const int s = stride > 0 ? stride : 1;
    const int need = s * (kOutFifoSize + 8) + kMaxCallSamples / factor + 8;
    if (scratch != nullptr && scratchCap >= need) return;
    KVFree(scratch);
    scratch = SubbandAlloc<float>(need);
    scratchCap = need;
}

int CLumora2::AdaptProcess(float* in, int count, float* out, int capacity) noexcept {
    int total = 0;
    if (count < 1 || splitter == nullptr) return 0;
    // With the band FIFOs empty (after the first call Recom always drains
    // them) the splitter's batches go straight to the recombiner: the same
    // frames in the same order meet the same gate steps, so the output is
    // that of the FIFO round trip. Each round stops where band 0's FIFO
    // would have been full.
    const bool direct = directPath != 0 && frameBlock != nullptr && recombiner->ring != nullptr;
    for (;;) {
        int p = 0;
        if (direct && bandFifos[0]->count == 0) {
            const int room = bandFifos[0]->capacity;
            int frames = 0;
            while (frames < room && count >= 1) {
                const int most = room - frames < kSubbandBatchFrames ? room - frames : kSubbandBatchFrames;
                const int n = splitter->AnalyseFrames(in, count, stride, frameBlock, most);
                if (n == 0) break;
                recombiner->SynthesiseFrames(frameBlock, n, synthBuf + frames * hop);
                frames += n;
            }
            if (frames == 0) return total;
            p = frames * hop;
        } else {
            if (splitter->Split(in, count, stride) == 0) return total;
            recombiner->Recom(synthBuf, p);
        }
        const float* src = synthBuf;
        if (firstOutput != 0) {
            // The zero frame that the splitter's Init emitted: from here on the
            // output lines up with the input frame by frame.
            firstOutput = 0;
            if (p >= hop) {
                p -= hop;
                src += hop;
            }
        }
        // Samples go out while offset + total < capacity, stride slots each.
        int i = 0;
        if (stride >= 1) {
            const int slots = capacity - offset - total;
            // (slots - 1) / stride + 1, the division left out for the usual strides.
            int fit = slots <= 0 ? 0 : stride == 1 ? slots : stride == 2 ? (slots - 1) / 2 + 1 : (slots - 1) / stride + 1;
            if (fit > p) fit = p;
            CopyOut(out + total, stride, src, fit);
            i = fit;
            total += fit * stride;
        } else {
            for (; i < p && offset + total < capacity; ++i, total += stride) out[total] = src[i];
        }
        WriteRun(outFifo, src + i, p - i);
        if (count <= 0) return total;
    }
}

int CLumora2::FilterStream(float* in, int count, float* out, int capacity) noexcept {
    if (sampleRate == 0 || splitter == nullptr || in == nullptr || out == nullptr) return 0;
    // Whole frames of stride only, so that the objects of a channel pair agree.
    if (stride > 1) capacity -= stride == 2 ? capacity % 2 : capacity % stride;
    int result;
    if (decimating != 0) {
        const int d = intDec.Decimate(in, count);
        // The channel's filter-bank samples sit at scratch[offset + i·stride],
        // the layout Interpolate reads.
        const int need = stride * outFifo.count + d;
        if (scratch == nullptr || scratchCap < need) {
            KVFree(scratch);
            scratch = SubbandAlloc<float>(need + 2);
            scratchCap = need + 2;
        }
        const int h = stride * ReadRun(outFifo, scratch + offset, stride, outFifo.count);
        const int p = AdaptProcess(in + offset, d, scratch + offset + h, need - h);
        result = intDec.Interpolate(scratch, h + p, out, capacity);
    } else {
        // The held-back samples while offset + h < capacity.
        int slots = 0;
        if (stride >= 1) {
            slots = capacity - offset > 0 ? (capacity - offset - 1) / stride + 1 : 0;
        } else {
            slots = offset < capacity ? outFifo.count : 0;
        }
        const int h = stride * ReadRun(outFifo, out + offset, stride, slots);
        result = h + AdaptProcess(in + offset, count, out + offset + h, capacity - h);
    }
    if (drcOn != 0 && result > 0)
        for (int j = offset; j < result; j += stride) out[j] = drc.Process(out[j], makeup);
    return result;
}

int CLumora2::FilterStream(short* in, int count, short* out, int capacity) {
    if (sampleRate == 0 || in == nullptr || out == nullptr || count < 0 || capacity < 0) return 0;
    float* fin = SubbandAlloc<float>(count);
    float* fout = SubbandAlloc<float>(capacity);
    for (int j = offset; j < count; j += stride) fin[j] = static_cast<float>(in[j]);
    const int result = FilterStream(fin, count, fout, capacity);
    for (int j = offset; j < result; j += stride) out[j] = SaturateToShort(fout[j]);
    SubbandRelease(fin, fout);
    return result;
}

void CLumora2::EnableDRC(int on, float makeupGain) {
    drcOn = on != 0 ? 1 : 0;
    drc.Init(1);
    makeup = makeupGain;
}

int CLumora2::GetVariables(float** gains, float** gated, int maxCount) {
    if (gainFifos == nullptr || gatedFifos == nullptr || gains == nullptr || gated == nullptr) return 0;
    int m = gainFifos[0]->count;
    if (maxCount < m) m = maxCount;
    if (m <= 0) return 0;
    for (int k = 0; k < numBands; ++k)
        for (int i = 0; i < m; ++i) {
            float g = 0.0f, y = 0.0f;
            gainFifos[k]->Read(g);
            gatedFifos[k]->Read(y);
            gains[k][i] = g;
            gated[k][i] = y;
        }
    return m;
}
