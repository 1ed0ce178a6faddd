// Bit-exact regression record of every processing path: each capture routing
// row at 44100 and 48000 Hz, the capture equalizer, and the render path (speaker
// gain, noise reduction off / normal / aggressive, then the ten-band equalizer).
// A path runs the same calls the entry points make, on a fixed speech + noise
// input, in buffers of 64, 253, 512, 4096, 1 and 255 frames, and hashes every
// delivered sample (FNV-1a 64 over the float bit patterns, plus each call's
// delivered count).
//
// The hashes below are a record, not a derived expectation: they were printed
// by this test (TAVIO_GOLDEN_PRINT=1 ./KVFilters_tests --gtest_filter='*GoldenOutput*/scalar')
// from the code as it stood before any speed work, and agree between the
// RelWithDebInfo and the sanitizer Debug build. Every test runs once per kernel
// variant the build and processor have (scalar, SSE2, AVX2, NEON), against the
// same record. A speed change must leave them all unchanged; a deliberate change
// of behaviour re-records them the same way and says so in its commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KVFilters/Filter_Lumora.h"
#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/IntDec.h"
#include "KVFilters/KV_EQ.h"
#include "KVFilters/KV_FFT.h"
#include "FFTReference.h"
#include "KernelVariants.h"
#include "common/CaptureRows.h"
#include "common/Signals.h"

namespace {

constexpr float kCaptureScale = 32767.0f;
constexpr int kSeconds = 2;
constexpr int kBufferFrames[] = {64, 253, 512, 4096, 1, 255};
constexpr float kRock[10] = {4.5f, 3.5f, 3.0f, 1.3f, -1.0f, -1.5f, 0.5f, 2.0f, 3.2f, 3.5f};

class Fnv1a64 {
public:
    void Add(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h_ ^= (v >> (8 * i)) & 0xFFu;
            h_ *= 0x100000001B3ull;
        }
    }
    void Add(const float* p, int n) {
        for (int i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, p + i, sizeof bits);
            Add(bits);
        }
    }
    uint64_t Value() const { return h_; }

private:
    uint64_t h_ = 0xCBF29CE484222325ull;
};

// Speech over noise on the 1.0 scale; two channels form a two-microphone scene.
std::vector<float> Input(int rate, int channels) {
    const int frames = rate * kSeconds;
    const auto talk = sig::SpeechLike(rate, frames, 0.3, 11);
    const auto noise0 = sig::Noise(frames, 0.02, 12);
    if (channels == 1) return sig::Sum(talk, noise0);
    return sig::TwoMicScene(sig::Sum(talk, noise0), sig::Noise(frames, 0.02, 13), 3);
}

// Feeds the input buffer by buffer through process(buf, n) -> delivered count.
template <typename Process>
uint64_t HashRun(const std::vector<float>& input, int channels, Process&& process) {
    Fnv1a64 h;
    std::vector<float> buf(4096 * static_cast<size_t>(channels));
    size_t pos = 0;
    for (int call = 0;; ++call) {
        const int n = kBufferFrames[call % 6] * channels;
        if (pos + static_cast<size_t>(n) > input.size()) break;
        std::memcpy(buf.data(), input.data() + pos, static_cast<size_t>(n) * sizeof(float));
        pos += static_cast<size_t>(n);
        const int delivered = process(buf.data(), n);
        h.Add(static_cast<uint32_t>(delivered));
        h.Add(buf.data(), delivered < 0 ? 0 : std::min(delivered, n));
    }
    return h.Value();
}

struct GoldenCase {
    std::string name;
    uint64_t hash;
};

void Check(const std::vector<GoldenCase>& cases, const std::vector<uint64_t>& got) {
    ASSERT_EQ(cases.size(), got.size());
    const bool print = std::getenv("TAVIO_GOLDEN_PRINT") != nullptr;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (print) std::printf("    0x%016llXull,  // %s\n", static_cast<unsigned long long>(got[i]), cases[i].name.c_str());
        EXPECT_EQ(got[i], cases[i].hash) << std::hex << "got 0x" << got[i];
    }
}


// Every record holds for every kernel variant the build and processor have.
class GoldenOutput : public kvtest::VariantTest {};

