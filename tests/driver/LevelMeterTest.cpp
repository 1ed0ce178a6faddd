/*
 * Feeds synthetic signals of known level to a LevelMeter and checks the RMS, peak and noise floor
 * it reports in dB. Signals go in through Process in buffers of a chosen size, and Read returns
 * the snapshot to compare. The expected numbers rest on 20 ms blocks, with the level taken over
 * the last five and the floor over about 3 s. A meter keeps its history between Feed calls until
 * Reset, so tests can play one signal after another.
 */
#include "driver/LevelMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/Signals.h"

namespace {

using tavio::LevelMeter;
using tavio::MeterSnapshot;

// Feeds a mono signal in buffers of the given size, interleaved to `channels`.
MeterSnapshot Feed(LevelMeter& meter, const std::vector<float>& mono, uint32_t buffer, uint32_t channels = 1) {
    std::vector<float> block;
    // The buffer size must be above 0, or the loop would not advance. The last buffer may be
    // short: 8000 frames in buffers of 253 end with one of 157.
    for (size_t at = 0; at < mono.size(); at += buffer) {
        const size_t frames = std::min<size_t>(buffer, mono.size() - at);
        block.assign(frames * channels, 0.0f);
        for (size_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c) block[f * channels + c] = mono[at + f];
        meter.Process(block.data(), static_cast<uint32_t>(frames), channels);
    }
    return meter.Read();
}

struct SineCase {
    const char* name;
    int rate;
    uint32_t buffer;    // frames per Process call: aligned and awkward sizes
    uint32_t channels;
    double freqHz;
};
std::ostream& operator<<(std::ostream& os, const SineCase& c) { return os << c.name; }

class MeterSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(MeterSine, MinusTwentyDbfsSineReadsMinus23RmsAndMinus20Peak) {
    const SineCase& c = GetParam();
    LevelMeter meter(c.rate);
    // Half a second of signal. Amplitude 0.1 peaks at 20 * log10(0.1) = -20 dB, and the RMS of a
    // sine lies a factor of sqrt(2) lower, at about -23 dB.
    const MeterSnapshot s = Feed(meter, sig::Sine(c.freqHz, c.rate, c.rate / 2, 0.1), c.buffer, c.channels);
    EXPECT_NEAR(s.rmsDb, -23.0f, 0.1f);
    EXPECT_NEAR(s.peakDb, -20.0f, 0.1f);
    EXPECT_NEAR(s.floorDb, -23.0f, 0.1f);  // a steady tone is its own floor
    // 0.5 s in 20 ms blocks, whatever the buffer size: 22050 / 882 = 25 at 44100 Hz, 48000 / 1920
    // = 25 at 96000 Hz.
    EXPECT_EQ(s.blocks, static_cast<uint64_t>(25));
}
// A 1-frame buffer completes a block once in 960 calls, while 8192 frames at 96 kHz span more than
// four blocks. The names become part of the test names, so they must be unique and use just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rates, MeterSine, ::testing::Values(
    SineCase{"r48000_q256_stereo", 48000, 256, 2, 1000},
    SineCase{"r44100_q441_mono", 44100, 441, 1, 997},
    SineCase{"r48000_q1_mono", 48000, 1, 1, 1000},
    SineCase{"r16000_q253_stereo", 16000, 253, 2, 440},
    SineCase{"r96000_q8192_mono", 96000, 8192, 1, 1234}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LevelMeter, SilenceAndBrokenSamplesReadTheFloorValue) {
    LevelMeter meter(48000);
    EXPECT_EQ(meter.Read().rmsDb, tavio::kMeterFloorDb);  // before any block
    MeterSnapshot s = Feed(meter, std::vector<float>(48000, 0.0f), 480);
    EXPECT_EQ(s.rmsDb, tavio::kMeterFloorDb);
    EXPECT_EQ(s.peakDb, tavio::kMeterFloorDb);
    EXPECT_EQ(s.floorDb, tavio::kMeterFloorDb);
    // 4800 frames fill the whole 100 ms level window. A NaN that reached the result would fail the
    // checks below, since NaN equals nothing.
    std::vector<float> broken(4800, std::numeric_limits<float>::quiet_NaN());
    broken[7] = std::numeric_limits<float>::infinity();
    s = Feed(meter, broken, 480);
    EXPECT_EQ(s.rmsDb, tavio::kMeterFloorDb);
    EXPECT_EQ(s.peakDb, tavio::kMeterFloorDb);
}

