/*
 * Runs the sample path of both audio directions and keeps the settings that steer it. A capture
 * buffer is bound to a filter chain, bounded and raised to 16-bit scale, filtered, padded, scaled
 * back and clipped, then passed through an optional equalizer. A render buffer takes a shorter
 * path at full scale 1.0 through one filter and one equalizer. Setters store each value in a
 * module-wide atomic and most also push it into the processing objects that exist; chains created
 * later read the stored copies. Fault flags raised by the audio calls are consumed by the reset
 * and format hooks, which rebuild the objects.
 */
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"

#include <algorithm>
#include <cmath>

#include "KVFilters/Filter_Lumora.h"
#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/KV_EQ.h"
#include "KVFilters/Lanes.h"

namespace {
// The lanes every build may use unasked: the sample loops below run once per buffer.
using L = kvlanes::Baseline;
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
// Capture chains are fed samples at 16-bit scale: PrepareCaptureInput multiplies by this and
// FinishCaptureBuffer divides by it, so both must use the same value. The render path does not
// scale.
constexpr float kCaptureScale = 32767.0f;
constexpr double kClip = 0.995;

// The largest float not above kClip: for a float s, (double)s > kClip exactly
// when s > kClipBelow, and (double)s < -kClip exactly when s < -kClipBelow.
float ClipBelow() {
    // 0.995 has no exact float. The nearest one is about 0.9950000048, which lies above the
    // double, so the function steps down to about 0.9949999452. A float compared with that bound
    // in single precision gets the same answer as the double comparison in the scalar loop.
    const float f = static_cast<float>(kClip);
    return static_cast<double>(f) <= kClip ? f : std::nextafter(f, 0.0f);
}
const float kClipBelow = ClipBelow();

// Input samples are held to +-kInputBound: 60 dB above full scale, far beyond
// any real (even clipped and boosted) audio, and low enough that 32767 times the
// largest microphone gain (31.7) times it stays inside the 32-bit integer range
// of the chain's fixed-point steps.
constexpr float kInputBound = 1024.0f;
constexpr float kFloatMax = 3.40282347e+38f;

// buf[i] = Sanitize(buf[i]) * k in one pass, the gain of the capture entry:
// a non-finite sample becomes 0, a magnitude above kInputBound is saturated,
// any other sample keeps its bits (min and max return it unchanged).
inline float Sanitize(float x) {
    // Written as a negated comparison because NaN compares false with everything; infinities fail
    // the test as well, so both kinds end as 0.
    if (!(std::fabs(x) <= kFloatMax)) return 0.0f;
    return x > kInputBound ? kInputBound : x < -kInputBound ? -kInputBound : x;
}

// Whole vectors go first and the scalar loop finishes the rest with the same rules; with a vector
// width of 4 and n = 10, samples 0 to 7 take the first loop and 8 and 9 the second. kScale is
// settled at compile time, so the render form carries no multiplication in its loops.
template <bool kScale>
void SanitizeSamples(float* buf, int32_t n, float k) noexcept {
    int32_t i = 0;
    const L::V hi = L::Splat(kInputBound);
    const L::V lo = L::Splat(-kInputBound);
    const L::V zero = L::Splat(0.0f);
    const L::V kk = L::Splat(k);
    for (; i + L::kWidth <= n; i += L::kWidth) {
        const L::V x = L::Load(buf + i);
        // Max(x, lo) gives lo for NaN; the finite test then makes it 0.
        L::V y = Select(kvlanes::IsFinite<L>(x), Min(Max(x, lo), hi), zero);
        // The gain comes after the clamp, so the bound applies to the raw sample: 1024 x 31.7 x
        // 32767 is about 1.06e9, below 2^31 (about 2.15e9).
        if constexpr (kScale) y = y * kk;
        L::Store(buf + i, y);
    }
    for (; i < n; ++i) {
        if constexpr (kScale)
            buf[i] = Sanitize(buf[i]) * k;
        else
            buf[i] = Sanitize(buf[i]);
    }
}

// Second line behind the input bounds: a chain whose output turned non-finite
// gives silence instead, and is rebuilt by the next reset or format hook (the
// audio thread does not allocate). One pass, one branch per buffer.
void SilenceIfFaulted(float* buf, int32_t n, std::atomic<bool>& faulted) noexcept {
    if (SilenceNonFinite(buf, n)) faulted.store(true, kRelaxed);
}

}  // namespace

void PrepareCaptureInput(float* buf, int32_t n, float micBoost) noexcept {
    if (n > 0) SanitizeSamples<true>(buf, n, micBoost * kCaptureScale);
}

void PrepareRenderInput(float* buf, int32_t n) noexcept {
    if (n > 0) SanitizeSamples<false>(buf, n, 1.0f);
}

