// lv2apply (a real LV2 host that calls run one frame at a time) against
// `tavio process` in its driver view with the plug-in's block as --frames:
// after the re-blocking delay the outputs agree sample for sample, and the
// latency port equals the re-blocking delay plus the measured delay of the
// processing.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Lv2Host.h"
#include "common/Signals.h"
#include "tools/Analysis.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 48000;
constexpr uint32_t kBlock = tavio::lv2::kBlockFrames;

struct Audio {
    int channels = 0;
    std::vector<float> samples;  // interleaved
    size_t Frames() const { return samples.size() / static_cast<size_t>(channels); }
    std::vector<float> Channel(int c) const { return sig::Channel(samples, c, channels); }
};

void WriteWav(const fs::path& path, const Audio& a, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = a.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(f, a.samples.data(), static_cast<sf_count_t>(a.Frames())), static_cast<sf_count_t>(a.Frames()));
    sf_close(f);
}

Audio ReadWav(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (f == nullptr) return a;
    a.channels = info.channels;
    a.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, a.samples.data(), info.frames);
    sf_close(f);
    return a;
}

// Runs a program with extra environment entries; returns its exit status.
int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool's switch for its driver view (delayed, not aligned) where it has
// one; before it had one, that view was its default.
std::vector<std::string> DriverView() {
    std::string help;
    if (FILE* p = popen(TAVIO_PATH " process --help", "r")) {
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) help.append(chunk, n);
        pclose(p);
    }
    if (help.find("--raw") != std::string::npos) return {"--raw"};
    return {};
}

// Two microphones hearing one talker straight ahead over faint room noise.
// (For a talker off axis a beamformer's delay lies between the two
// microphones' and is not one whole number of frames.)
Audio TwoMicRecording(double seconds, int channels, int rate) {
    const int n = static_cast<int>(seconds * rate);
    const auto speech = sig::SpeechLike(rate, n, 0.4, 11);
    const auto noiseL = sig::GaussianNoise(n, 0.004, 21), noiseR = sig::GaussianNoise(n, 0.004, 22);
    const auto left = sig::Sum(speech, noiseL);
    if (channels == 1) return {1, left};
    const auto right = sig::Sum(sig::Scaled(speech, 0.8f), noiseR);
    return {2, sig::Interleave(left, right)};
}

struct Case {
    const char* name;
    const char* plugin;                              // slug
    std::vector<std::pair<std::string, float>> ports;  // lv2apply -c
    std::vector<std::string> tool;                   // tavio process switches
    int rate = kRate;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Lv2ApplyTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavio-lv2apply-" + std::to_string(getpid()) + "-" + GetParam().name);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(Lv2ApplyTest, MatchesTheDriverViewAfterTheLatency) {
    const Case& c = GetParam();
    const bool mono = std::string(c.plugin).find("mono") != std::string::npos;
    const int channels = mono ? 1 : 2;
    const Audio in = TwoMicRecording(4.0, channels, c.rate);
    WriteWav(dir_ / "in.wav", in, c.rate);

    std::vector<std::string> tool = {TAVIO_PATH, "process", "-q", "--frames", std::to_string(kBlock)};
    for (const auto& a : DriverView()) tool.push_back(a);
    for (const auto& a : c.tool) tool.push_back(a);
    tool.push_back((dir_ / "in.wav").string());
    tool.push_back((dir_ / "tool.wav").string());
    ASSERT_EQ(RunProgram(tool), 0);

    std::vector<std::string> apply = {LV2APPLY_PATH, "-i", (dir_ / "in.wav").string(), "-o", (dir_ / "lv2.wav").string()};
    for (const auto& [symbol, value] : c.ports) {
        apply.insert(apply.end(), {"-c", symbol, std::to_string(value)});
    }
    apply.push_back(std::string(tavio::lv2::kUriBase) + c.plugin);
    ASSERT_EQ(RunProgram(apply, {std::string("LV2_PATH=") + TAVIO_LV2_PATH}), 0);

    const Audio ref = ReadWav(dir_ / "tool.wav"), out = ReadWav(dir_ / "lv2.wav");
    ASSERT_EQ(ref.channels, channels);
    ASSERT_EQ(out.channels, channels);
    ASSERT_EQ(out.Frames(), in.Frames());

    // Output frame t + (block - 1) is the driver's frame t, up to the driver's
    // last full buffer.
    const size_t shift = kBlock - 1;
    const size_t last = std::min(out.Frames() - shift, (ref.Frames() / kBlock) * kBlock);
    size_t mismatches = 0, first = 0;
    for (size_t t = 0; t < last; ++t)
        for (size_t ch = 0; ch < static_cast<size_t>(channels); ++ch)
            if (out.samples[(t + shift) * channels + ch] != ref.samples[t * channels + ch] && mismatches++ == 0) first = t;
    EXPECT_EQ(mismatches, 0u) << "first differing frame " << first;
    for (size_t t = 0; t < shift; ++t) EXPECT_EQ(out.samples[t * channels], 0.0f);