TEST(LevelMeter, LevelFollowsTheLast100msOnly) {
    LevelMeter meter(48000);
    Feed(meter, sig::Sine(1000, 48000, 48000, 0.5), 480);          // loud for 1 s
    // Exactly five blocks. One loud block left in the window would add a fifth of the power of a
    // -9 dB tone and lift the RMS to about -16 dB.
    const MeterSnapshot s = Feed(meter, sig::Sine(1000, 48000, 4800, 0.01), 480);  // then 100 ms quiet
    EXPECT_NEAR(s.rmsDb, -43.0f, 0.1f);
    EXPECT_NEAR(s.peakDb, -40.0f, 0.1f);
}

// Speech-like bursts (a tone switched on and off in syllables) over steady
// noise: the floor reads the noise, the level reads the bursts.
TEST(LevelMeter, NoiseFloorOfBurstsOverNoiseIsTheNoiseLevel) {
    const int rate = 48000;
    for (double noiseDb : {-60.0, -40.0}) {
        SCOPED_TRACE(noiseDb);
        const double sigma = std::pow(10.0, noiseDb / 20.0);
        std::vector<float> x = sig::GaussianNoise(rate * 5, sigma, 7);
        const std::vector<float> tone = sig::Sine(300, rate, rate * 5, 0.3);
        for (size_t t = 0; t < x.size(); ++t) {
            const size_t ms = t * 1000 / rate;
            // Each 700 ms cycle has 450 ms of tone and 250 ms of bare noise, which gives the floor
            // something to find. The 5 s end 100 ms into a burst (5000 % 700 = 100), so the level
            // window holds tone at the final Read.
            if ((ms % 700) < 450) x[t] += tone[t] * static_cast<float>(0.6 + 0.4 * std::sin(static_cast<double>(ms) * 0.02));
        }
        LevelMeter meter(rate);
        const MeterSnapshot s = Feed(meter, x, 333);
        EXPECT_NEAR(s.floorDb, noiseDb, 0.5);
        EXPECT_GT(s.rmsDb, s.floorDb + 15.0f);
    }
}

TEST(LevelMeter, FloorForgetsWhatIsOlderThanThreeSeconds) {
    LevelMeter meter(48000);
    Feed(meter, std::vector<float>(48000 * 2, 0.0f), 480);          // 2 s silence
    Feed(meter, sig::GaussianNoise(48000 * 3 + 4800, 0.01, 3), 480);  // then 3.1 s of -40 dB noise
    EXPECT_NEAR(meter.Read().floorDb, -40.0f, 0.5f);
}

TEST(LevelMeter, ResetForgetsHistory) {
    LevelMeter meter(48000);
    Feed(meter, sig::Sine(1000, 48000, 9600, 0.5), 480);
    meter.Reset();
    const MeterSnapshot s = meter.Read();
    EXPECT_EQ(s.blocks, 0u);
    EXPECT_EQ(s.rmsDb, tavio::kMeterFloorDb);
    // One block after the reset must read its own level; averaging its power over a full window of
    // five would give about -50 dB.
    const MeterSnapshot after = Feed(meter, sig::Sine(1000, 48000, 960, 0.01), 480);
    EXPECT_NEAR(after.rmsDb, -43.0f, 0.1f);
}

// A reader on another thread never sees a half-written snapshot: the writer
// alternates between two signals whose three values are each consistent.
TEST(LevelMeter, ReaderOnAnotherThreadSeesConsistentSnapshots) {
    LevelMeter meter(8000);  // 160-frame blocks: many publications
    const std::vector<float> loud = sig::Sine(500, 8000, 800, 0.5);
    const std::vector<float> quiet = sig::Sine(500, 8000, 800, 0.005);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned n = 0; !stop.load(); ++n) {
            meter.Reset();
            meter.Process((n % 2) ? quiet.data() : loud.data(), 160, 1);
        }
    });
    int inconsistent = 0;
    for (int i = 0; i < 200000; ++i) {
        const MeterSnapshot s = meter.Read();
        // A snapshot with no blocks is valid between Reset and Process. With one block the floor
        // equals the RMS and the peak is 3 dB above it; a loud peak (-6 dB) beside a quiet RMS
        // (-49 dB) would show a gap of 43 dB.
        if (s.blocks == 0) {
            if (s.rmsDb != tavio::kMeterFloorDb || s.peakDb != tavio::kMeterFloorDb) ++inconsistent;
        } else if (std::abs(s.peakDb - s.rmsDb - 3.0f) > 0.2f || std::abs(s.floorDb - s.rmsDb) > 0.01f) {
            ++inconsistent;
        }
    }
    // The writer loops until it sees the flag, so this must come before the join.
    stop = true;
    writer.join();
    EXPECT_EQ(inconsistent, 0);
}

}  // namespace
