// Runs the built `tavio` executable on small generated files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "common/Signals.h"
#include "platform/OSObject.h"
#include "driver/AudioFile.h"

namespace {

// The number of samples is frames times channels. A default Sound has rate 0, no channels and no
// samples, which is also what ReadSound returns when a file can't be opened.
struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
};

// The default float format stores the samples without conversion, so tests may compare them with
// ==; a PCM format rounds them. The ASSERT ends only this helper, so the calling test records the
// failure and goes on. s.channels must not be 0, as it divides the sample count.
void WriteSound(const std::string& path, const Sound& s, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info{};
    info.samplerate = s.rate;
    info.channels = s.channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // libsndfile's writef calls count frames, not samples: 28800 stereo samples are 14400 frames.
    // An empty vector gives 0 frames and thus a valid file without sound.
    sf_writef_float(f, s.samples.data(), static_cast<sf_count_t>(s.samples.size()) / s.channels);
    sf_close(f);
}

// A missing or unreadable file gives an empty Sound and no test failure by itself, so callers
// check the size, the rate or the exit code before they trust a comparison of samples.
Sound ReadSound(const std::string& path) {
    // libsndfile expects the format field to be zero when it opens a file for reading; it then
    // fills in rate, channels and frames.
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

// stat follows symbolic links, so a link counts as existing only if its target does. Tests that
// care about the link itself use lstat.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The member order matters: Tavio fills this with a braced list, exit code first, then the error
// stream, then standard output. An exitCode of -1 means the shell did not end by a normal exit.
struct RunResult {
    int exitCode;
    std::string err;
    std::string out;
};

// A file that can't be opened reads as an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the tool with the given arguments; captures its output streams.
RunResult Tavio(const std::string& args, const std::string& dir) {
    // Both capture files live in the test's folder and are overwritten by the next call, so a test
    // that needs the raw stream later must move it away first.
    const std::string errFile = dir + "/stderr.txt", outFile = dir + "/stdout.txt";
    // The arguments go through the shell unquoted. That lets a test pass shell syntax such as a
    // background job, but paths must not contain spaces, and the two redirections bind to the last
    // command in args.
    const std::string cmd = std::string(TAVIO_TOOL_PATH) + " " + args + " 2> " + errFile + " > " + outFile;
    const int status = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code: WEXITSTATUS has a meaning only after
    // WIFEXITED.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(errFile), Slurp(outFile)};
}

// The first number after `label` in the demo's table (its "pauses" column).
double TableValue(const std::string& table, const std::string& label) {
    // The newline ties the label to the start of a row and the space ends it, so "noise reduction"
    // does not match the row "noise reduction, aggressive", where a comma follows.
    const auto at = table.find("\n" + label + " ");
    // The value for a missing row is huge, so a check that this row lies below some limit fails
    // instead of passing by accident.
    if (at == std::string::npos) return 1e9;
    // `at` is the newline, so at + size + 1 is the space after the label; strtod skips the blanks
    // up to the number and stops behind it.
    return std::strtod(table.c_str() + at + label.size() + 1, nullptr);
}

// Speech-like stereo recording with noise on the 1.0 scale.
Sound Scene(int rate, double seconds) {
    // The length is in frames per channel: 0.5 s at 44100 Hz is 22050 frames, and the interleaved
    // stereo result holds 44100 samples.
    const int n = static_cast<int>(rate * seconds);
    const auto talker = sig::SpeechLike(rate, n, 0.3, 3);
    const auto noise = sig::GaussianNoise(n, 0.02, 4);
    return Sound{rate, 2, sig::TwoMicScene(talker, noise, 3)};
}

// gtest builds a new fixture for each test, so each test works in a folder of its own. Checks for
// leftover temporary files therefore see only what that test's runs left behind.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This must be a writable array, because mkdtemp replaces the X's in place with the name
        // it chose.
        char pattern[] = "/tmp/tavio-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // gtest calls this even when an ASSERT has ended the test body early, so a failed test leaves
    // no folder either.
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

using Plugin = com_Korvane_driver_TavioUSBAudioPlugin;

// One list of these feeds both sides of a comparison: DriveHooks turns it into dictionaries and
// SetArgs into command-line switches. For a switch, any value but 0 means on.
struct Setting {
    const char* key;
    bool isSwitch;
    long value;
};

// What the driver would get from the plug-in for the same buffers: the hooks
// called directly, settings delivered to setProperties as one-key dictionaries.
std::vector<float> DriveHooks(const Sound& in, const std::vector<Setting>& settings, bool render, int frames) {
    auto plugin = OSPtr<Plugin>::adopt(new Plugin());
    // EXPECT is used because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_EQ(plugin->pluginInit(nullptr, Plugin::supportedVendorID(), 1), 0);
    IOAudioStreamFormat format{};
    format.fNumChannels = static_cast<uint32_t>(in.channels);
    const IOAudioSampleRate rate{static_cast<uint32_t>(in.rate), 0};
    plugin->pluginSetFormat(&format, &rate);
    plugin->pluginStart();
    // The settings arrive after pluginStart and before the first buffer, one call each and in list
    // order, so the whole signal is processed with them in place.
    for (const auto& s : settings) {
        auto request = OSDictionary::withCapacity(1);
        if (s.isSwitch)
            request->setObject(s.key, s.value ? kOSBooleanTrue : kOSBooleanFalse);
        else
            request->setObject(s.key, OSNumber::withNumber(static_cast<unsigned long long>(s.value), 64).get());
        plugin->setProperties(request.get());
    }
    std::vector<float> out;
    // The size is in samples: 512 stereo frames need 1024 floats.
    std::vector<float> buffer(static_cast<size_t>(frames * in.channels));
    for (size_t pos = 0; pos < in.samples.size(); pos += buffer.size()) {
        // The last buffer may be short. With 57600 frames and 512 per buffer, 112 full buffers
        // cover 57344 frames and the last one carries 256.
        const size_t n = std::min(buffer.size(), in.samples.size() - pos);
        std::copy(in.samples.begin() + static_cast<long>(pos), in.samples.begin() + static_cast<long>(pos + n), buffer.begin());
        // The hook gets the number of frames that hold new samples. After a short last copy the
        // rest of the buffer still holds old samples, which this count keeps out.
        const auto f = static_cast<uint32_t>(n / static_cast<size_t>(in.channels));
        // Both hooks work in place, so the result is read back from the same buffer that carried
        // the input.
        if (render)
            plugin->pluginProcess(buffer.data(), f, static_cast<uint32_t>(in.channels));
        else
            plugin->pluginProcessInput(buffer.data(), f, static_cast<uint32_t>(in.channels));
        // Only the n samples handed in are kept, so the result has exactly the length of the input
        // and nothing that a filter still holds back is added.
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
    // The pipe carries the child's floats as raw bytes. Parent and child share one machine and one
    // build, so no conversion can change a bit. If no pipe can be made, the empty result fails the
    // caller's size check.
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const auto out = DriveHooks(in, settings, render, frames);
        const char* p = reinterpret_cast<const char*>(out.data());
        size_t left = out.size() * sizeof(float);
        // A pipe may take only part of the data per write, so the loop goes on from where the last
        // write stopped. A failed write ends the child with status 1, which the parent checks
        // after reading.
        while (left > 0) {
            const ssize_t w = write(fds[1], p, left);
            if (w <= 0) _exit(1);
            p += w;
            left -= static_cast<size_t>(w);
        }
        // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
        // from the test process; a normal return would go on running the tests twice.
        _exit(0);
    }
    // The parent must give up its copy of the write end. While any copy is open, read never
    // reports the end of the data and the loop below would hang.
    close(fds[1]);
    std::vector<float> out;
    float chunk[4096];
    std::string bytes;
    // The pipe is drained before waitpid because it holds only a limited amount: a child with more
    // to send blocks in write until someone reads, and waiting first would block both. A read may
    // also end in the middle of a float, so bytes are collected and converted only at the end.
    for (ssize_t r; (r = read(fds[0], chunk, sizeof chunk)) > 0;) bytes.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    out.resize(bytes.size() / sizeof(float));
    // Copying avoids reading floats through a char buffer, which need not be aligned for them.
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Each switch starts with a space, so the result can be appended directly to a command. {"EQ0",
// false, 60} becomes " --set EQ0=60", while switches are spelled true or false because the tool
// refuses a number for them.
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
    // Settings not listed keep their defaults. Lumora starts on for capture, so cases that want
    // another path alone turn it off; even then the capture path changes the signal. The buffer
    // sizes vary too, with 253 as one that is not a power of two.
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
        // The tool gets the same buffer size as DriveDirectly below, so both sides cut the signal
        // at the same places.
        const std::string args = std::string("process -q --raw") + (c.render ? " --render" : "") + " --frames " +
                                 std::to_string(c.frames) + SetArgs(c.settings) + " " + Path("in.wav") + " " + Path("out.wav");
        // out.wav is reused by all cases. Stopping on a failed run keeps the output of an earlier
        // case from being compared.
        ASSERT_EQ(Tavio(args, dir).exitCode, 0);
        const Sound viaTool = ReadSound(Path("out.wav"));
        const auto direct = DriveDirectly(in, c.settings, c.render, c.frames);
        ASSERT_EQ(viaTool.samples.size(), direct.size());
        // This is exact equality of floats, without a tolerance. It relies on in.wav and out.wav
        // both storing floats unchanged.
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

    // Gains are given in tenths of a dB, so -120 is -12.0 dB, an amplitude ratio of about 0.25.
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
    // The fields are four bytes wide, so setting the lowest byte to 1 stores the number 1. Fields
    // left at 0 read as off, byte 0 (Lumora) among them, which is why the capture side below must
    // say Lumora=false to match.
    record[8] = 1;    // bVextor2
    record[20] = 1;   // bLumoraRender
    record[28] = 1;   // bEQEnabled
    // The bands start at byte 32, four bytes each: band 2 is at 32 + 8 and band 8 at 32 + 32. 45
    // fits into the lowest byte.
    record[32 + 8] = 45;
    // A negative value needs all four bytes: -30 is E2 FF FF FF in little-endian order. memcpy
    // copies the host's order, so this test expects a little-endian host.
    const int32_t minus30 = -30;
    std::memcpy(record + 32 + 32, &minus30, 4);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(Path("prefs.dat"), std::ios::binary).write(reinterpret_cast<char*>(record), sizeof record);

    struct Side {
        const char* flag;
        const char* sets;
    };
    // The one record holds settings for both directions, and each run acts only on those of its
    // own side. The switches of a side therefore name only the keys that matter there.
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
        // Without this, two runs that both ignored their settings would also pass the comparison
        // above.
        EXPECT_NE(a.samples, in.samples);
    }
}

TEST_F(ToolTest, UnsupportedCaptureFormatPassesThroughWithAWarning) {
    // 2 * 16000 samples are 16000 stereo frames, half a second at 32 kHz.
    Sound in{32000, 2, sig::Noise(2 * 16000, 0.5, 1)};
    WriteSound(Path("in.wav"), in);
    // Run without -q, and the warning must not turn into a failure: the exit code stays 0.
    const RunResult r = Tavio("process " + Path("in.wav") + " " + Path("out.wav"), dir);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("passes through untouched"), std::string::npos) << r.err;
    EXPECT_EQ(ReadSound(Path("out.wav")).samples, in.samples);
}