// One bad sample zeroes the whole buffer, not just itself. An empty buffer reports false and is
// left alone.
bool SilenceNonFinite(float* buf, int32_t n) noexcept {
    if (n <= 0 || kvlanes::AllFinite<L>(buf, n)) return false;
    std::fill(buf, buf + n, 0.0f);
    return true;
}

// Constructed at load in this order, destroyed in the reverse order.
CKVFilters g_Filters;
CKVFilterLumora g_FiltersRender;
CEQ g_EQ;
CEQ g_EQCap;

// Slot 0 holds the static chain from the start. The other slots stay null until GetFiltersObj
// needs them and then own a heap object.
CKVFilters* g_FilterObjs[kCaptureSlots] = {&g_Filters};
// First address seen by each slot; 0 means the slot is not bound to a buffer region yet.
uintptr_t g_bufAddrs[kCaptureSlots] = {};

std::atomic<bool> g_bLumora{true};
std::atomic<bool> g_bAggLumora{true};
std::atomic<bool> g_bVextor2{false};
std::atomic<bool> g_bVextor3{false};
std::atomic<bool> g_bANC{false};
std::atomic<bool> g_bLowLatency{false};
std::atomic<bool> g_bConstantLatency{false};
std::atomic<bool> g_bLumoraRender{false};
std::atomic<bool> g_bAggLumoraRender{false};
std::atomic<float> g_fMicBoost{1.0f};
std::atomic<int32_t> g_iSampleRate{0};
std::atomic<int32_t> g_iNumChannels{0};
std::atomic<int32_t> g_iKernVersion{0};
std::atomic<bool> g_bEQEnabled{false};
std::atomic<bool> g_bEQChanged{false};
std::atomic<float> g_DBValues[10] = {};
std::atomic<bool> g_captureFaulted{false};
std::atomic<bool> g_renderFaulted{false};
bool g_EQCapInit = false;
std::atomic<uint32_t> g_EQCapNumBands{0};
int32_t g_EQCapFrequencies[kMaxCapEQBands] = {};
float g_EQCapDBValues[kMaxCapEQBands] = {};
float g_EQCapBandWidths[kMaxCapEQBands] = {};

// One record is reused for the four switches, so each call carries the same mode: 2 when
// lumoraAggressive is set, otherwise 1.
void setFilterOptions(CKVFilters* chain, bool lumora, bool lumoraAggressive, bool vextor2, bool vextor3, bool anc) {
    tagFILTERINFO rec{};
    rec.mode = lumoraAggressive ? 2 : 1;
    const struct { int32_t id; bool on; } calls[] = {{0, lumora}, {1, vextor2}, {3, vextor3}, {4, anc}};
    for (const auto& c : calls) {
        rec.identifier = c.id;
        rec.enabled = c.on ? 1 : 0;
        chain->SetFilterOptions(&rec);
    }
}

void setFilterOptions(CKVFilters* chain) {
    setFilterOptions(chain, g_bLumora.load(kRelaxed), g_bAggLumora.load(kRelaxed), g_bVextor2.load(kRelaxed),
                     g_bVextor3.load(kRelaxed), g_bANC.load(kRelaxed));
    chain->SetLatencyMode(g_bLowLatency.load(kRelaxed) ? 1 : 0, g_bConstantLatency.load(kRelaxed) ? 1 : 0);
}

// Above kernel major 12 every buffer shares g_Filters. Otherwise slots are bound in order, so the
// first null or unbound slot ends the search and the new region takes it. A slot bound at 0x10000
// matches addresses up to 0x17FFF; 0x18000 moves on to the next slot. With ten slots bound
// elsewhere the result is null and processSamples leaves the buffer as it came.
CKVFilters* GetFiltersObj(float* buf) {
    if (g_iKernVersion.load(kRelaxed) > 12) return &g_Filters;
    const auto addr = reinterpret_cast<uintptr_t>(buf);
    for (int i = 0; i < kCaptureSlots; ++i) {
        if (g_FilterObjs[i] == nullptr) {
            auto* chain = new CKVFilters;
            g_FilterObjs[i] = chain;
            g_bufAddrs[i] = addr;
            // Earlier format and option calls reached only the chains that existed then, so a new
            // one must be given the stored format and flags before its first buffer.
            chain->SetAudioProperties(g_iSampleRate.load(kRelaxed), g_iNumChannels.load(kRelaxed), 32);
            setFilterOptions(chain);
            return chain;
        }
        const uintptr_t a = g_bufAddrs[i];
        if (a == 0) {
            g_bufAddrs[i] = addr;
            return g_FilterObjs[i];
        }
        // A slot owns the 32768 bytes at and above the first address it saw.
        if (a == addr || (a < addr && addr - a < kSlotWindowBytes)) return g_FilterObjs[i];
    }
    return nullptr;
}

