/*
 * Gathers samples into blocks of fixed length, keeps the mean square and peak of finished blocks
 * in two rings, and turns those rings into dB figures once per block. Process adds to the running
 * totals and may close several blocks in one call; FinishBlock derives the levels and hands them
 * to Publish. Publish and Read share a sequence counter that is odd while a write is under way, so
 * Read repeats until it sees the same even value on both sides of its copies. That holds for one
 * writer only, so Process, Reset and SetRate must not overlap.
 */
#include "driver/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace tavio {

// The floor of -120 dB corresponds to a power of 1e-12; a mean square of 0.01 gives -20 dB.
float PowerToDb(double meanSquare) noexcept {
    const double floorPower = std::pow(10.0, static_cast<double>(kMeterFloorDb) / 10.0);
    if (!(meanSquare > floorPower)) return kMeterFloorDb;  // also catches NaN
    return static_cast<float>(10.0 * std::log10(meanSquare));
}

float MagnitudeToDb(double magnitude) noexcept { return PowerToDb(magnitude * magnitude); }

// 48000 Hz gives 960 frames per block. The minimum of 1 matters for rates below 50: with a block
// of zero frames, the loop in Process would take nothing and never end.
LevelMeter::LevelMeter(int sampleRate) : m_blockFrames(std::max(1, sampleRate / kBlocksPerSecond)) {}

void LevelMeter::SetRate(int sampleRate) noexcept {
    m_blockFrames = std::max(1, sampleRate / kBlocksPerSecond);
    Reset();
}

void LevelMeter::Reset() noexcept {
    m_sum = 0.0;
    m_samples = 0;
    m_frames = 0;
    m_peak = 0.0f;
    m_power.fill(0.0);
    m_peaks.fill(0.0f);
    m_blocks = 0;
    Publish(MeterSnapshot{});
}

void LevelMeter::Process(const float* interleaved, uint32_t frames, uint32_t channels) noexcept {
    if (interleaved == nullptr || channels == 0) return;
    const float* p = interleaved;
    while (frames > 0) {
        // Stops at the block boundary. With 960-frame blocks and 512-frame buffers, the second
        // call takes 448 frames, closes the block and puts the other 64 into the next one.
        const uint32_t take = std::min(frames, static_cast<uint32_t>(m_blockFrames) - m_frames);
        const uint32_t n = take * channels;
        double sum = 0.0;
        float peak = m_peak;
        for (uint32_t i = 0; i < n; ++i) {
            const float v = p[i];
            if (!std::isfinite(v)) continue;  // a broken sample must not poison 3 s of history
            sum += static_cast<double>(v) * static_cast<double>(v);
            peak = std::max(peak, std::fabs(v));
        }
        m_sum += sum;
        // Skipped samples are counted too, so they weigh as silence in the mean.
        m_samples += n;
        m_peak = peak;
        m_frames += take;
        p += n;
        frames -= take;
        if (m_frames == static_cast<uint32_t>(m_blockFrames)) FinishBlock();
    }
}

void LevelMeter::FinishBlock() noexcept {
    const double power = m_samples > 0 ? m_sum / static_cast<double>(m_samples) : 0.0;
    // The count before the increment is the slot to write, so the newest block later sits at
    // m_blocks - 1.
    m_power[m_blocks % kFloorBlocks] = power;
    m_peaks[m_blocks % kLevelBlocks] = m_peak;
    ++m_blocks;
    m_sum = 0.0;
    m_samples = 0;
    m_frames = 0;
    m_peak = 0.0f;

    MeterSnapshot s;
    s.blocks = m_blocks;
    // Level: the last 100 ms (or what there is of it yet).
    const int levelCount = static_cast<int>(std::min<uint64_t>(m_blocks, kLevelBlocks));
    double levelSum = 0.0;
    float peak = 0.0f;
    for (int i = 0; i < levelCount; ++i) {
        // Walks back from the newest block and wraps: at m_blocks = 152 it reads slots 1, 0, 149,
        // 148 and 147. The peak ring holds just the level window, so its slots can be read in any
        // order.
        levelSum += m_power[(m_blocks - 1 - static_cast<uint64_t>(i)) % kFloorBlocks];
        peak = std::max(peak, m_peaks[static_cast<size_t>(i)]);
    }
    s.rmsDb = PowerToDb(levelSum / levelCount);
    s.peakDb = MagnitudeToDb(static_cast<double>(peak));
    // Floor: the mean power of the quietest tenth of the last 3 s of blocks.
    const int floorCount = static_cast<int>(std::min<uint64_t>(m_blocks, kFloorBlocks));
    // 150 blocks give 15 quiet ones, 20 give 2, and fewer than 10 still give 1, which keeps the
    // division below valid.
    const int quiet = std::max(1, floorCount / 10);
    // nth_element reorders its range, so it works on a copy; the ring must stay in time order for
    // the level sum.
    std::copy_n(m_power.begin(), floorCount, m_scratch.begin());
    std::nth_element(m_scratch.begin(), m_scratch.begin() + (quiet - 1), m_scratch.begin() + floorCount);
    double quietSum = 0.0;
    for (int i = 0; i < quiet; ++i) quietSum += m_scratch[static_cast<size_t>(i)];
    s.floorDb = PowerToDb(quietSum / quiet);
    Publish(s);
}

void LevelMeter::Publish(const MeterSnapshot& s) noexcept {
    const uint32_t seq = m_seq.load(std::memory_order_relaxed);
    m_seq.store(seq + 1, std::memory_order_relaxed);  // odd: writing
    // Ensures that a reader which picks up any of the new values also finds the counter changed at
    // its second check.
    std::atomic_thread_fence(std::memory_order_release);
    m_rmsDb.store(s.rmsDb, std::memory_order_relaxed);
    m_peakDb.store(s.peakDb, std::memory_order_relaxed);
    m_floorDb.store(s.floorDb, std::memory_order_relaxed);
    m_publishedBlocks.store(s.blocks, std::memory_order_relaxed);
    m_seq.store(seq + 2, std::memory_order_release);
}

MeterSnapshot LevelMeter::Read() const noexcept {
    MeterSnapshot s;
    for (;;) {
        const uint32_t before = m_seq.load(std::memory_order_acquire);
        if (before & 1u) continue;
        s.rmsDb = m_rmsDb.load(std::memory_order_relaxed);
        s.peakDb = m_peakDb.load(std::memory_order_relaxed);
        s.floorDb = m_floorDb.load(std::memory_order_relaxed);
        s.blocks = m_publishedBlocks.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_seq.load(std::memory_order_relaxed) == before) return s;
    }
}

}  // namespace tavio