TEST_F(ToolTest, EmptyFileGivesAnEmptyOutput) {
    WriteSound(Path("empty.wav"), Sound{48000, 2, {}});
    ASSERT_EQ(Tavio("process -q " + Path("empty.wav") + " " + Path("out.wav"), dir).exitCode, 0);
    const Sound out = ReadSound(Path("out.wav"));
    // The rate tells an empty file from a missing one: ReadSound returns no samples in both cases,
    // but a file it can't open has rate 0.
    EXPECT_EQ(out.rate, 48000);
    EXPECT_TRUE(out.samples.empty());
}

TEST_F(ToolTest, BatchModeWritesEveryInputIntoTheFolder) {
    WriteSound(Path("one.wav"), Scene(48000, 0.5));
    // FLAC stores integers only, hence the 16-bit format. The two inputs differ in container and
    // rate, so the batch has to treat each file by its own format.
    WriteSound(Path("two.flac"), Scene(44100, 0.5), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
    ASSERT_EQ(Tavio("process -q " + Path("one.wav") + " " + Path("two.flac") + " -o " + Path("out"), dir).exitCode, 0);
    EXPECT_EQ(ReadSound(Path("out/one.wav")).samples.size(), static_cast<size_t>(48000));
    const Sound two = ReadSound(Path("out/two.flac"));
    EXPECT_EQ(two.rate, 44100);
    // Half a second at 44100 Hz is 22050 frames of two samples. The count would differ if the file
    // were handled at the first input's rate.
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
    // The exit codes split the cases: 1 when a file can't be read, written or understood, 2 when
    // the command line itself is wrong. Each message must name the file or key at fault.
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
        // One newline means one line: a second message or a usage text printed after the error
        // would fail here.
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
    // Two channels times 4 s times 48000 Hz gives 384000 samples.
    ASSERT_EQ(input.samples.size(), static_cast<size_t>(2 * 4 * 48000));
    for (const char* name : {"capture-off", "capture-nr", "capture-nr-aggressive", "capture-multiband", "capture-multiband-nr",
                             "capture-fft-beam", "capture-fft-beam-nr", "capture-difference", "render-flat",
                             "render-bass-booster"}) {
        SCOPED_TRACE(name);
        const Sound out = ReadSound(Path(std::string("demo/") + name + ".wav"));
        ASSERT_EQ(out.samples.size(), input.samples.size());
        // The flat render is left out because it should match its input almost exactly; it gets a
        // check of its own below.
        if (std::string(name) != "render-flat") {
            EXPECT_NE(out.samples, input.samples);
        }
    }
    // All bands at 0 dB: transparent up to the equalizer's single-precision rounding.
    const Sound flat = ReadSound(Path("demo/render-flat.wav"));
    // The largest single deviation is kept, not an average, so one bad sample is enough to fail.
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
    // The limits build on each other rather than on fixed levels. If high-pass only reads -1,
    // noise reduction must be below -7; if that reads -8, aggressive must be below -11.
    EXPECT_GT(off, -3.0);
    EXPECT_LT(normal, off - 6.0);
    EXPECT_LT(aggressive, normal - 3.0);
    EXPECT_LT(beam, off - 3.0);
}

namespace {

// Checksum of a file's bytes (FNV-1a).
uint64_t Checksum(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The XOR comes before the multiplication, which is what makes this FNV-1a, and the product
    // wraps modulo 2^64. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended into the upper bits. A file that can't be opened gives this start value.
    uint64_t h = 1469598103934665603ull;
    char c;
    while (in.get(c)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// The delay the summary reports, in frames; -1 if absent.
int ReportedDelay(const std::string& summary) {
    const auto at = summary.find("delay of the processing: ");
    // 25 is the length of the label including its trailing space, so atoi starts at the number.
    // Both must change together if the wording does.
    return at == std::string::npos ? -1 : std::atoi(summary.c_str() + at + 25);
}

// The status of a pipeline is that of its last command, here grep: 0 when a name starting with
// ".tavio-" is found. Subfolders are not searched.
bool HasTemporary(const std::string& dir) {
    return std::system(("ls -A '" + dir + "' | grep -q '^\\.tavio-'").c_str()) == 0;
}

}  // namespace

// Whatever names the output, an input is never replaced: the same path, a
// hard link to it, a symbolic link to it, or -o over the input's own folder.
TEST_F(ToolTest, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
    WriteSound(Path("in.wav"), Scene(48000, 0.3));
    WriteSound(Path("other.wav"), Scene(48000, 0.3));
    // A hard link is a second name of the same file, so comparing paths can't tell that output and
    // input are one; the files' identity has to be compared.
    ASSERT_EQ(link(Path("in.wav").c_str(), Path("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink(Path("in.wav").c_str(), Path("soft.wav").c_str()), 0);
    const uint64_t before = Checksum(Path("in.wav"));
    struct Case {
        const char* name;
        std::string args;
        const char* mentions;
    };
    // With -o the output is the folder plus the input's own name, so in.wav with its own folder
    // lands on itself, and "/./" spells that folder another way. With --write-through the link is
    // followed and leads back to in.wav, so the message changes from the link to the shared file.
    const Case cases[] = {
        {"same path", Path("in.wav") + " " + Path("in.wav"), "same file"},
        {"hard link", Path("in.wav") + " " + Path("hard.wav"), "same file"},
        {"output folder is the input's", Path("other.wav") + " " + Path("in.wav") + " -o " + dir, "same file"},
        {"output folder spelled differently", Path("in.wav") + " -o " + dir + "/./", "same file"},
        {"symbolic link", Path("in.wav") + " " + Path("soft.wav"), "symbolic link"},
        {"symbolic link written through", "--write-through " + Path("in.wav") + " " + Path("soft.wav"), "same file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Tavio("process -q " + c.args, dir);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_EQ(Checksum(Path("in.wav")), before);
        struct stat st {};
        // lstat looks at the link itself. stat would follow it and could not tell whether the link
        // had been replaced by a regular file.
        ASSERT_EQ(lstat(Path("soft.wav").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_FALSE(HasTemporary(dir));
}

// Outputs that are not regular files stay what they are unless the user asks
// to write into them; "-" streams to standard output; a replaced file keeps its mode.
TEST_F(ToolTest, SpecialOutputsAreRefusedUnlessWrittenThroughAndModesAreKept) {
    const Sound in = Scene(48000, 0.3);
    WriteSound(Path("in.wav"), in);
    // A single sample marks the target as untouched: a run that wrote to it would leave the 28800
    // samples of the scene.
    WriteSound(Path("target.wav"), Sound{48000, 1, {0.5f}});
    ASSERT_EQ(symlink(Path("target.wav").c_str(), Path("link.wav").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo.wav").c_str(), 0644), 0);
    // Device 1, 3 is the null device on Linux. Where mknod isn't permitted the device cases are
    // skipped, not failed.
    const bool device = mknod(Path("null.wav").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // as root only

    for (const char* name : {"link.wav", "fifo.wav", "null.wav"}) {
        if (std::string(name) == "null.wav" && !device) continue;
        SCOPED_TRACE(name);
        // Nothing reads from the pipe here, and opening a pipe for writing waits for a reader. The
        // tool must therefore refuse it before it opens it, or this call would not return.
        const RunResult r = Tavio("process -q " + Path("in.wav") + " " + Path(name), dir);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("--write-through"), std::string::npos) << r.err;
        struct stat st {};
        ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
    }
    EXPECT_EQ(ReadSound(Path("target.wav")).samples.size(), 1u);

    // Written through: the link's target is replaced and the link stays; a pipe gets the stream.
    ASSERT_EQ(Tavio("process -q --write-through " + Path("in.wav") + " " + Path("link.wav"), dir).exitCode, 0);
    EXPECT_EQ(ReadSound(Path("target.wav")).samples.size(), in.samples.size());
    // The tool runs in the background because its open of the pipe waits until cat opens the other
    // end. wait holds the shell until the tool has ended as well, and the redirections that Tavio
    // appends apply to wait.
    ASSERT_EQ(Tavio("process -q --write-through " + Path("in.wav") + " " + Path("fifo.wav") + " & cat " + Path("fifo.wav") +
                        " > " + Path("from-fifo.wav") + "; wait",
                    dir).exitCode, 0);
    // target.wav was just written through the link from the same input with the same settings, so
    // it serves as the reference for the stream.
    EXPECT_EQ(ReadSound(Path("from-fifo.wav")).samples, ReadSound(Path("target.wav")).samples);
    if (device) {
        EXPECT_EQ(Tavio("process -q --write-through " + Path("in.wav") + " " + Path("null.wav"), dir).exitCode, 0);
        struct stat st {};
        ASSERT_EQ(lstat(Path("null.wav").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }

    // Standard output, then a summary on the error stream.
    const RunResult streamed = Tavio("process " + Path("in.wav") + " -", dir);
    ASSERT_EQ(streamed.exitCode, 0) << streamed.err;
    // With "-" standard output carries the sound, so the summary must go to the error stream; any
    // text among the bytes would spoil the file.
    EXPECT_NE(streamed.err.find("delay of the processing"), std::string::npos);
    // Tavio has captured the streamed sound in stdout.txt, and its next call would overwrite it.
    std::rename(Path("stdout.txt").c_str(), Path("streamed.wav").c_str());
    EXPECT_EQ(ReadSound(Path("streamed.wav")).samples, ReadSound(Path("target.wav")).samples);

    // An existing output keeps its permissions.
    ASSERT_EQ(chmod(Path("target.wav").c_str(), 0640), 0);
    ASSERT_EQ(Tavio("process -q " + Path("in.wav") + " " + Path("target.wav"), dir).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(Path("target.wav").c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Two inputs of one name into one folder: refused before anything is written,
// naming both.
TEST_F(ToolTest, InputsThatWouldShareAnOutputAreRefused) {
    ASSERT_EQ(mkdir(Path("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("d2").c_str(), 0755), 0);
    WriteSound(Path("d1/take.wav"), Scene(48000, 0.2));
    WriteSound(Path("d2/take.wav"), Scene(44100, 0.2));
    // Both inputs map to out/take.wav. Without the refusal the file written last would win and the
    // other result would be lost.
    const RunResult r = Tavio("process -q " + Path("d1/take.wav") + " " + Path("d2/take.wav") + " -o " + Path("out"), dir);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("d1/take.wav"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("d2/take.wav"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(Path("out/take.wav")));
}

// No temporary file is left when the run is interrupted by any of the usual signals.
TEST_F(ToolTest, ASignalLeavesNoTemporaryFile) {
    // One frame per buffer makes a 20 s file take long enough to be caught mid-way.
    const int rate = 48000;
    // 20 s at 48000 Hz is 960000 frames, and so as many buffers.
    WriteSound(Path("long.wav"), Sound{rate, 1, sig::Noise(20 * rate, 0.3, 7)});
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // The tool is started directly, not through Tavio: std::system would put a shell in
        // between and wait for it, while this test needs the tool's own process id during the run.
        const pid_t child = fork();
        if (child == 0) {
            execl(TAVIO_TOOL_PATH, TAVIO_TOOL_PATH, "process", "-q", "--frames", "1", Path("long.wav").c_str(),
                  Path("out.wav").c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. 127 is the shell's code for a command that can't be
            // run.
            _exit(127);
        }
        bool seen = false;
        // Polls every 5 ms, up to 2000 times, so about 10 s. The signal is sent only once the
        // temporary file exists; before that there would be nothing to clean up.
        for (int i = 0; i < 2000 && !(seen = HasTemporary(dir)); ++i) usleep(5000);
        ASSERT_TRUE(seen) << "the temporary file never appeared";
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The tool must die from the signal itself and not exit with a code of its own, so that a
        // shell or script above it can see that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_FALSE(HasTemporary(dir));
        EXPECT_FALSE(Exists(Path("out.wav")));
    }
}

// Every file of a batch is processed from a fresh state, in any order and in
// parallel: its output is bit for bit the one of a run on it alone.
TEST_F(ToolTest, BatchOutputsAreBitIdenticalToSingleRuns) {
    const Sound scene = Scene(48000, 1.0);
    WriteSound(Path("c.wav"), scene);
    // c.wav and c2.wav hold the same sound. If anything carried over from one file to the next,
    // their outputs would differ.
    WriteSound(Path("c2.wav"), scene);
    WriteSound(Path("d.wav"), Scene(44100, 0.7));
    for (const char* name : {"c.wav", "c2.wav", "d.wav"})
        ASSERT_EQ(Tavio(std::string("process -q ") + Path(name) + " " + Path(std::string("single-") + name), dir).exitCode, 0);
    // One job processes the files one after another, where leftover state would show; three jobs
    // run them side by side, where shared state would.
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        // Each job count gets its own folder, so the second round can't read results of the first.
        const std::string out = Path(std::string("batch-") + jobs);
        ASSERT_EQ(Tavio(std::string("process -q -j ") + jobs + " " + Path("c.wav") + " " + Path("c2.wav") + " " + Path("d.wav") +
                            " -o " + out,
                        dir).exitCode, 0);
        // The samples, bit for bit (a float WAV's peak chunk carries the time it was written).
        for (const char* name : {"c.wav", "c2.wav", "d.wav"}) {
            SCOPED_TRACE(name);
            const Sound batch = ReadSound(out + "/" + name), single = ReadSound(Path(std::string("single-") + name));
            // Two files that can't be read would both be empty and compare as equal.
            ASSERT_FALSE(single.samples.empty());
            ASSERT_EQ(batch.samples.size(), single.samples.size());
            // memcmp is stricter than ==: it tells -0.0 from 0.0, and it accepts NaNs with the
            // same bits, which == never does.
            EXPECT_EQ(std::memcmp(batch.samples.data(), single.samples.data(), single.samples.size() * sizeof(float)), 0);
        }
        EXPECT_EQ(ReadSound(out + "/c.wav").samples, ReadSound(out + "/c2.wav").samples);
    }
}

// A failure in one file of a batch leaves the others done and sets the exit status.
TEST_F(ToolTest, OneFailedFileOfABatchFailsTheRun) {
    WriteSound(Path("good.wav"), Scene(48000, 0.3));
    std::ofstream(Path("bad.wav")) << "not a sound file\n";
    // The bad file comes first, so the good one has to be reached after the failure. The folder
    // "out" does not exist yet; the tool creates it.
    const RunResult r = Tavio("process " + Path("bad.wav") + " " + Path("good.wav") + " -o " + Path("out"), dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.wav"), std::string::npos);
    EXPECT_NE(r.out.find("good.wav"), std::string::npos);
    EXPECT_TRUE(Exists(Path("out/good.wav")));
    EXPECT_FALSE(Exists(Path("out/bad.wav")));
}

// By default the output lines up with the input and keeps its length; it is the
// driver's (--raw) output moved earlier by the reported delay, with the tail flushed.
TEST_F(ToolTest, AlignedOutputIsTheRawOutputShiftedByTheReportedDelay) {
    struct Case {
        const char* name;
        int channels;
        std::string args;
    };
    const Case cases[] = {
        {"mono noise reduction", 1, ""},
        {"stereo high-pass only", 2, " --set Lumora=false"},
        {"multi-band beamformer", 2, " --set Vextor2=true"},
        {"FFT beamformer", 2, " --set Vextor3=true --set Lumora=false"},
        {"render equalizer", 2, " --render --set EQEnabled=true --set EQ3=60"},
        {"render noise reduction", 1, " --render --set LumoraRender=true"},
    };
    const int rate = 48000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sound scene = Scene(rate, 1.5);
        // The mono cases take the first channel out of the same stereo scene.
        const Sound in = c.channels == 2 ? scene : Sound{rate, 1, sig::Channel(scene.samples, 0, 2)};
        WriteSound(Path("in.wav"), in);
        const RunResult aligned = Tavio("process" + c.args + " " + Path("in.wav") + " " + Path("aligned.wav"), dir);
        const RunResult raw = Tavio("process --raw" + c.args + " " + Path("in.wav") + " " + Path("raw.wav"), dir);
        ASSERT_EQ(aligned.exitCode, 0) << aligned.err;
        ASSERT_EQ(raw.exitCode, 0) << raw.err;
        const int delay = ReportedDelay(aligned.out);
        // The delay belongs to the processing and not to the alignment, so --raw must report the
        // same number.
        EXPECT_EQ(delay, ReportedDelay(raw.out));
        const Sound a = ReadSound(Path("aligned.wav")), r = ReadSound(Path("raw.wav"));
        ASSERT_EQ(a.samples.size(), in.samples.size());
        ASSERT_EQ(r.samples.size(), in.samples.size());
        ASSERT_GE(delay, 0);
        // The delay counts frames but the vectors hold interleaved samples: 100 frames in stereo
        // are 200 samples. The checks around this line rule out the -1 of a missing report and a
        // shift past the end.
        const size_t shift = static_cast<size_t>(delay * c.channels);
        ASSERT_LT(shift, in.samples.size());
        // Sample i of the aligned file is sample i + shift of the raw one. The comparison stops at
        // the end of the raw file; the last `shift` aligned samples are the flushed tail, which
        // the raw file doesn't contain.
        EXPECT_TRUE(std::equal(r.samples.begin() + static_cast<long>(shift), r.samples.end(), a.samples.begin()));
        // Lined up: of the lags around zero, zero matches the input best.
        const auto x = sig::Channel(in.samples, 0, c.channels), y = sig::Channel(a.samples, 0, c.channels);
        int best = 0;
        double bestValue = -1e300;
        // A plain cross-correlation over 64 frames to each side; the lag with the largest sum is
        // the best fit.
        for (int lag = -64; lag <= 64; ++lag) {
            double v = 0.0;
            // The margin of 100 is larger than the largest lag of 64, so i + lag stays inside y:
            // the lowest index is 36.
            for (size_t i = 100; i + 100 < x.size(); ++i)
                v += static_cast<double>(x[i]) * y[static_cast<size_t>(static_cast<long>(i) + lag)];
            if (v > bestValue) {
                bestValue = v;
                best = lag;
            }
        }
        EXPECT_NEAR(best, 0, 2);
    }
}

// NaN and infinite input samples become 0 and are reported; the output is
// finite. Band gains past what the pane sends are refused by both entrances.
TEST_F(ToolTest, NonFiniteInputIsZeroedAndBandGainsAreBounded) {
    Sound in = Scene(48000, 0.5);
    // Even indices are the first channel and odd ones the second, so both channels get a bad
    // sample. All three lie within the 48000 samples of this scene.
    in.samples[1000] = std::numeric_limits<float>::quiet_NaN();
    in.samples[2001] = std::numeric_limits<float>::infinity();
    in.samples[30000] = -std::numeric_limits<float>::infinity();
    WriteSound(Path("in.wav"), in);
    for (const char* side : {"", " --render --set LumoraRender=true --set EQEnabled=true --set EQ2=150"}) {
        SCOPED_TRACE(side);
        const RunResult r = Tavio(std::string("process") + side + " " + Path("in.wav") + " " + Path("out.wav"), dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("3 non-finite input sample(s)"), std::string::npos) << r.out;
        const Sound out = ReadSound(Path("out.wav"));
        ASSERT_EQ(out.samples.size(), in.samples.size());
        EXPECT_TRUE(sig::AllFinite(out.samples));
        // Silence is finite too. This makes sure that the bad samples did not take the rest of the
        // signal with them.
        EXPECT_GT(sig::Rms(out.samples), 1e-3);
    }
    // A finite sample far past full scale is held to a bounded magnitude by the
    // plug-in before any filter, so even the boosted render equalizer stays finite.
    Sound huge = Scene(48000, 0.5);
    // The largest float is about 3.4e38. A boost of 15 dB multiplies by about 5.6, so this sample
    // would overflow to infinity if it reached the equalizer at its full size.
    huge.samples[4000] = 3e38f;
    WriteSound(Path("huge.wav"), huge);
    const RunResult boosted =
        Tavio("process --render --set EQEnabled=true --set EQ0=150 " + Path("huge.wav") + " " + Path("huge-out.wav"), dir);
    ASSERT_EQ(boosted.exitCode, 0) << boosted.err;
    EXPECT_TRUE(sig::AllFinite(ReadSound(Path("huge-out.wav")).samples));
    EXPECT_FALSE(HasTemporary(dir));

    // The limits themselves are allowed, as EQ2=150 above shows, so -151 and 151 are the first
    // values refused. Both ways of giving a band are tried: the process command and the set
    // command.
    for (const std::string& cmd : {"process --set EQ3=100000 " + Path("in.wav") + " " + Path("o.wav"), std::string("set EQ3=-151"),
                                  std::string("set EQ0=151")}) {
        SCOPED_TRACE(cmd);
        const RunResult r = Tavio(cmd, dir);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("-150 to +150"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(Exists(Path("o.wav")));
}

// A WAV output past 4 GiB is written as RF64 and reads back with its full length.
TEST_F(ToolTest, WriterSwitchesToRf64PastTheWavLimit) {
    tavio::AudioFormat format;
    format.rate = 8000;
    format.channels = 1;
    // 2^30 + 4096 frames of 4 bytes are 4 GiB plus 16384 bytes, more than the 32-bit sizes of a
    // plain WAV can express.
    format.frames = (int64_t{1} << 30) + 4096;  // four bytes a frame; float is written without conversion
    format.sndFormat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // In memory when there is room for it: 4 GiB written to a disk can take long.
    std::string where = dir;
    struct statvfs fs {};
    char shm[] = "/dev/shm/tavio-rf64-XXXXXX";
    // The order of the conditions matters: mkdtemp runs only once there is room, so a folder is
    // made in /dev/shm only if it is used. 6 GiB leaves headroom above the file's 4 GiB.
    const bool inMemory = statvfs("/dev/shm", &fs) == 0 && fs.f_bavail * fs.f_frsize > (uint64_t{6} << 30) && mkdtemp(shm) != nullptr;
    if (inMemory) where = shm;
    const std::string path = where + "/big.wav";
    {
        tavio::AudioWriter writer(path, format, tavio::OutputEncoding::SameAsInput);
        // The choice is made from the announced frame count when the writer is built, before any
        // sample arrives.
        ASSERT_TRUE(writer.rf64());
        // Silence, then a last block at half scale that must read back at its place.
        std::vector<float> chunk(1 << 22, 0.0f);
        // Leaves exactly 2^30 silent frames, which are 256 writes of the 2^22 frames in chunk. The
        // loud block then starts 4 GiB into the sound data.
        int64_t left = format.frames - 4096;
        while (left > 0) {
            const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
            writer.Write(chunk.data(), n);
            left -= n;
        }
        std::fill(chunk.begin(), chunk.begin() + 4096, 0.5f);
        writer.Write(chunk.data(), 4096);
        // The writer is committed and then destroyed at the end of this block, so the file is
        // finished before it is opened for reading.
        writer.Commit();
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // The format word also holds the sample encoding; the mask leaves only the container type.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(info.frames, format.frames);
    float last[4096];
    // Seeking to frame 2^30 fails, or finds silence, if a size or offset was cut to 32 bits on the
    // way.
    ASSERT_EQ(sf_seek(f, format.frames - 4096, SEEK_SET), format.frames - 4096);
    ASSERT_EQ(sf_readf_float(f, last, 4096), 4096);
    EXPECT_EQ(last[0], 0.5f);
    EXPECT_EQ(last[4095], 0.5f);
    sf_close(f);
    // A folder in /dev/shm lies outside `dir`, so TearDown does not remove it, and rmdir works
    // only once the file is gone.
    std::remove(path.c_str());
    if (inMemory) rmdir(shm);

    // Below the limit the output stays a plain WAV.
    format.frames = 1000;
    // This writer is only asked for its choice of container; nothing is written or committed.
    tavio::AudioWriter small(Path("small.wav"), format, tavio::OutputEncoding::SameAsInput);
    EXPECT_FALSE(small.rf64());
}

// A settings file is read as the pane reads it; what is plainly not one is
// refused or named in a warning with what was read from it.
TEST_F(ToolTest, SettingsFilesThatLookWrongAreRefusedOrWarnedAbout) {
    WriteSound(Path("in.wav"), Scene(48000, 0.3));
    std::ofstream(Path("empty.dat")).close();
    std::ofstream(Path("long.dat"), std::ios::binary) << std::string(200, '\1');
    WriteSound(Path("take.wav"), Scene(48000, 0.1));
    ASSERT_EQ(mkdir(Path("folder.dat").c_str(), 0755), 0);
    struct Case {
        const char* file;
        int exitCode;
        const char* mentions;
    };
    // Only the folder is an error. The other files are accepted with a warning, which appears in
    // spite of -q and repeats the settings that were read.
    const Case cases[] = {
        {"folder.dat", 1, "is a folder"},
        {"empty.dat", 0, "is empty; read as: every switch off, every band 0"},
        {"long.dat", 0, "longer than the 112-byte record; only its first 112 bytes are read; read as: Lumora=on"},
        {"take.wav", 0, "starts like a WAV sound file; read as:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult r = Tavio("process -q --settings " + Path(c.file) + " " + Path("in.wav") + " " + Path("out.wav"), dir);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_EQ(Exists(Path("out.wav")), c.exitCode == 0);
        // Removed so that the next case can't find this output and take it for its own. For the
        // refused case there is nothing to remove, so the result is ignored.
        std::remove(Path("out.wav").c_str());
    }
}

// The summary says which settings given cannot act on the file, and shows the
// noise floor beside the levels.
TEST_F(ToolTest, SummaryWarnsAboutSettingsThatCannotAct) {
    WriteSound(Path("mono.wav"), Sound{48000, 1, sig::Channel(Scene(48000, 0.5).samples, 0, 2)});
    WriteSound(Path("stereo.wav"), Scene(48000, 0.5));
    struct Case {
        const char* name;
        std::string args;
        const char* warning;  // nullptr: none expected
    };
    // Each args string ends with a bare file name after its last space; the loop relies on that to
    // put the test folder in front of it.
    const Case cases[] = {
        {"beamformer on mono", "--set Vextor3=true mono.wav", "Vextor3 needs two microphones"},
        {"ANC on mono", "--set ANC=true mono.wav", "ANC needs two microphones"},
        {"aggressive without NR", "--set Lumora=false --set LumoraAggressive=true stereo.wav", "LumoraAggressive has no effect"},
        {"both beamformers", "--set Vextor2=true --set Vextor3=true stereo.wav", "only the FFT beamformer"},
        {"EQAfter without ANC", "--config EQAfter=1000,60,50 stereo.wav", "EQAfter filters only while ANC is on"},
        {"EQAfter out of range", "--config EQAfter=1000,60 --set ANC=true stereo.wav", "EQAfter takes 1 to 10 bands"},
        {"EQAfter width", "--config EQAfter=1000,60,100 --set ANC=true stereo.wav", "width (hundredths) 100 is outside 1 .. 99"},
        {"micBoost too low", "--config micBoost=100 stereo.wav", "micBoost=100 is outside 101 .. 3169"},
        {"speakerBoost too high", "--render --config speakerBoost=630 stereo.wav", "speakerBoost=630 is outside 1 .. 629"},
        {"render aggressive alone", "--render --set LumoraAggressiveRender=true stereo.wav", "LumoraAggressiveRender has no effect"},
        {"all in order", "--config EQAfter=1000,60,50 --config micBoost=200 --set ANC=true stereo.wav", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = c.args;
        const auto space = args.find_last_of(' ');
        // "--set Vextor3=true mono.wav" is split after its last space, and only "mono.wav" gets
        // the folder in front.
        args = args.substr(0, space + 1) + Path(args.substr(space + 1));
        const RunResult r = Tavio("process " + args + " " + Path("out.wav"), dir);
        // Settings without effect are only warned about; the run still succeeds.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (c.warning != nullptr) {
            const auto at = r.out.find(c.warning);
            ASSERT_NE(at, std::string::npos) << r.out;
            // Searches backwards from the message for the warning prefix, so the text can't merely
            // stand somewhere in a summary that holds no warning before it.
            EXPECT_NE(r.out.rfind("  warning: ", at), std::string::npos);
        } else {
            EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
            // micBoost counts hundredths, so 200 is shown as 2.00x.
            EXPECT_NE(r.out.find("micBoost=2.00x"), std::string::npos) << r.out;
        }
        EXPECT_NE(r.out.find("noise floor"), std::string::npos);
    }
    // Quiet means no summary at all.
    const RunResult quiet = Tavio("process -q --set Vextor3=true " + Path("mono.wav") + " " + Path("out.wav"), dir);
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_TRUE(quiet.out.empty() && quiet.err.empty()) << quiet.out << quiet.err;
}

// Help that teaches, a version, and exit codes that tell usage errors apart.
TEST_F(ToolTest, HelpVersionAndExitCodes) {
    struct Case {
        const char* args;
        int exitCode;
        std::vector<const char*> mentions;  // in either stream
    };
    // The sound files named here don't exist. The exit code 2 rather than 1 shows that the command
    // line is judged before any file is opened.
    const Case cases[] = {
        {"--version", 0, {TAVIO_VERSION}},
        {"help", 0, {"process", "demo", "list"}},
        {"help process", 0, {"--raw", "-j,--jobs"}},
        {"process --help", 0, {"EQ0 .. EQ9", "-150 .. +150", "tenths of a dB", "micBoost", "101 .. 3169", "EQAfter", "Exit codes"}},
        {"mix a.wav", 2, {"unknown subcommand 'mix'"}},
        {"help mix", 2, {"unknown subcommand 'mix'"}},
        {"", 2, {"process"}},
        {"process", 2, {"files"}},
        {"process --frames 0 a.wav b.wav", 2, {"frames"}},
        {"process a.wav", 2, {"expected IN OUT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Tavio(c.args, dir);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // The two streams are joined because help goes to one and usage errors to the other, and
        // this test doesn't mind which.
        for (const char* m : c.mentions) EXPECT_NE((r.out + r.err).find(m), std::string::npos) << m << "\n" << r.out << r.err;
    }
}

// Every example of the README's tool section runs as written, in a folder
// holding the sound files it names.
TEST_F(ToolTest, ReadmeExamplesRunAsWritten) {
    std::ifstream readme(TAVIO_README_PATH);
    ASSERT_TRUE(readme.good());
    std::vector<std::string> examples;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        // Each second-level heading switches the section on or off. A "### " line doesn't match,
        // since its third character is not a space, so subsections stay within the section.
        if (line.rfind("## ", 0) == 0) inSection = line.find("`tavio` tool") != std::string::npos;
        // An example is a line indented by four spaces that starts with the tool's name; substr(4)
        // drops the indent and keeps the command.
        if (inSection && line.rfind("    tavio ", 0) == 0) examples.push_back(line.substr(4));
    }
    // If the heading or the indent changed, no example would be found and the loop below would
    // pass without running any.
    ASSERT_GE(examples.size(), 4u);
    const std::string work = Path("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("mkdir -p " + work + "/.config/tavio").c_str()), 0);
    unsigned char record[112] = {};
    record[0] = 1;  // noise reduction on
    // The examples run with HOME set to this folder, so a settings file is already there for those
    // that rely on one.
    std::ofstream(work + "/.config/tavio/TavioUSBAudioPlugin.dat", std::ios::binary).write(reinterpret_cast<char*>(record), 112);
    const std::string tool = TAVIO_TOOL_PATH;
    const std::string bin = tool.substr(0, tool.find_last_of('/'));
    for (const auto& example : examples) {
        SCOPED_TRACE(example);
        // Every sound file the example names exists beforehand (outputs are replaced).
        size_t pos = 0;
        while (pos < example.size()) {
            // find returns npos for the last word, and min turns that into the end of the line.
            const size_t end = std::min(example.find(' ', pos), example.size());
            const std::string word = example.substr(pos, end - pos);
            pos = end + 1;
            // Names with a slash are left alone. The length check comes first in the condition
            // because a shorter word would make size minus extension length wrap around.
            for (const char* ext : {".wav", ".flac"})
                if (word.size() > 4 && word.compare(word.size() - std::strlen(ext), std::strlen(ext), ext) == 0 &&
                    word.find('/') == std::string::npos && !Exists(work + "/" + word))
                    WriteSound(work + "/" + word, Scene(48000, 0.5),
                               std::string(ext) == ".flac" ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16 : SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        }
        // The tool's folder goes in front of PATH because the examples call plain "tavio". Setting
        // HOME keeps them away from the real user's settings.
        const std::string cmd = "cd " + work + " && export HOME=" + work + " PATH=" + bin + ":$PATH && " + example + " > out.txt 2> err.txt";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << Slurp(work + "/err.txt");
        // An example that runs but draws a warning would teach a wrong use, so the word must not
        // appear in either stream.
        EXPECT_EQ((Slurp(work + "/out.txt") + Slurp(work + "/err.txt")).find("warning"), std::string::npos)
            << Slurp(work + "/out.txt") << Slurp(work + "/err.txt");
    }
}