// Padding runs before the division because the repeated sample is still at 16-bit scale; every
// sample is then scaled once. With n = 480 and delivered = 477, samples 477 to 479 repeat sample
// 476.
void FinishCaptureBuffer(float* buf, int32_t n, int32_t delivered) noexcept {
    if (delivered != n) {
        const float fill = delivered > 0 ? buf[delivered - 1] : 0.0f;
        for (int32_t i = std::max(delivered, 0); i < n; ++i) buf[i] = fill;
    }
    int32_t i = 0;
    const L::V scale = L::Splat(kCaptureScale);
    const L::V hi = L::Splat(kClipBelow);
    const L::V lo = L::Splat(-kClipBelow);
    const L::V clipHi = L::Splat(static_cast<float>(kClip));
    const L::V clipLo = L::Splat(static_cast<float>(-kClip));
    for (; i + L::kWidth <= n; i += L::kWidth) {
        L::V s = L::Load(buf + i) / scale;
        // A NaN fails both comparisons and passes through unchanged, which lets the check that
        // processSamples makes afterwards find it.
        s = Select(s > hi, clipHi, s);
        s = Select(s < lo, clipLo, s);
        L::Store(buf + i, s);
    }
    for (; i < n; ++i) {
        float s = buf[i] / kCaptureScale;
        if (static_cast<double>(s) > kClip) s = static_cast<float>(kClip);
        else if (static_cast<double>(s) < -kClip) s = static_cast<float>(-kClip);
        buf[i] = s;
    }
}

// The chain works in place and its return value is the number of samples it delivered, which
// FinishCaptureBuffer needs for the padding. The product of frames and channels must fit in a
// signed 32-bit integer.
void processSamples(float* buf, uint32_t frames, uint32_t channels) {
    CKVFilters* chain = GetFiltersObj(buf);
    if (chain == nullptr) return;
    const auto n = static_cast<int32_t>(frames * channels);
    PrepareCaptureInput(buf, n, g_fMicBoost.load(kRelaxed));
    const int32_t r = chain->ProcessData(buf, buf, n);
    FinishCaptureBuffer(buf, n, r);
    SilenceIfFaulted(buf, n, g_captureFaulted);

    // The acquire load pairs with the release store in setCapAfterEQValues: a nonzero count
    // guarantees that the band arrays written before it are visible here.
    const uint32_t bands = g_EQCapNumBands.load(std::memory_order_acquire);
    if (bands != 0) {
        // The capture equalizer is built on the first buffer that finds bands, with the rate and
        // channel count stored at that moment. It is built even while ANC is off, but filters only
        // while ANC is on.
        if (!g_EQCapInit) {
            g_EQCapInit = true;
            g_EQCap.Init(g_iSampleRate.load(kRelaxed), g_iNumChannels.load(kRelaxed), 32, static_cast<int>(bands),
                         g_EQCapFrequencies, g_EQCapBandWidths);
            g_EQCap.SetGain(g_EQCapDBValues);
        }
        if (g_bANC.load(kRelaxed)) g_EQCap.FilterAudio(buf, buf, n);
    }
}

void processSamplesRender(float* buf, uint32_t frames, uint32_t channels) {
    const auto n = static_cast<int32_t>(frames * channels);
    PrepareRenderInput(buf, n);
    g_FiltersRender.ProcessData(buf, buf, n);
    SilenceIfFaulted(buf, n, g_renderFaulted);
    // Returning here leaves g_bEQChanged set, so gains changed while the equalizer is off are
    // picked up by the first buffer after it is switched on.
    if (!g_bEQEnabled.load(kRelaxed)) return;
    // The flag is cleared before the gains are read. A setEQValues call that lands during the copy
    // raises it again, and the next buffer reads the values once more; clearing afterwards could
    // lose that change.
    if (g_bEQChanged.exchange(false, std::memory_order_acquire)) {
        float dB[10];
        for (int i = 0; i < 10; ++i) dB[i] = g_DBValues[i].load(kRelaxed);
        g_EQ.SetGain(dB);
    }
    g_EQ.FilterAudio(buf, buf, n);
}

// The flags are stored before the existing chains are updated, because the one-argument overload
// reads them back from the atomics. Chains that GetFiltersObj creates later start from the same
// values.
void setFilterOptions(bool lumora, bool lumoraAggressive, bool vextor2, bool vextor3, bool anc) {
    g_bLumora.store(lumora, kRelaxed);
    g_bAggLumora.store(lumoraAggressive, kRelaxed);
    g_bVextor2.store(vextor2, kRelaxed);
    g_bVextor3.store(vextor3, kRelaxed);
    g_bANC.store(anc, kRelaxed);
    for (CKVFilters* chain : g_FilterObjs)
        if (chain != nullptr) setFilterOptions(chain);
}

