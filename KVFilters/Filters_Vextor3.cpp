#include "KVFilters/Filters_Vextor3.h"

#include <algorithm>
#include <cstring>

#include "KVFilters/Lanes.h"
#include "KVFilters/Lumora2.h"
#include "KVFilters/MultiBandVextor.h"
#include "KVFilters/Vextor3.h"

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// The FFT beamformer has no 44100 Hz mode; it runs at 48000 Hz for such streams.
int FftBeamformerRate(int requestedRate, int rate) { return requestedRate == 44100 ? 48000 : rate; }

// The low-latency mode runs at 44100 and 48000 Hz with one or two channels.
bool LowLatencyRuns(int on, int rate, int channelCount) {
    return on != 0 && (rate == 44100 || rate == 48000) && (channelCount == 1 || channelCount == 2);
}

void CopySamples(const float* from, float* to, int n) noexcept {
    if (from != to && n > 0) std::memmove(to, from, static_cast<size_t>(n) * sizeof(float));
}

// Digital silence on the 16-bit scale: no sample outside [-1, 1] (a NaN
// sample is neither above nor below).
bool IsSilent(const float* p, int n) noexcept {
    using L = kvlanes::Baseline;
    const L::V one = L::Splat(1.0f), minusOne = L::Splat(-1.0f);
    int i = 0;
    for (; i + L::kWidth <= n; i += L::kWidth) {
        const L::V a = L::Load(p + i);
        if (kvlanes::Any((a > one) | (a < minusOne))) return false;
    }
    for (; i < n; ++i)
        if (p[i] > 1.0f || p[i] < -1.0f) return false;
    return true;
}

// Writes each of m mono samples to both channels of a frame.
void MonoToBoth(const float* src, float* q, int m) noexcept {
    for (int i = 0; i < m; ++i) {
        q[2 * i] = src[i];
        q[2 * i + 1] = src[i];
    }
}

// A path's total over its stages: `bank` per filter-bank stage (noise reducer,
// multi-band beamformer), `fft` for the FFT beamformer.
int OverStages(int path, int bank, int fft) noexcept {
    switch (path) {
    case CKVFilters::kPathNR:
    case CKVFilters::kPathMultiBand: return bank;
    case CKVFilters::kPathMultiBandNR: return 2 * bank;
    case CKVFilters::kPathFFT: return fft;
    case CKVFilters::kPathFFTNR: return fft + bank;
    default: return 0;
    }
}

// Brings a queue to fill samples at its newest end: drops the newest ones or
// appends zeros. The delivered stream keeps its order up to that point.
void SetQueueFill(CBuffer& q, int fill) noexcept {
    q.DropNewest(q.count - fill);
    while (q.count < fill && q.Write(0.0f)) {
    }
}

// Moves the newest (at most keep) samples of from into the emptied to.
void MoveNewest(CBuffer& from, CBuffer& to, int keep) noexcept {
    to.EmptyBuffer();
    float x = 0.0f;
    while (from.count > keep && from.Read(x)) {
    }
    while (from.Read(x)) to.Write(x);
}

}  // namespace

CKVFilters::CKVFilters() {
    workA = static_cast<float*>(KVAlloc(kWorkFloats * static_cast<int>(sizeof(float))));
    workB = static_cast<float*>(KVAlloc(kWorkFloats * static_cast<int>(sizeof(float))));
    multiBand = std::make_unique<CMultiBandVextor>();
    multiBand->Init(44100, 0);
    multiBand->EnableLumora(1);
    vextor3 = std::make_unique<CVextor3>(44100);
    vextor3->preFilter = 0;  // this chain high-passes its input itself
    for (std::unique_ptr<CLumora2>* r : {&lumora, &lumoraLeft, &lumoraRight}) {
        *r = std::make_unique<CLumora2>();
        (*r)->Init(44100, 0, 0);
        (*r)->EnableLumora(1, 0);
    }
    lumoraLeft->SetInterleave(0, 2);
    lumoraRight->SetInterleave(1, 2);
    fifo = std::make_unique<CBuffer>(kQueueSize, 0);
    lowLatencyFifo = std::make_unique<CBuffer>(kLowLatencyQueueSize, 0);
    queue = fifo.get();
}

CKVFilters::~CKVFilters() {
    KVFree(workA);
    KVFree(workB);
    multiBand.reset();
    vextor3.reset();
    lumora.reset();
    lumoraLeft.reset();
    lumoraRight.reset();
    fifo.reset();
    lowLatencyFifo.reset();
}

void CKVFilters::SetFilterOptions(const tagFILTERINFO* rec) noexcept {
    switch (rec->identifier) {
    case 0:
        lumoraOnReq.store(rec->enabled, kRelaxed);
        lumoraAggrReq.store(rec->mode == 2 ? 1 : 0, kRelaxed);
        break;
    case 1: vextor2OnReq.store(rec->enabled, kRelaxed); break;
    case 3: vextor3OnReq.store(rec->enabled, kRelaxed); break;
    case 4: ancOnReq.store(rec->enabled, kRelaxed); break;
    default: break;
    }
}