// Recorded hashes, in the order rows × {44100, 48000}.
const uint64_t kCaptureHashes[] = {
    0x464C354E0EA614BFull,  // fft_then_nr_44100
    0xD1B4B2AC59662BB4ull,  // fft_then_nr_48000
    0x9F7B15F6229F7C9Bull,  // fft_alone_44100
    0x6C7A52097C03FF50ull,  // fft_alone_48000
    0xCCDDB49417F9A7CFull,  // multiband_then_nr_aggressive_44100
    0xE40188D266854D0Cull,  // multiband_then_nr_aggressive_48000
    0x48079947F52F95BFull,  // multiband_builtin_nr_44100
    0x8731AACF2A6757B8ull,  // multiband_builtin_nr_48000
    0x956044CD2FC96A0Bull,  // multiband_alone_44100
    0x7EF9550C265C2D68ull,  // multiband_alone_48000
    0xD790C3BF5C7EE119ull,  // nr_per_channel_44100
    0x8142CD46DB57C895ull,  // nr_per_channel_48000
    0x039174FE566665DEull,  // nr_per_channel_aggressive_44100
    0x0B647ACBD64987C2ull,  // nr_per_channel_aggressive_48000
    0x5A871AB683207093ull,  // difference_and_nr_44100
    0xD4C5746064EFC750ull,  // difference_and_nr_48000
    0xE7E8F576F5DC0DD2ull,  // nothing_44100
    0xC11B41ED739BB87Full,  // nothing_48000
    0xAF0CC40F67078019ull,  // mono_nr_44100
    0x16ADC0BEF381684Eull,  // mono_nr_48000
    0xD802E6EE7004DB64ull,  // mono_nr_aggressive_44100
    0x800AC1C284519244ull,  // mono_nr_aggressive_48000
    0xBC009CDBE0CCC1B4ull,  // mono_nothing_44100
    0xC46B3187174FF982ull,  // mono_nothing_48000
};

void Configure(CKVFilters& chain, const CaptureRow& r, int rate) {
    chain.SetAudioProperties(rate, r.channels, 32);
    tagFILTERINFO rec{};
    rec.mode = r.aggressive ? 2 : 1;
    const struct { int32_t id; bool on; } calls[] = {{0, r.lumora}, {1, r.vextor2}, {3, r.vextor3}, {4, r.anc}};
    for (const auto& c : calls) {
        rec.identifier = c.id;
        rec.enabled = c.on ? 1 : 0;
        chain.SetFilterOptions(&rec);
    }
    chain.ShutdownFilters(1);  // as the reset hook does: re-initialised at the next buffer
}

TEST_P(GoldenOutput, CaptureRoutingRows) {
    std::vector<GoldenCase> cases;
    std::vector<uint64_t> got;
    size_t k = 0;
    for (const CaptureRow& r : kCaptureRows) {
        for (int rate : {44100, 48000}) {
            cases.push_back({std::string(r.name) + "_" + std::to_string(rate), kCaptureHashes[k++]});
            CKVFilters chain;
            Configure(chain, r, rate);
            const auto input = sig::Scaled(Input(rate, r.channels), kCaptureScale);
            got.push_back(HashRun(input, r.channels, [&](float* buf, int n) { return chain.ProcessData(buf, buf, n); }));
        }
    }
    Check(cases, got);
}

// Render path rows: render filter (speaker gain 1.5) then the graphic equalizer.
struct RenderRow {
    const char* name;
    int channels;
    int nr;  // 0 off, 1 normal, 2 aggressive
    bool eq;
};
const RenderRow kRenderRows[] = {
    {"render_eq", 2, 0, true},
    {"render_nr", 2, 1, false},
    {"render_nr_aggressive_eq", 2, 2, true},
    {"render_mono_nr_eq", 1, 1, true},
};
const uint64_t kRenderHashes[] = {
    0x81C0A4622CBD7F66ull,  // render_eq_44100
    0xD746D7AA4ACAD464ull,  // render_eq_48000
    0xFEE5A3E1B3D0ABF7ull,  // render_nr_44100
    0x4060C992A3F3BF92ull,  // render_nr_48000
    0x63D910E8B1746CE0ull,  // render_nr_aggressive_eq_44100
    0x79A10C5EE01EC70Eull,  // render_nr_aggressive_eq_48000
    0xC235B343B3FC09DDull,  // render_mono_nr_eq_44100
    0xFE037D11F77582CCull,  // render_mono_nr_eq_48000
};