    // The latency port, read from the same plug-in in a host of our own.
    lv2test::Library lib(TAVIO_LV2_SO);
    lv2test::Plugin plugin(lib, c.plugin, c.rate);
    for (const auto& [symbol, value] : c.ports) plugin.Set(symbol, value);
    plugin.Process(std::vector<std::vector<float>>(channels, std::vector<float>(1)), {1});
    const int processing = tavio::EstimateDelay(in.Channel(0), ref.Channel(0), c.rate / 2);
    ASSERT_GE(processing, 0);
    EXPECT_EQ(plugin.Latency(), static_cast<float>(processing + static_cast<int>(shift)));
}

const Case kCases[] = {
    {"CaptureDefaults", "capture-stereo", {}, {}},
    {"CaptureAllOff", "capture-stereo", {{"nr", 0.0f}}, {"--set", "Lumora=false"}},
    {"CaptureMultiBandAggressive", "capture-stereo", {{"multiband_beamformer", 1.0f}, {"nr_aggressive", 1.0f}},
     {"--set", "Vextor2=true", "--set", "LumoraAggressive=true"}},
    {"CaptureFFTBeamformerGain", "capture-stereo", {{"fft_beamformer", 1.0f}, {"mic_gain", 2.0f}},
     {"--set", "Vextor3=true", "--config", "micBoost=200"}},
    {"CaptureMultiBandNoNR", "capture-stereo", {{"multiband_beamformer", 1.0f}, {"nr", 0.0f}},
     {"--set", "Vextor2=true", "--set", "Lumora=false"}},
    {"CaptureANC", "capture-stereo", {{"anc", 1.0f}}, {"--set", "ANC=true"}},
    {"Capture44kMultiBandAggressive", "capture-stereo", {{"multiband_beamformer", 1.0f}, {"nr_aggressive", 1.0f}},
     {"--set", "Vextor2=true", "--set", "LumoraAggressive=true"}, 44100},
    {"CaptureMonoAggressive", "capture-mono", {{"nr_aggressive", 1.0f}}, {"--set", "LumoraAggressive=true"}},
    {"CaptureLowLatency", "capture-stereo", {{"low_latency", 1.0f}}, {"--low-latency"}},
    {"CaptureMonoLowLatency", "capture-mono", {{"low_latency", 1.0f}}, {"--low-latency"}},
    {"CaptureConstantLatencyMultiBand", "capture-stereo",
     {{"low_latency", 1.0f}, {"constant_latency", 1.0f}, {"multiband_beamformer", 1.0f}},
     {"--low-latency", "--constant-latency", "--set", "Vextor2=true"}},
    // Moderate bands: the equalizer's filters shift phase rather than delay, and a
    // strong boost moves the correlation peak of the delay measurement off by a frame or two.
    {"RenderMonoEQ", "render-mono", {{"eq", 1.0f}, {"eq_2khz", 2.8f}, {"eq_62hz", -3.0f}},
     {"--render", "--set", "EQEnabled=true", "--set", "EQ6=28", "--set", "EQ1=-30"}},
    {"RenderEQPreset", "render-stereo",
     {{"eq", 1.0f}, {"eq_31hz", 4.5f}, {"eq_62hz", 4.0f}, {"eq_125hz", 1.5f}, {"eq_250hz", 3.0f}, {"eq_500hz", -1.5f},
      {"eq_1khz", -1.5f}, {"eq_2khz", 1.0f}, {"eq_4khz", -0.5f}, {"eq_8khz", 1.5f}, {"eq_16khz", 3.0f}},
     {"--render", "--set", "EQEnabled=true", "--set", "EQ0=45", "--set", "EQ1=40", "--set", "EQ2=15", "--set", "EQ3=30",
      "--set", "EQ4=-15", "--set", "EQ5=-15", "--set", "EQ6=10", "--set", "EQ7=-5", "--set", "EQ8=15", "--set", "EQ9=30"}},
    {"RenderNRGain", "render-stereo", {{"nr", 1.0f}, {"speaker_gain", 1.5f}},
     {"--render", "--set", "LumoraRender=true", "--config", "speakerBoost=150"}},
    {"Render44kNRAggressive", "render-stereo", {{"nr", 1.0f}, {"nr_aggressive", 1.0f}},
     {"--render", "--set", "LumoraRender=true", "--set", "LumoraAggressiveRender=true"}, 44100},
};

INSTANTIATE_TEST_SUITE_P(Switches, Lv2ApplyTest, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
