// One plug-in instance's own processing: its capture chain, or its render
// filter and equalizer, fed through a fixed block of kBlockFrames frames so that
// the output does not depend on how the host cuts the stream. Instances share
// no state with each other or with the driver's entry points.
//
// Construction and Activate allocate (processing objects, the delay table);
// Run never allocates, locks or logs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "lv2/Ports.h"

class CKVFilters;
class CKVFilterLumora;
class CEQ;

namespace tavio::lv2 {

// Capture switches as the entry points push them to a chain.
struct CaptureSwitches {
    bool nr = true, aggressive = false, fftBeamformer = false, multiBand = false, anc = false;
    bool lowLatency = false, constantLatency = false;  // the chain's latency mode
    bool operator==(const CaptureSwitches&) const = default;
};

struct RenderSwitches {
    bool nr = false, aggressive = false;
    bool operator==(const RenderSwitches&) const = default;
};

// Collects host frames (one or two channels) into one interleaved block and
// hands out the processed block one block later less a frame: output frame t
// is processed frame t - (kBlockFrames - 1). A run's input is read before its
// output is written, so host buffers may alias.
class Reblocker {
public:
    explicit Reblocker(uint32_t channels) : channels_(channels), block_(static_cast<size_t>(kBlockFrames) * channels) {}
    void Reset();
    template <class Process>
    void Run(const float* const* in, float* const* out, uint32_t frames, Process&& process);
    float* Block() { return block_.data(); }
    static constexpr uint32_t Delay() { return kBlockFrames - 1; }

private:
    uint32_t channels_;
    uint32_t fill_ = 0;
    std::vector<float> block_;
};

template <class Process>
void Reblocker::Run(const float* const* in, float* const* out, uint32_t frames, Process&& process) {
    const uint32_t ch = channels_;
    float* b = block_.data();
    for (uint32_t done = 0; done < frames;) {
        const uint32_t m = std::min(frames - done, kBlockFrames - fill_);
        // The chunk's input first: output buffers may be the input buffers.
        float chunk[kBlockFrames * 2];
        for (uint32_t c = 0; c < ch; ++c)
            for (uint32_t i = 0; i < m; ++i) chunk[i * ch + c] = in[c][done + i];
        // Frame fill_ + i puts out the previous block's frame fill_ + i + 1;
        // the block's last frame puts out the first of the block just processed.
        const bool completes = fill_ + m == kBlockFrames;
        const uint32_t fromPrevious = completes ? m - 1 : m;
        for (uint32_t c = 0; c < ch; ++c)
            for (uint32_t i = 0; i < fromPrevious; ++i) out[c][done + i] = b[(fill_ + i + 1) * ch + c];
        std::copy(chunk, chunk + m * ch, b + fill_ * ch);
        fill_ += m;
        done += m;
        if (completes) {
            process(b);
            fill_ = 0;
            for (uint32_t c = 0; c < ch; ++c) out[c][done - 1] = b[c];
        }
    }
}

class CaptureInstance {
public:
    CaptureInstance(int rate, uint32_t channels);
    ~CaptureInstance();
    // Builds a fresh chain and empties the block: the stream starts anew.
    void Activate();
    // Processes `frames` frames with the given settings; returns the latency in
    // frames of the active path.
    uint32_t Run(const float* const* in, float* const* out, uint32_t frames, const CaptureSwitches& s, float micGain);
    // The delay of the path for these switches, processing plus re-blocking.
    uint32_t Latency(const CaptureSwitches& s) const;
    bool Processes() const { return processes_; }

private:
    void Push(const CaptureSwitches& s);
    void ProcessBlock(float* buf);

    int rate_;
    uint32_t channels_;
    bool processes_;
    std::unique_ptr<CKVFilters> chain_;
    Reblocker reblock_;
    CaptureSwitches pushed_;
    float micGain_ = 1.0f;
    uint32_t delay_[16] = {};  // processing delay by nr, aggressive, multi-band, FFT beamformer
};

class RenderInstance {
public:
    RenderInstance(int rate, uint32_t channels);
    ~RenderInstance();
    void Activate();
    uint32_t Run(const float* const* in, float* const* out, uint32_t frames, const RenderSwitches& s, float speakerGain,
                 bool eq, const float bandsDB[10]);
    uint32_t Latency(const RenderSwitches& s) const;
    bool Processes() const { return processes_; }

private:
    void ProcessBlock(float* buf);

    int rate_;
    uint32_t channels_;
    bool processes_;
    std::unique_ptr<CKVFilterLumora> filter_;
    std::unique_ptr<CEQ> eq_;
    Reblocker reblock_;
    RenderSwitches pushed_;
    float speakerGain_ = 1.0f;
    bool eqOn_ = false;
    bool bandsPending_ = false;
    float bands_[10] = {};
    uint32_t delay_[4] = {};  // processing delay by nr, aggressive
};

// A band port's value as the driver receives it from the settings pane: whole
// tenths of a dB, truncated toward zero, then divided by ten.
float BandGainAsSent(float dB);

}  // namespace tavio::lv2