void CKVFilters::GetFilterOptions(tagFILTERINFO* rec, int keepAvailable) const noexcept {
    switch (rec->identifier) {
    case 0:
        rec->available = 1;
        rec->enabled = lumoraOnReq.load(kRelaxed);
        rec->mode = 0;
        break;
    case 1:
    case 3:
        rec->enabled = rec->identifier == 1 ? vextor2OnReq.load(kRelaxed) : vextor3OnReq.load(kRelaxed);
        if (!(keepAvailable != 0 && rec->available != 0)) rec->available = maxChannels > 1 ? 1 : 0;
        break;
    default: break;
    }
}

void CKVFilters::SetAudioProperties(int rate, int channelCount, int bits) noexcept {
    if (rate < 4000 || rate > 48000) return;
    if (channelCount < 1 || channelCount > 4) return;
    if (bits != 16 && bits != 32) return;
    sampleRateReq.store(rate, kRelaxed);
    channelsReq.store(channelCount, kRelaxed);
}

void CKVFilters::SetLatencyMode(int lowLatencyOn, int constantLatencyOn) noexcept {
    lowLatencyReq.store(lowLatencyOn != 0 ? 1 : 0, kRelaxed);
    constantLatencyReq.store(constantLatencyOn != 0 ? 1 : 0, kRelaxed);
}

int CKVFilters::PathShortfallFrames(int path) noexcept { return OverStages(path, 3 * 16 - 1, 6 * 256 - 1); }

int CKVFilters::PathDelayFrames(int path) noexcept { return OverStages(path, 741, 42); }

int CKVFilters::PathFor(int channelCount, int lumoraOnArg, int aggressive, int vextor2OnArg, int vextor3OnArg,
                        int fftReady) noexcept {
    if (channelCount == 1) return lumoraOnArg ? kPathNR : kPathNone;
    if (vextor3OnArg && fftReady) return lumoraOnArg ? kPathFFTNR : kPathFFT;
    if (vextor2OnArg) return lumoraOnArg && aggressive ? kPathMultiBandNR : kPathMultiBand;
    return lumoraOnArg ? kPathNR : kPathNone;
}

int CKVFilters::ActivePath() const noexcept {
    return PathFor(channels, lumoraOn, lumoraAggr, vextor2On, vextor3On, vextor3Ready);
}

bool CKVFilters::LowLatencyActive() const noexcept {
    return LowLatencyRuns(lowLatency, sampleRate, channels);
}

int CKVFilters::LatencyFramesFor(int path, int rate, int channelCount, int lowLatencyOn, int constantLatencyOn,
                                 int fftReady) noexcept {
    if (!LowLatencyRuns(lowLatencyOn, rate, channelCount))
        return kQueuePrime / std::max(channelCount, 1) + PathDelayFrames(path);
    if (constantLatencyOn == 0) return PathShortfallFrames(path) + PathDelayFrames(path);
    // The paths a user may switch between: all those of the stream's channel
    // count, the FFT beamformer's while it can run.
    int slowest = PathShortfallFrames(kPathNR) + PathDelayFrames(kPathNR);
    if (channelCount == 2) {
        const int last = fftReady ? kPathFFTNR : kPathMultiBandNR;
        for (int p = kPathNone; p <= last; ++p)
            slowest = std::max(slowest, PathShortfallFrames(p) + PathDelayFrames(p));
    }
    return slowest;
}

int CKVFilters::LatencyFrames(int path) const noexcept {
    return LatencyFramesFor(path, sampleRate, channels, lowLatency, constantLatency, vextor3Ready);
}

int CKVFilters::HeldFrames(int path) const noexcept {
    switch (path) {
    case kPathNR: return channels == 1 ? heldLumora : heldPair;
    case kPathMultiBand: return heldMultiBand;
    case kPathMultiBandNR: return heldMultiBand + heldLumora;
    case kPathFFT: return heldVextor3;
    case kPathFFTNR: return heldVextor3 + heldLumora;
    default: return 0;
    }
}

// The queue plus what the active path holds make up the path's share of the
// latency: fill + held = LatencyFrames - path delay, in interleaved samples.
// The relation keeps itself from block to block (every sample a path falls
// short by is paid from the queue); a new path, mode, format or a re-initialised
// path breaks it, and the queue is brought back to it at its newest end. So
// the alignment of the delivered stream changes only when the latency does:
// in the constant mode a path switch keeps it.
void CKVFilters::ApplyLatency(bool wasActive) noexcept {
    const bool active = LowLatencyActive();
    const int path = ActivePath();
    appliedPath = path;
    if (!active && !wasActive) return;
    CBuffer& to = active ? *lowLatencyFifo : *fifo;
    const int held = HeldFrames(path) * channels;
    const int share = active ? (LatencyFrames(path) - PathDelayFrames(path)) * channels : kQueuePrime;
    const int target = std::clamp(share - held, 0, to.capacity);
    if (active != wasActive) {
        MoveNewest(*queue, to, target);
        queue = &to;
    }
    SetQueueFill(to, target);
}