void setCaptureLatencyMode(bool lowLatency, bool constantLatency) {
    g_bLowLatency.store(lowLatency, kRelaxed);
    g_bConstantLatency.store(constantLatency, kRelaxed);
    for (CKVFilters* chain : g_FilterObjs)
        if (chain != nullptr) chain->SetLatencyMode(lowLatency ? 1 : 0, constantLatency ? 1 : 0);
}

// Works out the delay from the stored format and flags without touching a chain. Any channel count
// other than 1 is treated as 2, including the initial 0.
int32_t captureLatencyFrames() {
    const int rate = g_iSampleRate.load(kRelaxed);
    const int channels = g_iNumChannels.load(kRelaxed) == 1 ? 1 : 2;
    // The FFT beamformer runs at both capture rates.
    const int fftReady = rate == 44100 || rate == 48000 ? 1 : 0;
    const int path = CKVFilters::PathFor(channels, g_bLumora.load(kRelaxed), g_bAggLumora.load(kRelaxed),
                                         g_bVextor2.load(kRelaxed), g_bVextor3.load(kRelaxed), fftReady);
    return CKVFilters::LatencyFramesFor(path, rate, channels, g_bLowLatency.load(kRelaxed),
                                        g_bConstantLatency.load(kRelaxed), fftReady);
}

void setFilterRenOptions(bool lumora, bool lumoraAggressive) {
    g_bLumoraRender.store(lumora, kRelaxed);
    g_bAggLumoraRender.store(lumoraAggressive, kRelaxed);
    g_FiltersRender.EnableLumora(lumora ? 1 : 0, lumoraAggressive ? 1 : 0);
}

// Only gains strictly between 1.0 and 31.7 are taken; anything else, NaN included, leaves the
// previous gain. The test is in double precision, so the float 31.7f, about 31.7000008, is
// refused. The upper limit belongs to the headroom worked out at kInputBound and must not be
// raised alone.
void setMicBoost(float factor) {
    const auto f = static_cast<double>(factor);
    if (f > 1.0 && f < 31.7) g_fMicBoost.store(factor, kRelaxed);
}

void setSpkrBoost(float factor) { g_FiltersRender.SetSpkrBoost(factor); }

// Control path: rebuilds what an audio call found faulted.
static void RebuildFaulted() {
    // The flag does not tell which chain failed, so every existing capture chain is rebuilt.
    if (g_captureFaulted.exchange(false, kRelaxed))
        for (CKVFilters* chain : g_FilterObjs)
            if (chain != nullptr) chain->RebuildAfterFault();
    if (g_renderFaulted.exchange(false, kRelaxed)) g_FiltersRender.RebuildAfterFault();
}

// Slot 0 points to a static object and may only be shut down; the others came from new in
// GetFiltersObj and are deleted. Nulling their slots and zeroing the addresses lets the next
// capture buffers bind again from slot 0.
void resetProcessingState() {
    RebuildFaulted();
    for (int i = 0; i < kCaptureSlots; ++i) {
        if (g_FilterObjs[i] != nullptr) {
            if (i == 0) {
                g_FilterObjs[i]->ShutdownFilters(1);
            } else {
                delete g_FilterObjs[i];
                g_FilterObjs[i] = nullptr;
            }
        }
        g_bufAddrs[i] = 0;
    }
}

// The format is stored as well as applied, because GetFiltersObj and the capture equalizer read it
// when they build something later.
void setProcessingParameters(int32_t rate, int32_t channels) {
    RebuildFaulted();
    g_iSampleRate.store(rate, kRelaxed);
    g_iNumChannels.store(channels, kRelaxed);
    g_FiltersRender.SetAudioProperties(rate, channels);
    for (CKVFilters* chain : g_FilterObjs)
        if (chain != nullptr) chain->SetAudioProperties(rate, channels, 32);
    g_EQ.Init(rate, channels, 32, 0.6f);
}

void setEQEnabled(bool on) { g_bEQEnabled.store(on, kRelaxed); }

void setEQValues(const float dB[10]) {
    for (int i = 0; i < 10; ++i) g_DBValues[i].store(dB[i], kRelaxed);
    // The release store comes after the ten gains, so a render call that sees the flag also sees
    // those gains.
    g_bEQChanged.store(true, std::memory_order_release);
}

void setKernelVersion(int32_t major) { g_iKernVersion.store(major, kRelaxed); }

// The count is stored last and publishes the arrays. A count of 0 makes processSamples skip the
// capture equalizer.
void setCapAfterEQValues(uint32_t n, const int32_t* frequencies, const float* dB, const float* widths) {
    const uint32_t count = std::min(n, kMaxCapEQBands);
    for (uint32_t i = 0; i < count; ++i) {
        g_EQCapFrequencies[i] = frequencies[i];
        g_EQCapDBValues[i] = dB[i];
        g_EQCapBandWidths[i] = widths[i];
    }
    g_EQCapNumBands.store(count, std::memory_order_release);
}
