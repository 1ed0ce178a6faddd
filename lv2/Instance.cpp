#include "lv2/Instance.h"

#include <algorithm>
#include <cmath>

#include "KVFilters/Filter_Lumora.h"
#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/KV_EQ.h"
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"

namespace tavio::lv2 {

namespace {

// Width factor of the ten-band graphic equalizer, as the driver builds it.
constexpr float kEQWidthFactor = 0.6f;

// The probe for the delay measurement: one second of voiced, speech-like
// syllables (noise reduction keeps them, unlike clicks or noise), from a
// talker straight ahead: the second channel hears the same, a little weaker
// and with its own faint noise. (An adaptive beamformer's output follows the
// first microphone; a talker off axis would blur that by the lag between them.)
std::vector<float> SpeechProbe(int rate, uint32_t channels, uint32_t frames) {
    std::vector<float> mono(frames, 0.0f);
    uint32_t seed = 12345u;
    auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    constexpr double kPi = 3.14159265358979323846;
    uint32_t t = static_cast<uint32_t>(rate / 20);
    while (t < frames) {
        const auto len = static_cast<uint32_t>((0.16 + 0.08 * uniform()) * rate);
        const double f0 = 120.0 + 60.0 * uniform();
        const double formants[3] = {500.0 + 400.0 * uniform(), 1200.0 + 800.0 * uniform(), 2500.0 + 500.0 * uniform()};
        double weight[32] = {};
        int harmonics = 0;
        for (int h = 1; f0 * h < 4000.0 && h < 32; ++h, ++harmonics) {
            double w = 0.15;
            for (double fm : formants) w += std::exp(-std::pow((f0 * h - fm) / 150.0, 2.0));
            weight[h] = w / h;
        }
        for (uint32_t i = 0; i < len && t + i < frames; ++i) {
            const double phase = 2.0 * kPi * f0 * static_cast<double>(i) / rate;
            double s = 0.0;
            for (int h = 1; h <= harmonics; ++h) s += weight[h] * std::sin(phase * h);
            mono[t + i] = static_cast<float>(0.15 * std::sin(kPi * i / len) * s);
        }
        t += len + static_cast<uint32_t>((0.1 + 0.1 * uniform()) * rate);
    }
    std::vector<float> out(static_cast<size_t>(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f) {
        out[static_cast<size_t>(f) * channels] = mono[f];
        if (channels == 2)
            out[static_cast<size_t>(f) * 2 + 1] =
                0.8f * mono[f] + static_cast<float>(0.002 * (uniform() - 0.5));
    }
    return out;
}

// The lag in [from, from + span) at which channel 0 of out best matches
// channel 0 of in: every lag on every eighth frame, then the best few on
// every frame.
uint32_t BestLag(const std::vector<float>& in, const std::vector<float>& out, uint32_t channels, uint32_t from,
                 uint32_t span) {
    const size_t frames = in.size() / channels;
    auto correlation = [&](uint32_t lag, size_t step) {
        double sum = 0.0;
        for (size_t f = 0; f + lag < frames; f += step)
            sum += static_cast<double>(in[f * channels]) * static_cast<double>(out[(f + lag) * channels]);
        return sum;
    };
    constexpr int kCandidates = 16;
    std::pair<double, uint32_t> top[kCandidates];
    for (auto& t : top) t = {-1e300, from};
    for (uint32_t lag = from; lag < from + span && lag < frames; ++lag) {
        const double c = correlation(lag, 8);
        if (c <= top[kCandidates - 1].first) continue;
        int i = kCandidates - 1;
        for (; i > 0 && top[i - 1].first < c; --i) top[i] = top[i - 1];
        top[i] = {c, lag};
    }
    uint32_t best = from;
    double bestValue = -1e300;
    for (const auto& t : top) {
        if (t.first == -1e300) continue;
        const double c = correlation(t.second, 1);
        if (c > bestValue) {
            bestValue = c;
            best = t.second;
        }
    }
    return best;
}

// Delay of a processing step measured on the probe, in frames, searched in
// [from, from + span).
template <class Step>
uint32_t MeasureDelay(const std::vector<float>& probe, uint32_t channels, uint32_t from, uint32_t span, Step&& step) {
    std::vector<float> out = probe;
    const size_t frames = probe.size() / channels;
    for (size_t f = 0; f + kBlockFrames <= frames; f += kBlockFrames) step(out.data() + f * channels);
    return BestLag(probe, out, channels, from, span);
}

// One second and a little, in whole blocks.
uint32_t ProbeFrames(int rate) { return (static_cast<uint32_t>(rate) / kBlockFrames + 1) * kBlockFrames; }

constexpr uint32_t kDelaySpan = 2048;  // the longest path adds 1482 frames to the queue, at 44.1 and 48 kHz

std::unique_ptr<CKVFilters> NewChain(int rate, uint32_t channels) {
    auto chain = std::make_unique<CKVFilters>();
    chain->SetAudioProperties(rate, static_cast<int>(channels), 32);
    chain->ShutdownFilters(1);
    return chain;
}

// The entry points' option push, from this instance's switches.
void PushSwitches(CKVFilters* chain, const CaptureSwitches& s) {
    setFilterOptions(chain, s.nr, s.aggressive, s.multiBand, s.fftBeamformer, s.anc);
}

void CaptureStep(CKVFilters& chain, float* buf, int32_t n, float micGain) {
    PrepareCaptureInput(buf, n, micGain);
    const int32_t r = chain.ProcessData(buf, buf, n);
    FinishCaptureBuffer(buf, n, r);
    SilenceNonFinite(buf, n);
}

uint32_t CaptureIndex(const CaptureSwitches& s) {
    return (s.nr ? 1u : 0u) | (s.aggressive ? 2u : 0u) | (s.multiBand ? 4u : 0u) | (s.fftBeamformer ? 8u : 0u);
}

std::unique_ptr<CKVFilterLumora> NewRenderFilter(int rate, uint32_t channels) {
    auto filter = std::make_unique<CKVFilterLumora>();
    filter->SetAudioProperties(rate, static_cast<int>(channels));
    return filter;
}

uint32_t RenderIndex(const RenderSwitches& s) { return (s.nr ? 1u : 0u) | (s.aggressive ? 2u : 0u); }

}  // namespace

void Reblocker::Reset() {
    fill_ = 0;
    std::fill(block_.begin(), block_.end(), 0.0f);
}

float BandGainAsSent(float dB) {
    const auto tenths = static_cast<int32_t>(dB * 10.0f);
    return static_cast<float>(tenths) / 10.0f;
}

// ---- Capture

CaptureInstance::CaptureInstance(int rate, uint32_t channels)
    : rate_(rate), channels_(channels), processes_((rate == 44100 || rate == 48000) && channels <= 2),
      reblock_(channels) {
    if (!processes_) return;
    // The path's delay does not depend on the difference step (ANC), which
    // works sample by sample; every other switch may change the path.
    const std::vector<float> probe = SpeechProbe(rate, channels, ProbeFrames(rate));
    for (uint32_t i = 0; i < 16; ++i) {
        const CaptureSwitches s{(i & 1) != 0, (i & 2) != 0, (i & 8) != 0, (i & 4) != 0, false};
        auto chain = NewChain(rate, channels);
        PushSwitches(chain.get(), s);
        const uint32_t queue = static_cast<uint32_t>(CKVFilters::kQueuePrime) / channels;
        const int32_t n = static_cast<int32_t>(kBlockFrames * channels);
        delay_[i] = MeasureDelay(probe, channels, queue, kDelaySpan, [&](float* buf) { CaptureStep(*chain, buf, n, 1.0f); });
    }
}

CaptureInstance::~CaptureInstance() = default;

void CaptureInstance::Activate() {
    reblock_.Reset();
    if (!processes_) return;
    chain_ = NewChain(rate_, channels_);
    pushed_ = CaptureSwitches{};
    PushSwitches(chain_.get(), pushed_);
}

uint32_t CaptureInstance::Latency(const CaptureSwitches& s) const {
    return processes_ ? delay_[CaptureIndex(s)] + Reblocker::Delay() : 0;
}

void CaptureInstance::Push(const CaptureSwitches& s) {
    pushed_ = s;
    PushSwitches(chain_.get(), s);
}

void CaptureInstance::ProcessBlock(float* buf) {
    CaptureStep(*chain_, buf, static_cast<int32_t>(kBlockFrames * channels_), micGain_);
}

uint32_t CaptureInstance::Run(const float* const* in, float* const* out, uint32_t frames, const CaptureSwitches& s,
                              float micGain) {
    if (!processes_) {
        for (uint32_t c = 0; c < channels_; ++c)
            if (out[c] != in[c]) std::copy(in[c], in[c] + frames, out[c]);
        return 0;
    }
    if (!(s == pushed_)) Push(s);
    const auto g = static_cast<double>(micGain);
    if (g > static_cast<double>(kMicGainMin) && g < static_cast<double>(kMicGainMax)) micGain_ = micGain;
    reblock_.Run(in, out, frames, [this](float* buf) { ProcessBlock(buf); });
    return Latency(s);
}

// ---- Render

RenderInstance::RenderInstance(int rate, uint32_t channels)
    : rate_(rate), channels_(channels), processes_(rate >= 4000 && rate <= 96000 && channels <= 8), reblock_(channels) {
    if (!processes_) return;
    const std::vector<float> probe = SpeechProbe(rate, channels, ProbeFrames(rate));
    for (uint32_t i = 0; i < 4; ++i) {
        auto filter = NewRenderFilter(rate, channels);
        filter->EnableLumora((i & 1) != 0 ? 1 : 0, (i & 2) != 0 ? 1 : 0);
        const int32_t n = static_cast<int32_t>(kBlockFrames * channels);
        delay_[i] = MeasureDelay(probe, channels, 0, kDelaySpan, [&](float* buf) { filter->ProcessData(buf, buf, n); });
    }
}

RenderInstance::~RenderInstance() = default;

void RenderInstance::Activate() {
    reblock_.Reset();
    if (!processes_) return;
    filter_ = NewRenderFilter(rate_, channels_);
    speakerGain_ = 1.0f;  // the filter's own default
    pushed_ = RenderSwitches{};
    filter_->EnableLumora(0, 0);
    eq_ = std::make_unique<CEQ>();
    eq_->Init(rate_, static_cast<int>(channels_), 32, kEQWidthFactor);
    eqOn_ = false;
    std::fill(std::begin(bands_), std::end(bands_), 0.0f);  // the equalizer's state after Init
    bandsPending_ = false;
}

uint32_t RenderInstance::Latency(const RenderSwitches& s) const {
    return processes_ ? delay_[RenderIndex(s)] + Reblocker::Delay() : 0;
}

void RenderInstance::ProcessBlock(float* buf) {
    const auto n = static_cast<int32_t>(kBlockFrames * channels_);
    PrepareRenderInput(buf, n);
    filter_->ProcessData(buf, buf, n);
    SilenceNonFinite(buf, n);
    if (!eqOn_) return;
    if (bandsPending_) {
        eq_->SetGain(bands_);
        bandsPending_ = false;
    }
    eq_->FilterAudio(buf, buf, n);
}

uint32_t RenderInstance::Run(const float* const* in, float* const* out, uint32_t frames, const RenderSwitches& s,
                             float speakerGain, bool eq, const float bandsDB[10]) {
    if (!processes_) {
        for (uint32_t c = 0; c < channels_; ++c)
            if (out[c] != in[c]) std::copy(in[c], in[c] + frames, out[c]);
        return 0;
    }
    if (!(s == pushed_)) {
        pushed_ = s;
        filter_->EnableLumora(s.nr ? 1 : 0, s.aggressive ? 1 : 0);
    }
    if (speakerGain != speakerGain_) {
        speakerGain_ = speakerGain;
        filter_->SetSpkrBoost(speakerGain);
    }
    eqOn_ = eq;
    for (int b = 0; b < 10; ++b) {
        float d = bandsDB[b];
        if (!(d >= kBandMinDB)) d = kBandMinDB;  // also NaN
        if (d > kBandMaxDB) d = kBandMaxDB;
        const float v = BandGainAsSent(d);
        if (v != bands_[b]) {
            bands_[b] = v;
            bandsPending_ = true;
        }
    }
    reblock_.Run(in, out, frames, [this](float* buf) { ProcessBlock(buf); });
    return Latency(s);
}

}  // namespace tavio::lv2