void CKVFilters::ShutdownFilters(int immediate) {
    reinitPending.store(1, kRelaxed);
    if (immediate != 0) InitFilters(0);
}

void CKVFilters::InitPaths(int rate, int requestedRate) {
    multiBand->Init(rate, 0);
    vextor3Ready = vextor3->Init(FftBeamformerRate(requestedRate, rate));
    lumora->Init(rate, 0, 0);
    heldMultiBand = 0;
    heldVextor3 = 0;
    heldLumora = 0;
}

void CKVFilters::InitFilters(int rate) {
    InitPaths(rate, sampleRateReq.load(kRelaxed));
    lowLatencyFifo->EmptyBuffer();  // primed by the next ProcessData in the low-latency mode
    fifo->EmptyBuffer();
    for (int i = 0; i < kQueuePrime; ++i) fifo->Write(0.0f);
}

void CKVFilters::RebuildAfterFault() {
    InitFilters(0);   // frees the noise reducer's and the beamformer's buffers
    InitFilters(sampleRate);
    for (CLumora2* r : {lumoraLeft.get(), lumoraRight.get()}) {
        r->Init(0, 0, 0);
        r->Init(sampleRate, 0, 0);
    }
    heldPair = 0;
    // Re-initialisation keeps the decimators' stored history: clear it.
    for (CLumora2* r : {lumora.get(), lumoraLeft.get(), lumoraRight.get()}) r->intDec.ClearHistories();
    for (CIntDec* d : {&multiBand->dec0, &multiBand->dec1, &multiBand->interp, &vextor3->dec0, &vextor3->dec1,
                       &vextor3->interp})
        d->ClearHistories();
    ApplyNoiseAndRate();
}

void CKVFilters::ApplyNoiseAndRate() noexcept {
    lumora->EnableLumora(lumoraOn, lumoraAggr);
    lumoraLeft->EnableLumora(lumoraOn, lumoraAggr);
    lumoraRight->EnableLumora(lumoraOn, lumoraAggr);
    // The multi-band beamformer's own noise reduction runs in the normal mode only.
    multiBand->EnableLumora(lumoraAggr ? 0 : lumoraOn);
    hp0.SetSampleRate(sampleRate);
    hp1.SetSampleRate(sampleRate);
}

int CKVFilters::SendThroughCirBuf(float* buf, int n, int produced) noexcept {
    // With k samples queued, write-then-read delays the stream by k and keeps
    // k. While 0 < k < capacity no call can fail, and up to k pairs at a time
    // are the same as reading the k oldest samples and then writing the new
    // ones: the slots read free the room the writes take, and a slot is read
    // before it is written.
    CBuffer& q = *queue;
    for (int i = 0; i < produced;) {
        if (q.count == 0 || q.count == q.capacity) {
            q.Write(buf[i]);
            q.Read(buf[i]);
            ++i;
            continue;
        }
        const CBuffer::Span old = q.Readable(produced - i);
        const int run = old.Count();
        q.Consume(run);
        const CBuffer::Span room = q.Writable(run);
        // Contiguous pieces of both spans; a written slot is only ever read
        // earlier in the run, so lanes may load before they store.
        using L = kvlanes::Baseline;
        for (int j = 0; j < run;) {
            const float* r = j < old.firstCount ? old.first + j : old.second + (j - old.firstCount);
            float* w = j < room.firstCount ? room.first + j : room.second + (j - room.firstCount);
            const int inOld = j < old.firstCount ? old.firstCount - j : run - j;
            const int inRoom = j < room.firstCount ? room.firstCount - j : run - j;
            const int len = inOld < inRoom ? inOld : inRoom;
            float* b = buf + i + j;
            int k = 0;
            for (; k + L::kWidth <= len; k += L::kWidth) {
                const L::V fresh = L::Load(b + k);
                L::Store(b + k, L::Load(r + k));
                L::Store(w + k, fresh);
            }
            for (; k < len; ++k) {
                const float fresh = b[k];
                b[k] = r[k];
                w[k] = fresh;
            }
            j += len;
        }
        q.Commit(run);
        i += run;
    }
    int delivered = produced < 0 ? 0 : produced;
    while (delivered < n && q.Read(buf[delivered])) ++delivered;
    return produced < 0 ? produced : delivered;
}

