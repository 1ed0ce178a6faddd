// Peer noise suppressors and beamformer on the same generated input as our own
// benchmarks: 48 kHz speech-like signal plus noise. x_realtime is audio seconds
// per CPU second per stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/Signals.h"

#ifdef HAVE_SPEEXDSP
#include <speex/speex_preprocess.h>
#endif
#ifdef HAVE_WEBRTC_APM
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

namespace {

constexpr int kRate = 48000;
// Four seconds at this rate make 192000 samples. The benchmarks step through them frame by frame
// and start over, so the iteration count is not tied to this length.
constexpr int kSeconds = 4;

// Full-scale-1.0 mono scene, identical for every peer.
const std::vector<float>& Scene() {
    // Filled on the first call and reused after that. Each benchmark here calls Scene() before its
    // timing loop, so generating the signal is not timed.
    static const std::vector<float> scene = [] {
        auto speech = sig::SpeechLike(kRate, kRate * kSeconds, 0.3, 7);
        const auto noise = sig::GaussianNoise(kRate * kSeconds, 0.03, 8);
        return sig::Sum(speech, noise);
    }();
    return scene;
}

// The caller passes the audio length of one iteration, and kIsRate makes the library divide the
// total by the measured time. At 0.010 s each, 1000 iterations in 0.5 CPU seconds give 10 / 0.5 =
// 20.
void ReportRealtime(benchmark::State& st, double secondsPerIteration) {
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * secondsPerIteration, benchmark::Counter::kIsRate);
}

}  // namespace

// A plain copy of one 10 ms buffer: the ceiling of any per-sample work.
static void BM_Peer_Copy(benchmark::State& st) {
    const auto& in = Scene();
    std::vector<float> out(480);
    size_t pos = 0;
    for (auto _ : st) {
        std::memcpy(out.data(), in.data() + pos, 480 * sizeof(float));
        // Keeps pos below size - 480, so the next copy stays inside the scene. With 192000 samples
        // the limit is 191520: pos runs 0, 480, up to 191040, then returns to 0.
        pos = (pos + 480) % (in.size() - 480);
        // Nothing reads out, so without this and the clobber below the compiler could drop the
        // copy.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    ReportRealtime(st, 0.010);
}
BENCHMARK(BM_Peer_Copy);

#ifdef HAVE_SPEEXDSP
// speexdsp preprocessor, denoise on, 20 ms frames of 16-bit samples.
static void BM_Peer_SpeexDenoise(benchmark::State& st) {
    constexpr int kFrame = kRate / 50;
    const auto& in = Scene();
    std::vector<spx_int16_t> pcm(in.size());
    // Converted ahead of the loop to keep it out of the timing. The cast cuts toward zero: 0.5 *
    // 32767 = 16383.5 becomes 16383.
    for (size_t i = 0; i < in.size(); ++i) pcm[i] = static_cast<spx_int16_t>(in[i] * 32767.0f);
    SpeexPreprocessState* state = speex_preprocess_state_init(kFrame, kRate);
    int on = 1;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<spx_int16_t> frame(kFrame);
    size_t pos = 0;
    for (auto _ : st) {
        // speex_preprocess_run overwrites its frame, so each pass needs a fresh copy; otherwise it
        // would denoise its own output.
        std::memcpy(frame.data(), pcm.data() + pos, kFrame * sizeof(spx_int16_t));
        speex_preprocess_run(state, frame.data());
        pos = (pos + kFrame) % (pcm.size() - kFrame);
        benchmark::ClobberMemory();
    }
    speex_preprocess_state_destroy(state);
    ReportRealtime(st, 0.020);
}
BENCHMARK(BM_Peer_SpeexDenoise);
#endif

#ifdef HAVE_WEBRTC_APM
// WebRTC audio processing noise suppression at its four levels, 10 ms frames.
static void BM_Peer_WebRtcNS(benchmark::State& st) {
    constexpr int kFrame = kRate / 100;
    const auto& in = Scene();
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create();
    apm->noise_suppression()->Enable(true);
    // range(0) comes from the DenseRange below, so the values 0 to 3 are cast straight to the
    // library's level enum.
    apm->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(st.range(0)));
    const webrtc::StreamConfig config(kRate, 1);
    std::vector<float> frame(kFrame);
    // The same pointer array is passed as input and output, so the frame is processed in place and
    // must be refilled on each pass.
    float* channels[1] = {frame.data()};
    size_t pos = 0;
    for (auto _ : st) {
        std::memcpy(frame.data(), in.data() + pos, kFrame * sizeof(float));
        apm->ProcessStream(channels, config, config, channels);
        pos = (pos + kFrame) % (in.size() - kFrame);
        benchmark::ClobberMemory();
    }
    delete apm;
    ReportRealtime(st, 0.010);
}
BENCHMARK(BM_Peer_WebRtcNS)->DenseRange(0, 3)->ArgName("level");

// Its two-microphone beamformer (5 cm broadside pair), 10 ms frames, one stream.
static void BM_Peer_WebRtcBeamformer(benchmark::State& st) {
    constexpr int kFrame = kRate / 100;
    const auto& in = Scene();
    const auto delayed = sig::Delayed(sig::GaussianNoise(static_cast<int>(in.size()), 0.03, 9), 3);
    webrtc::Config config;
    const std::vector<webrtc::Point> geometry = {webrtc::Point(-0.025f, 0.f, 0.f), webrtc::Point(0.025f, 0.f, 0.f)};
    // The configuration takes ownership of the Beamforming object, so it is not deleted here.
    config.Set<webrtc::Beamforming>(new webrtc::Beamforming(true, geometry));
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
    const webrtc::StreamConfig input(kRate, 2), output(kRate, 1);
    std::vector<float> mic0(kFrame), mic1(kFrame), out(kFrame);
    const float* src[2] = {mic0.data(), mic1.data()};
    float* dst[1] = {out.data()};
    size_t pos = 0;
    for (auto _ : st) {
        std::memcpy(mic0.data(), in.data() + pos, kFrame * sizeof(float));
        // Both microphones get the same scene sample; the extra noise goes to the second one only,
        // which makes the channels differ.
        for (int i = 0; i < kFrame; ++i) mic1[static_cast<size_t>(i)] = in[pos + static_cast<size_t>(i)] + delayed[pos + static_cast<size_t>(i)];
        apm->ProcessStream(src, input, output, dst);
        pos = (pos + kFrame) % (in.size() - kFrame);
        benchmark::ClobberMemory();
    }
    delete apm;
    ReportRealtime(st, 0.010);
}
BENCHMARK(BM_Peer_WebRtcBeamformer);
#endif
