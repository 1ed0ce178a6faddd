// Level meter for one signal point (a direction's input or output): RMS and
// peak in dBFS over the last 100 ms, and the noise floor, the power of the
// quietest 10 % of 20 ms blocks over the last 3 s.
// The constructor allocates nothing beyond the object; Process runs on the audio
// thread without allocation, lock or system call and publishes a new snapshot
// after every completed 20 ms block. Read may be called from any other thread
// and returns a consistent snapshot (single writer, sequence-checked).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace tavio {

// Silence, and anything quieter, reads as this level.
constexpr float kMeterFloorDb = -120.0f;

struct MeterSnapshot {
    float rmsDb = kMeterFloorDb;
    float peakDb = kMeterFloorDb;
    float floorDb = kMeterFloorDb;
    uint64_t blocks = 0;  // completed 20 ms blocks since construction or Reset
};

class LevelMeter {
public:
    static constexpr int kBlocksPerSecond = 50;   // 20 ms blocks
    static constexpr int kLevelBlocks = 5;        // 100 ms
    static constexpr int kFloorBlocks = 150;      // 3 s
    static constexpr int kQuietBlocks = kFloorBlocks / 10;

    explicit LevelMeter(int sampleRate);
    LevelMeter(const LevelMeter&) = delete;
    LevelMeter& operator=(const LevelMeter&) = delete;

    // Audio thread: interleaved frames of any channel count.
    void Process(const float* interleaved, uint32_t frames, uint32_t channels) noexcept;
    // Audio or control thread while no Process runs: forget the history.
    void Reset() noexcept;
    // Same thread rule as Reset: a new rate (a format change), history forgotten.
    void SetRate(int sampleRate) noexcept;
    // Any thread.
    MeterSnapshot Read() const noexcept;

    int BlockFrames() const { return m_blockFrames; }

private:
    void FinishBlock() noexcept;
    void Publish(const MeterSnapshot& s) noexcept;

    int m_blockFrames;
    // Current block being gathered.
    double m_sum = 0.0;
    uint64_t m_samples = 0;
    uint32_t m_frames = 0;
    float m_peak = 0.0f;
    // Completed blocks: mean square and peak, as rings.
    std::array<double, kFloorBlocks> m_power{};
    std::array<float, kLevelBlocks> m_peaks{};
    std::array<double, kFloorBlocks> m_scratch{};
    uint64_t m_blocks = 0;

    std::atomic<uint32_t> m_seq{0};
    std::atomic<float> m_rmsDb{kMeterFloorDb};
    std::atomic<float> m_peakDb{kMeterFloorDb};
    std::atomic<float> m_floorDb{kMeterFloorDb};
    std::atomic<uint64_t> m_publishedBlocks{0};
};

// dBFS of a mean square (power) or of a magnitude, clamped at kMeterFloorDb.
float PowerToDb(double meanSquare) noexcept;
float MagnitudeToDb(double magnitude) noexcept;

}  // namespace tavio