// Moves requested settings into the applied ones and re-initialises what a
// change concerns.
void CKVFilters::ApplyRequested(bool justInit) {
    const int rateReq = sampleRateReq.load(kRelaxed);
    const bool rateChanged = sampleRate != rateReq;
    ancOn = ancOnReq.load(kRelaxed);

    vextor2On = vextor2OnReq.load(kRelaxed);
    vextor3On = vextor3OnReq.load(kRelaxed);
    // Right after InitFilters the mono path's sub-filters already run at the new rate.
    if (rateChanged && !justInit) InitPaths(rateReq, rateReq);
    const int lumReq = lumoraOnReq.load(kRelaxed);
    const int aggrReq = lumoraAggrReq.load(kRelaxed);
    if (lumoraOn != lumReq || lumoraAggr != aggrReq || rateChanged) {
        if (rateChanged) {
            // InitFilters leaves out the per-channel pair: it follows every rate change.
            lumoraLeft->Init(rateReq, 0, 0);
            lumoraRight->Init(rateReq, 0, 0);
            heldPair = 0;
        }
        sampleRate = rateReq;
        lumoraOn = lumReq;
        lumoraAggr = aggrReq;
        ApplyNoiseAndRate();
    }

    channels = channelsReq.load(kRelaxed);
}

void CKVFilters::HighPassAndDifference(float* buf, int n) noexcept {
    if (channels == 1) {
        if (n > 0) hp0.ProcessBlock(buf, buf, n, 1);
        return;
    }
    // Pairs only: a lone trailing sample of an odd count is left as it is
    // rather than read or written past the block.
    if (n > 1) CHighPass::ProcessPairs(hp0, hp1, buf, buf, n / 2);
    if (ancOn && channels == 2) {
        for (int i = 0; i + 1 < n; i += 2) {
            const float d = buf[i] - buf[i + 1];
            buf[i] = d;
            buf[i + 1] = d;
        }
    }
}

// One block of b samples from p to q (q <= p when in and out coincide);
// returns the number of samples placed at q, never more than b.
int CKVFilters::ProcessBlock(float* p, float* q, int b) noexcept {
    // A beamformer's mono output into a, through the mono noise reducer into
    // c where the path has it, then to both channels of q.
    auto beam = [&](auto& former, int32_t& held, float* a, float* c, bool reduce) {
        int m = former.FilterStream(p, b, a, b / 2);
        held += b / 2 - m;
        if (reduce) {
            const int in = m;
            m = lumora->FilterStream(a, m, c, m);
            heldLumora += in - m;
            a = c;
        }
        MonoToBoth(a, q, m);
        return 2 * m;
    };
    // Digital silence passes as it is.
    switch (IsSilent(p, b) ? kPathNone : appliedPath) {
    case kPathFFT:
    case kPathFFTNR: return beam(*vextor3, heldVextor3, workA, workB, appliedPath == kPathFFTNR);
    case kPathMultiBand:
    case kPathMultiBandNR: return beam(*multiBand, heldMultiBand, workB, workA, appliedPath == kPathMultiBandNR);
    case kPathNR: {
        if (channels == 1) {
            const int r = lumora->FilterStream(p, b, q, b);
            heldLumora += b - r;
            return r;
        }
        lumoraLeft->FilterStream(p, b, workA, b);
        const int m = lumoraRight->FilterStream(p, b, workA, b);
        heldPair += (b - m) / 2;
        CopySamples(workA, q, m);
        return m;
    }
    default:
        CopySamples(p, q, b);
        return b;
    }
}

int CKVFilters::ProcessData(float* in, float* out, int n) noexcept {
    bool justInit = false;
    if (reinitPending.load(kRelaxed)) {
        InitFilters(sampleRateReq.load(kRelaxed));
        reinitPending.store(0, kRelaxed);
        justInit = true;
    }
    const bool wasActive = LowLatencyActive();
    ApplyRequested(justInit);
    lowLatency = lowLatencyReq.load(kRelaxed);
    constantLatency = constantLatencyReq.load(kRelaxed);
    ApplyLatency(wasActive);

    HighPassAndDifference(in, n);
    // A non-finite sample would stay in the high-pass filters and reach every
    // later block: such a block is taken as silence and the filters restart.
    if (n > 0 && !kvlanes::AllFinite<kvlanes::Baseline>(in, n)) {
        std::fill(in, in + n, 0.0f);
        hp0.SetSampleRate(sampleRate);
        hp1.SetSampleRate(sampleRate);
    }

    if (appliedPath == kPathNone) {
        CopySamples(in, out, n);
        return SendThroughCirBuf(out, n, n);
    }
    int total = 0;
    for (int done = 0; done < n; done += kBlock)
        total += ProcessBlock(in + done, out + total, std::min(n - done, kBlock));
    return SendThroughCirBuf(out, n, total);
}