TEST_P(GoldenOutput, RenderPaths) {
    std::vector<GoldenCase> cases;
    std::vector<uint64_t> got;
    size_t k = 0;
    for (const RenderRow& r : kRenderRows) {
        for (int rate : {44100, 48000}) {
            cases.push_back({std::string(r.name) + "_" + std::to_string(rate), kRenderHashes[k++]});
            CKVFilterLumora render;
            render.SetAudioProperties(rate, r.channels);
            render.EnableLumora(r.nr != 0 ? 1 : 0, r.nr == 2 ? 1 : 0);
            render.SetSpkrBoost(1.5f);
            CEQ eq;
            eq.Init(rate, r.channels, 32, 0.6f);
            eq.SetGain(kRock);
            const auto input = Input(rate, r.channels);
            got.push_back(HashRun(input, r.channels, [&](float* buf, int n) {
                render.ProcessData(buf, buf, n);  // fills every position it owns; the rest keep the input
                if (r.eq) eq.FilterAudio(buf, buf, n);
                return n;
            }));
        }
    }
    Check(cases, got);
}

// The free-form capture equalizer (two bands) on a two-channel stream.
const uint64_t kCaptureEQHashes[] = {
    0x2C6C8299387B987Full,  // capture_eq_44100
    0x7D89F178E379E877ull,  // capture_eq_48000
};

TEST_P(GoldenOutput, CaptureEqualizer) {
    std::vector<GoldenCase> cases;
    std::vector<uint64_t> got;
    size_t k = 0;
    for (int rate : {44100, 48000}) {
        cases.push_back({"capture_eq_" + std::to_string(rate), kCaptureEQHashes[k++]});
        const int32_t f[2] = {200, 3000};
        const float g[2] = {-3.0f, 4.0f}, w[2] = {0.5f, 0.5f};
        CEQ eq;
        eq.Init(rate, 2, 32, 2, f, w);
        eq.SetGain(g);
        const auto input = Input(rate, 2);
        got.push_back(HashRun(input, 2, [&](float* buf, int n) {
            eq.FilterAudio(buf, buf, n);
            return n;
        }));
    }
    Check(cases, got);
}

// The table-driven, vectorised CKV_FFT must reproduce the recurrence form
// (FFTReference.h) bit for bit at every length and in both directions.
bool SameBits(const std::vector<KVComplex>& a, const std::vector<KVComplex>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(KVComplex)) == 0;
}

TEST_P(GoldenOutput, FFTMatchesTheRecurrenceFormBitForBit) {
    for (int n = 1; n <= 4096; n *= 2) {
        for (int dir : {0, 1}) {
            SCOPED_TRACE("n " + std::to_string(n) + " dir " + std::to_string(dir));
            const auto re = sig::Noise(n, 3000.0, static_cast<uint32_t>(n + dir));
            const auto im = sig::Noise(n, 3000.0, static_cast<uint32_t>(n + dir + 7));
            std::vector<KVComplex> x(static_cast<size_t>(n));
            for (size_t i = 0; i < x.size(); ++i) x[i] = KVComplex{re[i], im[i]};
            x[0] = KVComplex{-0.0f, -0.0f};  // signed zeros exercise the sign of each sum
            if (n > 1) x[1] = KVComplex{0.0f, -0.0f};
            auto want = x;
            fftref::Complex(dir, want);
            CKV_FFT fft;
            ASSERT_EQ(fft.Init(1, n), 1);
            auto got = x;
            fft.FFT(dir, got.data(), got.data());
            EXPECT_TRUE(SameBits(got, want));
            // Out of place, and again on the same object (state-free transform).
            std::vector<KVComplex> out(x.size());
            fft.FFT(dir, x.data(), out.data());
            EXPECT_TRUE(SameBits(out, want));
        }
    }
}

