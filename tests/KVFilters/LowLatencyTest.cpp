// The capture chain's low-latency mode: the queue never runs dry and is primed
// with no more than that; the output is the default output advanced by the
// priming difference; with constant latency a path switch keeps the alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "common/CaptureRows.h"
#include "common/Signals.h"

namespace {

constexpr float kScale = 32767.0f;
constexpr int kRates[] = {44100, 48000};

void SetRow(CKVFilters& chain, const CaptureRow& r) {
    tagFILTERINFO rec{};
    rec.mode = r.aggressive ? 2 : 1;
    const struct { int32_t id; bool on; } calls[] = {{0, r.lumora}, {1, r.vextor2}, {3, r.vextor3}, {4, r.anc}};
    for (const auto& c : calls) {
        rec.identifier = c.id;
        rec.enabled = c.on ? 1 : 0;
        chain.SetFilterOptions(&rec);
    }
}

// A chain as the entry points leave it after a reset: row settings, format, primed.
void Start(CKVFilters& chain, const CaptureRow& r, int rate, bool low, bool constant) {
    chain.SetAudioProperties(rate, r.channels, 32);
    SetRow(chain, r);
    chain.SetLatencyMode(low ? 1 : 0, constant ? 1 : 0);
    chain.ShutdownFilters(1);
}

std::string Name(const CaptureRow& r, int rate) { return std::string(r.name) + "_" + std::to_string(rate); }

// Loud noise on the 16-bit scale, fresh for every call: never digital silence.
class NoiseSource {
public:
    explicit NoiseSource(uint32_t seed) : rng_(seed) {}
    void Fill(float* p, int n) {
        for (int i = 0; i < n; ++i) p[i] = dist_(rng_);
    }

private:
    std::mt19937 rng_;
    std::uniform_real_distribution<float> dist_{-3000.0f, 3000.0f};
};

// Low-latency mode, every path, rate and channel count: one-frame calls first
// reach every input count the paths can stop at, so the queue must hit exactly
// empty there (one sample less of priming would run dry); then seeded random
// buffers of 1 to 4096 frames, 25 s per path (10 minutes in all), must always
// be delivered in full.
TEST(LowLatency, PrimingIsTheLeastThatNeverRunsDry) {
    std::vector<float> buf(2 * 4096);
    for (const CaptureRow& r : kCaptureRows) {
        for (int rate : kRates) {
            SCOPED_TRACE(Name(r, rate));
            CKVFilters chain;
            Start(chain, r, rate, true, false);
            NoiseSource noise(static_cast<uint32_t>(rate + r.channels));
            std::mt19937 sizes(99);
            const int ch = r.channels;
            int minFill = 1 << 30;
            long frames = 0;
            for (int call = 0; frames < 25L * rate; ++call) {
                const int f = call < 2000 ? 1 : 1 + static_cast<int>(sizes() % 4096);
                const int n = f * ch;
                noise.Fill(buf.data(), n);
                ASSERT_EQ(chain.ProcessData(buf.data(), buf.data(), n), n) << "call " << call;
                minFill = std::min(minFill, chain.queue->count);
                if (call == 0) {
                    EXPECT_EQ(chain.ActivePath() == CKVFilters::kPathNone ? 0 : 1, chain.queue->count > 0 ? 1 : 0);
                }
                if (call == 1999) {
                    EXPECT_EQ(minFill, 0);
                }
                frames += f;
            }
            EXPECT_EQ(chain.queue, chain.lowLatencyFifo.get());
        }
    }
}

// A rebuild after a fault restarts every sub-filter: the low-latency queue is
// primed again for what they now hold, and the stream never runs dry.
TEST(LowLatency, RebuildAfterFaultPrimesTheQueueAgain) {
    for (const CaptureRow& r : kCaptureRows) {
        SCOPED_TRACE(r.name);
        CKVFilters chain;
        Start(chain, r, 48000, true, false);
        NoiseSource noise(3);
        std::vector<float> buf(2);
        const int n = r.channels;
        for (int call = 0; call < 2000; ++call) {
            if (call == 1000 + 37) chain.RebuildAfterFault();   // sub-filters holding part of a frame
            noise.Fill(buf.data(), n);
            ASSERT_EQ(chain.ProcessData(buf.data(), buf.data(), n), n) << "call " << call;
        }
    }
}

// Low latency with seeded random path switches (and either latency kind): the
// queue is re-aligned at every switch and never runs dry.
TEST(LowLatency, RandomPathSwitchesNeverRunDry) {
    std::vector<float> buf(2 * 4096);
    for (int channels : {1, 2}) {
        for (bool constant : {false, true}) {
            for (int rate : kRates) {
                SCOPED_TRACE(std::to_string(channels) + (constant ? "ch_constant_" : "ch_low_") + std::to_string(rate));
                std::vector<const CaptureRow*> rows;
                for (const CaptureRow& r : kCaptureRows)
                    if (r.channels == channels) rows.push_back(&r);
                CKVFilters chain;
                Start(chain, *rows[0], rate, true, constant);
                NoiseSource noise(5);
                std::mt19937 rng(11);
                for (int call = 0; call < 3000; ++call) {
                    if (rng() % 8 == 0) SetRow(chain, *rows[rng() % rows.size()]);
                    const int n = (1 + static_cast<int>(rng() % 4096)) * channels;
                    noise.Fill(buf.data(), n);
                    ASSERT_EQ(chain.ProcessData(buf.data(), buf.data(), n), n) << "call " << call;
                }
            }
        }
    }
}

std::vector<float> SpeechInput(int rate, int channels, double seconds) {
    const int frames = static_cast<int>(rate * seconds);
    const auto talk = sig::Sum(sig::SpeechLike(rate, frames, 0.3, 11), sig::Noise(frames, 0.02, 12));
    if (channels == 1) return sig::Scaled(talk, kScale);
    return sig::Scaled(sig::TwoMicScene(talk, sig::Noise(frames, 0.02, 13), 3), kScale);
}

// Runs input through chain in the golden buffer pattern; returns what it delivered.
std::vector<float> RunChain(CKVFilters& chain, const std::vector<float>& input, int channels) {
    static constexpr int kFrames[] = {64, 253, 512, 4096, 1, 255};
    std::vector<float> out;
    std::vector<float> buf(4096 * 2);
    size_t pos = 0;
    for (int call = 0;; ++call) {
        const int n = kFrames[call % 6] * channels;
        if (pos + static_cast<size_t>(n) > input.size()) break;
        std::memcpy(buf.data(), input.data() + pos, static_cast<size_t>(n) * sizeof(float));
        pos += static_cast<size_t>(n);
        const int d = chain.ProcessData(buf.data(), buf.data(), n);
        EXPECT_EQ(d, n);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// Every path: the low-latency output is the default output advanced by the
// difference in priming, bit for bit.
TEST(LowLatency, OutputIsTheDefaultOutputAdvanced) {
    for (const CaptureRow& r : kCaptureRows) {
        for (int rate : kRates) {
            SCOPED_TRACE(Name(r, rate));
            const auto input = SpeechInput(rate, r.channels, 1.5);
            CKVFilters standard, low;
            Start(standard, r, rate, false, false);
            Start(low, r, rate, true, false);
            const auto a = RunChain(standard, input, r.channels);
            const auto b = RunChain(low, input, r.channels);
            const int path = low.ActivePath();
            const int advance = CKVFilters::kQueuePrime - CKVFilters::PathShortfallFrames(path) * r.channels;
            ASSERT_EQ(a.size(), b.size());
            ASSERT_GT(advance, 0);
            EXPECT_EQ(std::memcmp(a.data() + advance, b.data(), (a.size() - advance) * sizeof(float)), 0);
            EXPECT_EQ(low.LatencyFrames(path), CKVFilters::PathShortfallFrames(path) + CKVFilters::PathDelayFrames(path));
        }
    }
}

// Lag (frames) in [expect - 300, expect + 300] at which channel 0 of out best
// matches channel 0 of in over frames [from, to), with its normalised correlation.
struct Match {
    int lag;
    double corr;
};
Match Align(const std::vector<float>& in, const std::vector<float>& out, int channels, int from, int to, int expect) {
    Match best{0, -2.0};
    for (int lag = std::max(0, expect - 300); lag <= expect + 300; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int t = from; t < to; ++t) {
            const double x = in[static_cast<size_t>(t - lag) * channels];
            const double y = out[static_cast<size_t>(t) * channels];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double c = xy / std::sqrt(xx * yy + 1e-30);
        if (c > best.corr) best = {lag, c};
    }
    return best;
}

// Constant latency: for every ordered pair of paths of a channel count, the
// output lines up with the input at the same lag before and after the switch,
// the lag the chain declares, and no buffer falls short across the switch.
TEST(LowLatency, ConstantLatencyKeepsTheAlignmentAcrossEverySwitch) {
    constexpr int kRate = 48000;
    constexpr double kSeconds = 1.2;
    for (int channels : {1, 2}) {
        std::vector<const CaptureRow*> rows;
        for (const CaptureRow& r : kCaptureRows)
            if (r.channels == channels && !r.anc) rows.push_back(&r);
        const auto input = SpeechInput(kRate, channels, 2 * kSeconds);
        const int half = static_cast<int>(kRate * kSeconds);
        for (const CaptureRow* a : rows) {
            for (const CaptureRow* b : rows) {
                if (a == b) continue;
                SCOPED_TRACE(std::string(a->name) + "_to_" + b->name);
                CKVFilters chain;
                Start(chain, *a, kRate, true, true);
                std::vector<float> out(input.size());
                std::vector<float> buf(512 * 2);
                int declared[2] = {0, 0};
                for (int t = 0; t < 2 * half; t += 480) {
                    if (t == half) SetRow(chain, *b);
                    const int n = 480 * channels;
                    std::memcpy(buf.data(), input.data() + static_cast<size_t>(t) * channels, n * sizeof(float));
                    ASSERT_EQ(chain.ProcessData(buf.data(), buf.data(), n), n) << "frame " << t;
                    std::memcpy(out.data() + static_cast<size_t>(t) * channels, buf.data(), n * sizeof(float));
                    declared[t >= half] = chain.LatencyFrames(chain.ActivePath());
                }
                ASSERT_EQ(declared[0], declared[1]);
                const int lat = declared[0];
                // Skip what the first frames and the switch leave of start-up.
                const Match before = Align(input, out, channels, half - 24000, half, lat);
                const Match after = Align(input, out, channels, half + lat + 9600, 2 * half, lat);
                EXPECT_EQ(before.lag, lat) << "corr " << before.corr;
                EXPECT_EQ(after.lag, lat) << "corr " << after.corr;
                EXPECT_GT(before.corr, 0.5);
                EXPECT_GT(after.corr, 0.5);
            }
        }
    }
}

// The mode applies at the next block of a running stream: its delay moves to
// the new mode's once, and the stream is delivered in full throughout.
TEST(LowLatency, ModeChangeAppliesAtTheNextBlock) {
    constexpr int kRate = 48000;
    const CaptureRow& r = kCaptureRows[9];  // mono noise reduction
    ASSERT_STREQ(r.name, "mono_nr");
    const auto input = SpeechInput(kRate, 1, 3.0);
    CKVFilters chain;
    Start(chain, r, kRate, false, false);
    std::vector<float> out(input.size());
    const int third = kRate;
    int declared[3] = {0, 0, 0};
    for (int t = 0; t + 480 <= 3 * third; t += 480) {
        if (t == third) chain.SetLatencyMode(1, 0);
        if (t == 2 * third) chain.SetLatencyMode(0, 0);
        std::vector<float> buf(input.begin() + t, input.begin() + t + 480);
        ASSERT_EQ(chain.ProcessData(buf.data(), buf.data(), 480), 480);
        std::copy(buf.begin(), buf.end(), out.begin() + t);
        declared[t / third] = chain.LatencyFrames(chain.ActivePath());
    }
    EXPECT_EQ(declared[0], CKVFilters::kQueuePrime + CKVFilters::PathDelayFrames(CKVFilters::kPathNR));
    EXPECT_EQ(declared[1], CKVFilters::PathShortfallFrames(CKVFilters::kPathNR) +
                               CKVFilters::PathDelayFrames(CKVFilters::kPathNR));
    EXPECT_EQ(declared[2], declared[0]);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Match m = Align(input, out, 1, k * third + declared[k] + 4800, (k + 1) * third, declared[k]);
        EXPECT_EQ(m.lag, declared[k]);
        EXPECT_GT(m.corr, 0.5);
    }
}

}  // namespace
