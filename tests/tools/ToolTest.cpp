// Runs the built `tavio` executable on small generated files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "common/Signals.h"
#include "platform/OSObject.h"

namespace {

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
};

void WriteSound(const std::string& path, const Sound& s, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info{};
    info.samplerate = s.rate;
    info.channels = s.channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, s.samples.data(), static_cast<sf_count_t>(s.samples.size()) / s.channels);
    sf_close(f);
}

Sound ReadSound(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Sound s;
    if (f == nullptr) return s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

struct RunResult {
    int exitCode;
    std::string err;
    std::string out;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the tool with the given arguments; captures its output streams.
RunResult Tavio(const std::string& args, const std::string& dir) {
    const std::string errFile = dir + "/stderr.txt", outFile = dir + "/stdout.txt";
    const std::string cmd = std::string(TAVIO_TOOL_PATH) + " " + args + " 2> " + errFile + " > " + outFile;
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(errFile), Slurp(outFile)};
}

// The first number after `label` in the demo's table (its "pauses" column).
double TableValue(const std::string& table, const std::string& label) {
    const auto at = table.find("\n" + label + " ");
    if (at == std::string::npos) return 1e9;
    return std::strtod(table.c_str() + at + label.size() + 1, nullptr);
}

// Speech-like stereo recording with noise on the 1.0 scale.
Sound Scene(int rate, double seconds) {
    const int n = static_cast<int>(rate * seconds);
    const auto talker = sig::SpeechLike(rate, n, 0.3, 3);
    const auto noise = sig::GaussianNoise(n, 0.02, 4);
    return Sound{rate, 2, sig::TwoMicScene(talker, noise, 3)};
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavio-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

using Plugin = com_Korvane_driver_TavioUSBAudioPlugin;

struct Setting {
    const char* key;
    bool isSwitch;
    long value;
};

// What the driver would get from the plug-in for the same buffers: the hooks
// called directly, settings delivered to setProperties as one-key dictionaries.
std::vector<float> DriveHooks(const Sound& in, const std::vector<Setting>& settings, bool render, int frames) {
    auto plugin = OSPtr<Plugin>::adopt(new Plugin());
    EXPECT_EQ(plugin->pluginInit(nullptr, Plugin::supportedVendorID(), 1), 0);
    IOAudioStreamFormat format{};
    format.fNumChannels = static_cast<uint32_t>(in.channels);
    const IOAudioSampleRate rate{static_cast<uint32_t>(in.rate), 0};
    plugin->pluginSetFormat(&format, &rate);
    plugin->pluginStart();
    for (const auto& s : settings) {
        auto request = OSDictionary::withCapacity(1);
        if (s.isSwitch)
            request->setObject(s.key, s.value ? kOSBooleanTrue : kOSBooleanFalse);
        else
            request->setObject(s.key, OSNumber::withNumber(static_cast<unsigned long long>(s.value), 64).get());
        plugin->setProperties(request.get());
    }
    std::vector<float> out;
    std::vector<float> buffer(static_cast<size_t>(frames * in.channels));
    for (size_t pos = 0; pos < in.samples.size(); pos += buffer.size()) {
        const size_t n = std::min(buffer.size(), in.samples.size() - pos);
        std::copy(in.samples.begin() + static_cast<long>(pos), in.samples.begin() + static_cast<long>(pos + n), buffer.begin());
        const auto f = static_cast<uint32_t>(n / static_cast<size_t>(in.channels));
        if (render)
            plugin->pluginProcess(buffer.data(), f, static_cast<uint32_t>(in.channels));
        else
            plugin->pluginProcessInput(buffer.data(), f, static_cast<uint32_t>(in.channels));
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    plugin->pluginStop();
    plugin->terminate();
    return out;
}

// DriveHooks in a child process: the processing objects are module-wide and
// keep state across plug-in objects, so each case starts from a freshly loaded
// module, as the tool's own process does.
std::vector<float> DriveDirectly(const Sound& in, const std::vector<Setting>& settings, bool render, int frames) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const auto out = DriveHooks(in, settings, render, frames);
        const char* p = reinterpret_cast<const char*>(out.data());
        size_t left = out.size() * sizeof(float);
        while (left > 0) {
            const ssize_t w = write(fds[1], p, left);
            if (w <= 0) _exit(1);
            p += w;
            left -= static_cast<size_t>(w);
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<float> out;
    float chunk[4096];
    std::string bytes;
    for (ssize_t r; (r = read(fds[0], chunk, sizeof chunk)) > 0;) bytes.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    out.resize(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

std::string SetArgs(const std::vector<Setting>& settings) {
    std::string args;
    for (const auto& s : settings)
        args += std::string(" --set ") + s.key + "=" + (s.isSwitch ? (s.value ? "true" : "false") : std::to_string(s.value));
    return args;
}

}  // namespace

// Every switch through the tool gives, sample for sample, what the hooks give
// when driven directly with the same buffers (--raw: the driver's view).
TEST_F(ToolTest, OutputEqualsTheHooksDrivenDirectly) {
    struct Case {
        const char* name;
        int rate;
        bool render;
        int frames;
        std::vector<Setting> settings;
    };
    const std::vector<Case> cases = {
        {"defaults", 48000, false, 512, {}},
        {"everything_off", 44100, false, 253, {{"Lumora", true, 0}}},
        {"aggressive_nr", 48000, false, 512, {{"LumoraAggressive", true, 1}}},
        {"multiband", 44100, false, 512, {{"Lumora", true, 0}, {"Vextor2", true, 1}}},
        {"fft_beam_nr", 48000, false, 64, {{"Vextor3", true, 1}}},
        {"difference", 48000, false, 512, {{"Lumora", true, 0}, {"ANC", true, 1}}},
        {"quellix", 44100, false, 512, {{"Quellix", true, 1}}},
        {"render_nr", 48000, true, 512, {{"LumoraRender", true, 1}}},
        {"render_nr_aggressive", 44100, true, 512, {{"LumoraRender", true, 1}, {"LumoraAggressiveRender", true, 1}}},
        {"render_eq", 48000, true, 512, {{"EQEnabled", true, 1}, {"EQ0", false, 60}, {"EQ7", false, -35}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sound in = Scene(c.rate, 1.2);
        WriteSound(Path("in.wav"), in);
        const std::string args = std::string("process -q --raw") + (c.render ? " --render" : "") + " --frames " +
                                 std::to_string(c.frames) + SetArgs(c.settings) + " " + Path("in.wav") + " " + Path("out.wav");
        ASSERT_EQ(Tavio(args, dir).exitCode, 0);
        const Sound viaTool = ReadSound(Path("out.wav"));
        const auto direct = DriveDirectly(in, c.settings, c.render, c.frames);
        ASSERT_EQ(viaTool.samples.size(), direct.size());
        EXPECT_EQ(viaTool.samples, direct);
        EXPECT_NE(direct, in.samples);  // every case changes the signal
    }
}

TEST_F(ToolTest, RenderWithEverythingOffIsExactAndTheEqualizerChangesIt) {
    const Sound in{48000, 2, sig::Interleave(sig::Sine(1000, 48000, 48000, 0.25), sig::Sine(1000, 48000, 48000, 0.25))};
    WriteSound(Path("in.wav"), in);

    ASSERT_EQ(Tavio("process --render -q " + Path("in.wav") + " " + Path("flat.wav"), dir).exitCode, 0);
    const Sound flat = ReadSound(Path("flat.wav"));
    ASSERT_EQ(flat.samples.size(), in.samples.size());
    EXPECT_EQ(flat.samples, in.samples);  // render noise reduction and EQ start off

    ASSERT_EQ(Tavio("process --render -q --set EQEnabled=true --set EQ5=-120 " + Path("in.wav") + " " + Path("eq.wav"), dir)
                  .exitCode, 0);
    const Sound eq = ReadSound(Path("eq.wav"));
    ASSERT_EQ(eq.samples.size(), in.samples.size());
    // The 1 kHz band cut by 12 dB: a 1 kHz tone drops by 12 dB (0.3 dB allowed).
    EXPECT_NEAR(sig::Db(sig::Rms(eq.samples, 9600) / sig::Rms(in.samples, 9600)), -12.0, 0.3);
}

TEST_F(ToolTest, SettingsFileMatchesTheSameSwitchesGivenOneByOne) {
    const Sound in = Scene(44100, 1.0);
    WriteSound(Path("in.wav"), in);
    // Record: noise reduction off, multi-band beamformer on, render noise reduction
    // on, EQ on, band 2 at +4.5 dB and band 8 at -3.0 dB (little-endian).
    unsigned char record[112] = {};
    record[8] = 1;    // bVextor2
    record[20] = 1;   // bLumoraRender
    record[28] = 1;   // bEQEnabled
    record[32 + 8] = 45;
    const int32_t minus30 = -30;
    std::memcpy(record + 32 + 32, &minus30, 4);
    std::ofstream(Path("prefs.dat"), std::ios::binary).write(reinterpret_cast<char*>(record), sizeof record);

    struct Side {
        const char* flag;
        const char* sets;
    };
    for (const Side side : {Side{"", " --set Lumora=false --set Vextor2=true"},
                            Side{" --render", " --set LumoraRender=true --set EQEnabled=true --set EQ2=45 --set EQ8=-30"}}) {
        SCOPED_TRACE(side.flag);
        const std::string io = " " + Path("in.wav") + " ";
        ASSERT_EQ(Tavio(std::string("process -q") + side.flag + " --settings " + Path("prefs.dat") + io + Path("a.wav"), dir)
                      .exitCode, 0);
        ASSERT_EQ(Tavio(std::string("process -q") + side.flag + side.sets + io + Path("b.wav"), dir).exitCode, 0);
        const Sound a = ReadSound(Path("a.wav")), b = ReadSound(Path("b.wav"));
        ASSERT_EQ(a.samples.size(), in.samples.size());
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_NE(a.samples, in.samples);
    }
}

TEST_F(ToolTest, UnsupportedCaptureFormatPassesThroughWithAWarning) {
    Sound in{32000, 2, sig::Noise(2 * 16000, 0.5, 1)};
    WriteSound(Path("in.wav"), in);
    const RunResult r = Tavio("process " + Path("in.wav") + " " + Path("out.wav"), dir);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("passes through untouched"), std::string::npos) << r.err;
    EXPECT_EQ(ReadSound(Path("out.wav")).samples, in.samples);
}

TEST_F(ToolTest, EmptyFileGivesAnEmptyOutput) {
    WriteSound(Path("empty.wav"), Sound{48000, 2, {}});
    ASSERT_EQ(Tavio("process -q " + Path("empty.wav") + " " + Path("out.wav"), dir).exitCode, 0);
    const Sound out = ReadSound(Path("out.wav"));
    EXPECT_EQ(out.rate, 48000);
    EXPECT_TRUE(out.samples.empty());
}

TEST_F(ToolTest, BatchModeWritesEveryInputIntoTheFolder) {
    WriteSound(Path("one.wav"), Scene(48000, 0.5));
    WriteSound(Path("two.flac"), Scene(44100, 0.5), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
    ASSERT_EQ(Tavio("process -q " + Path("one.wav") + " " + Path("two.flac") + " -o " + Path("out"), dir).exitCode, 0);
    EXPECT_EQ(ReadSound(Path("out/one.wav")).samples.size(), static_cast<size_t>(48000));
    const Sound two = ReadSound(Path("out/two.flac"));
    EXPECT_EQ(two.rate, 44100);
    EXPECT_EQ(two.samples.size(), static_cast<size_t>(2 * 22050));
}

TEST_F(ToolTest, BadInputFailsWithOneLineAndLeavesNoOutput) {
    WriteSound(Path("in.wav"), Scene(48000, 0.2));
    std::ofstream(Path("text.wav")) << "not a sound file\n";
    struct Case {
        const char* name;
        std::string args;
        int exitCode;
        const char* mentions;
    };
    const Case cases[] = {
        {"missing input", "process " + Path("nope.wav") + " " + Path("out.wav"), 1, "nope.wav"},
        {"not a sound file", "process " + Path("text.wav") + " " + Path("out.wav"), 1, "text.wav"},
        {"unknown key", "process --set Loudness=true " + Path("in.wav") + " " + Path("out.wav"), 2, "Loudness"},
        {"switch given a number", "process --set Lumora=1 " + Path("in.wav") + " " + Path("out.wav"), 2, "Lumora"},
        {"band given a word", "process --set EQ3=loud " + Path("in.wav") + " " + Path("out.wav"), 2, "EQ3"},
        {"unwritable output", "process " + Path("in.wav") + " " + Path("no/such/dir/out.wav"), 1, "out.wav"},
        {"missing settings file", "process --settings " + Path("none.dat") + " " + Path("in.wav") + " " + Path("out.wav"), 1,
         "none.dat"},
        {"bad configuration", "process --config micBoost=lots " + Path("in.wav") + " " + Path("out.wav"), 2, "micBoost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Tavio(c.args, dir);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(Exists(Path("out.wav")));
    }
    // Nothing half-written is left beside the target either.
    EXPECT_EQ(std::system(("ls -A " + dir + " | grep -q '^.tavio-'").c_str()) == 0, false);
}

TEST_F(ToolTest, DemoWritesEveryOutputAndItsTableMatchesThem) {
    const RunResult r = Tavio("demo --seconds 4 -o " + Path("demo"), dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Sound input = ReadSound(Path("demo/input-two-mics.wav"));
    ASSERT_EQ(input.samples.size(), static_cast<size_t>(2 * 4 * 48000));
    for (const char* name : {"capture-off", "capture-nr", "capture-nr-aggressive", "capture-multiband", "capture-multiband-nr",
                             "capture-fft-beam", "capture-fft-beam-nr", "capture-difference", "render-flat",
                             "render-bass-booster"}) {
        SCOPED_TRACE(name);
        const Sound out = ReadSound(Path(std::string("demo/") + name + ".wav"));
        ASSERT_EQ(out.samples.size(), input.samples.size());
        if (std::string(name) != "render-flat") {
            EXPECT_NE(out.samples, input.samples);
        }
    }
    // All bands at 0 dB: transparent up to the equalizer's single-precision rounding.
    const Sound flat = ReadSound(Path("demo/render-flat.wav"));
    double worst = 0.0;
    for (size_t i = 0; i < flat.samples.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(flat.samples[i]) - input.samples[i]));
    EXPECT_LT(worst, 1e-4);
    EXPECT_TRUE(Exists(Path("demo/spectrogram.png")));

    // What the table says the paths did to the pauses between syllables.
    const double off = TableValue(r.out, "high-pass only");
    const double normal = TableValue(r.out, "noise reduction");
    const double aggressive = TableValue(r.out, "noise reduction, aggressive");
    const double beam = TableValue(r.out, "FFT beamformer");
    EXPECT_GT(off, -3.0);
    EXPECT_LT(normal, off - 6.0);
    EXPECT_LT(aggressive, normal - 3.0);
    EXPECT_LT(beam, off - 3.0);
}