// The rate converter in every mode (each rate of the rate mode in both
// directions, factors 2..7), on the second channel of a two-channel block and
// on a mono block, with blocks of awkward sizes and a capacity that makes the
// interpolator hold samples back.
const uint64_t kIntDecHashes[] = {
    0x9FE3A4840775C247ull,
};

TEST_P(GoldenOutput, RateConverterEveryMode) {
    struct Mode { bool byRate; int value; };
    std::vector<Mode> modes;
    for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) modes.push_back({true, rate});
    for (int f = 2; f <= 7; ++f) modes.push_back({false, f});
    Fnv1a64 h;
    const auto input = sig::Sum(sig::SpeechLike(48000, 24000, 9000.0, 21), sig::Noise(24000, 900.0, 22));
    for (const Mode& mode : modes) {
        for (int stride : {1, 2}) {
            const int off = stride - 1;
            CIntDec down, up;
            if (mode.byRate) {
                down.Init(mode.value, stride, off);
                up.Init(mode.value, stride, off);
            } else {
                down.InitDecFactor(mode.value, stride, off);
                up.InitDecFactor(mode.value, stride, off);
            }
            std::vector<float> buf(8192), out(8192 * 8);
            size_t pos = 0;
            for (int call = 0; pos + 4096 < input.size(); ++call) {
                const int n = (kBufferFrames[call % 6] % 2048 + 1) * stride;
                std::copy_n(input.begin() + static_cast<long>(pos), n, buf.begin());
                pos += static_cast<size_t>(n);
                const int d = down.Decimate(buf.data(), n);
                h.Add(static_cast<uint32_t>(d));
                h.Add(buf.data(), d);
                const int cap = call % 5 == 4 ? d : 8 * d + 8 * stride;  // short capacity now and then
                const int u = up.Interpolate(buf.data(), d, out.data(), cap);
                h.Add(static_cast<uint32_t>(u));
                h.Add(out.data(), u);
            }
        }
    }
    const bool print = std::getenv("TAVIO_GOLDEN_PRINT") != nullptr;
    if (print) std::printf("    0x%016llXull,  // rate converter\n", static_cast<unsigned long long>(h.Value()));
    EXPECT_EQ(h.Value(), kIntDecHashes[0]) << std::hex << "got 0x" << h.Value();
}

// The equalizer at every rate (bands above the Nyquist guard drop out at the
// low ones) with one, two and three channels, graphic and free form.
const uint64_t kEqualizerHash = 0xBB71F0481D7A7BCAull;

TEST_P(GoldenOutput, EqualizerEveryRateAndLayout) {
    Fnv1a64 h;
    const int32_t centres[10] = {40, 90, 180, 400, 800, 1600, 3000, 5000, 9000, 15000};
    const float widths[10] = {0.3f, 0.5f, 0.7f, 1.0f, 0.4f, 0.6f, 0.8f, 1.2f, 0.5f, 0.2f};
    for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000}) {
        for (int channels : {1, 2, 3}) {
            for (int form : {0, 1}) {
                CEQ eq;
                if (form == 0) eq.Init(rate, channels, 16, 0.6f);
                else eq.Init(rate, channels, 32, 10, centres, widths);
                eq.SetGain(form == 0 ? kRock : widths);  // free form: gains of 0.2..1.2 dB
                const int frames = rate / 4;
                const auto mono = sig::Sum(sig::SpeechLike(rate, frames, 30000.0, 31), sig::Noise(frames, 3000.0, 32));
                std::vector<float> input(static_cast<size_t>(frames * channels));
                for (size_t i = 0; i < input.size(); ++i) input[i] = mono[i / static_cast<size_t>(channels)] * (1.0f + 0.1f * static_cast<float>(i % static_cast<size_t>(channels)));
                h.Add(HashRun(input, channels, [&](float* buf, int n) {
                    eq.FilterAudio(buf, buf, n);
                    return n;
                }) & 0xFFFFFFFFu);
            }
        }
    }
    if (std::getenv("TAVIO_GOLDEN_PRINT") != nullptr)
        std::printf("    0x%016llXull,  // equalizer\n", static_cast<unsigned long long>(h.Value()));
    EXPECT_EQ(h.Value(), kEqualizerHash) << std::hex << "got 0x" << h.Value();
}

INSTANTIATE_VARIANTS(GoldenOutput);

}  // namespace
