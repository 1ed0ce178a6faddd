/*
 * Builds a noisy two-channel recording of a synthetic talker, sends it through a list of capture
 * settings and then through render equalizer presets, and prints what each did to the levels.
 * RunDemo drives it all: the scene is written to a WAV file once, ProcessIsolated turns that file
 * into one output file per path, and the output is read back for measuring. The scene's per-frame
 * voiced flags let LevelDb tell syllables from pauses; since the outputs keep their processing
 * delay, each capture output is aligned by its measured delay before the flags are applied.
 */
#include "tools/Demo.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "tools/Analysis.h"
#include "driver/AudioFile.h"
#include "driver/DriverSession.h"
#include "tools/Presets.h"
#include "tools/Process.h"

namespace tavio {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Scene {
    std::vector<float> mics;          // two channels, interleaved
    std::vector<unsigned char> voiced;  // per frame: 1 inside a syllable
};

// Voiced syllables: a glottal pulse train (110-190 Hz) shaped by three moving
// formants, 150-300 ms long with pauses of 120-300 ms.
std::vector<float> Talker(int rate, size_t frames, std::vector<unsigned char>& voiced, std::mt19937& gen) {
    // Draws come from the shared generator in a fixed order, so adding, removing or moving one
    // changes the syllables after it and the noises that MakeScene draws next.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<float> out(frames, 0.0f);
    voiced.assign(frames, 0);
    size_t t = static_cast<size_t>(0.3 * rate);
    while (t < frames) {
        const size_t len = static_cast<size_t>((0.15 + 0.15 * u(gen)) * rate);
        const double f0 = 110.0 + 80.0 * u(gen), glide = (u(gen) - 0.5) * 40.0;
        // The formants slide in a straight line from fa at the start of the syllable to fb at its
        // end.
        const double fa[3] = {300 + 500 * u(gen), 900 + 1300 * u(gen), 2300 + 900 * u(gen)};
        const double fb[3] = {300 + 500 * u(gen), 900 + 1300 * u(gen), 2300 + 900 * u(gen)};
        double phase = 0.0;
        for (size_t i = 0; i < len && t + i < frames; ++i) {
            const double x = static_cast<double>(i) / static_cast<double>(len);
            const double f = f0 + glide * x;
            // Phase counts cycles and is summed step by step, so the gliding pitch bends the wave
            // without jumps.
            phase += f / rate;
            double s = 0.0;
            // Harmonics stop below 0.45 of the sample rate so that none folds back, and at 59 at
            // most. With f = 160 Hz at 48000 Hz the count ends the loop, at 9440 Hz; at a rate of
            // 8000 the frequency limit of 3600 Hz does, after harmonic 22 (3520 Hz).
            for (int h = 1; f * h < 0.45 * rate && h < 60; ++h) {
                double w = 0.02;
                for (int k = 0; k < 3; ++k) {
                    const double fm = fa[k] + (fb[k] - fa[k]) * x;
                    w += std::exp(-std::pow((f * h - fm) / (80.0 + 40.0 * k), 2.0)) / (1 + k);
                }
                s += w * std::sin(2.0 * kPi * h * phase) / std::sqrt(static_cast<double>(h));
            }
            // The envelope rises from zero and falls back, so syllables begin and end without
            // clicks. x stays below 1, which keeps the sine from going negative, where a power of
            // 0.6 would give NaN.
            const double env = std::pow(std::sin(kPi * x), 0.6);
            out[t + i] = static_cast<float>(0.12 * env * s);
            voiced[t + i] = 1;
        }
        t += len + static_cast<size_t>((0.12 + 0.18 * u(gen)) * rate);
    }
    return out;
}

// Pink-ish noise: white noise through a three-pole lowpass bank.
std::vector<float> PinkNoise(size_t frames, double level, std::mt19937& gen) {
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<float> out(frames);
    double b0 = 0, b1 = 0, b2 = 0;
    for (auto& v : out) {
        const double w = n(gen);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v = static_cast<float>(level * (b0 + b1 + b2 + w * 0.1848) * 0.18);
    }
    return out;
}

// Talker on the look axis (identical in both microphones), an off-axis noise
// source reaching microphone 1 three samples later, and a little noise of each
// microphone's own.
Scene MakeScene(int rate, double seconds) {
    // The fixed seed makes the scene repeatable for a given rate, length and standard library.
    std::mt19937 gen(20261218);
    const auto frames = static_cast<size_t>(seconds * rate);
    Scene scene;
    const auto talker = Talker(rate, frames, scene.voiced, gen);
    const auto offAxis = PinkNoise(frames, 0.05, gen);
    const auto own0 = PinkNoise(frames, 0.01, gen);
    const auto own1 = PinkNoise(frames, 0.01, gen);
    scene.mics.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        // The first three frames have no earlier sample to take, and i - 3 would wrap around as
        // unsigned. At 48000 Hz the three samples are 62.5 microseconds.
        const float delayed = i >= 3 ? offAxis[i - 3] : 0.0f;
        scene.mics[2 * i] = talker[i] + offAxis[i] + own0[i];
        scene.mics[2 * i + 1] = talker[i] + delayed + own1[i];
    }
    return scene;
}

void WriteWav(const std::string& path, const std::vector<float>& interleaved, int rate, int channels) {
    AudioFormat format;
    format.rate = rate;
    format.channels = channels;
    AudioWriter writer(path, format, OutputEncoding::Float);
    // The writer counts in frames: 768000 interleaved values in two channels are 384000 frames.
    writer.Write(interleaved.data(), static_cast<int64_t>(interleaved.size()) / channels);
    writer.Commit();
}

std::vector<float> ReadAll(const std::string& path) {
    AudioReader reader(path);
    std::vector<float> all(static_cast<size_t>(reader.format().frames * reader.format().channels));
    reader.Read(all.data(), reader.format().frames);
    return all;
}

// Expects exactly two interleaved channels, as the stride is fixed; channel must be 0 or 1.
std::vector<float> Mono(const std::vector<float>& interleaved, int channel) {
    std::vector<float> out(interleaved.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[2 * i + static_cast<size_t>(channel)];
    return out;
}

// RMS in dB over the frames after `skip` whose voiced flag equals `want`,
// the output taken `delay` frames later than the input.
double LevelDb(const std::vector<float>& x, const std::vector<unsigned char>& voiced, bool want, size_t skip, size_t delay) {
    double acc = 0.0;
    size_t n = 0;
    // i counts input frames, which the flags belong to, and i + delay is where that frame's sound
    // sits in the output. With a delay of 480, input frame 72000 is judged by output sample 72480.
    // Frames whose delayed counterpart lies past the end are left out.
    for (size_t i = skip; i + delay < x.size() && i < voiced.size(); ++i) {
        if ((voiced[i] != 0) != want) continue;
        const double v = static_cast<double>(x[i + delay]);
        acc += v * v;
        ++n;
    }
    return ToDbfs(n ? std::sqrt(acc / static_cast<double>(n)) : 0.0);
}

// Runs one file through a plug-in in a child process: the processing objects
// are module-wide and keep state across plug-in objects, so every path starts
// from a freshly loaded module, as a separate `tavio process` run would.
void ProcessIsolated(const std::string& in, const std::string& out, const ProcessOptions& options) {
    // Empties the buffer before fork copies it; otherwise a flush in the child could print the
    // pending text a second time.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) throw ToolError(std::string("cannot start a worker process: ") + std::strerror(errno));
    if (child == 0) {
        try {
            ProcessFile(in, out, options);
            // _exit ends the child here, without running the exit handlers or flushing the stream
            // buffers it inherited from the parent.
            _exit(0);
        } catch (const ToolError& e) {
            std::fprintf(stderr, "tavio: %s\n", e.what());
            _exit(e.code);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw ToolError("processing '" + out + "' failed");
}

// Delay of channel 0 of the output against channel 0 of the input, in frames.
size_t MeasuredDelay(const std::vector<float>& in, const std::vector<float>& out, int rate) {
    const int d = EstimateDelay(in, out, rate / 2);
    // LevelDb takes an unsigned delay, so an estimate of zero or below becomes no shift at all.
    return d > 0 ? static_cast<size_t>(d) : 0;
}

struct CapturePath {
    const char* file;
    const char* label;
    std::vector<std::pair<std::string, SettingValue>> settings;
};

}  // namespace

int RunDemo(const DemoOptions& options, const DeviceConfig& device) {
    // An existing folder is accepted, so the demo can be run again into the same place. Just the
    // last path component is created; its parent must exist.
    if (mkdir(options.folder.c_str(), 0777) != 0 && errno != EEXIST)
        throw ToolError("cannot create folder '" + options.folder + "': " + std::strerror(errno));
    const int rate = options.rate;
    const Scene scene = MakeScene(rate, options.seconds);
    const std::string input = options.folder + "/input-two-mics.wav";
    WriteWav(input, scene.mics, rate, 2);

    auto off = [](const char* k) { return std::pair<std::string, SettingValue>(k, SettingValue(false)); };
    auto on = [](const char* k) { return std::pair<std::string, SettingValue>(k, SettingValue(true)); };
    const std::vector<CapturePath> paths = {
        {"capture-off", "high-pass only", {off("Lumora"), off("Vextor2"), off("Vextor3"), off("ANC")}},
        {"capture-nr", "noise reduction", {on("Lumora"), off("LumoraAggressive")}},
        {"capture-nr-aggressive", "noise reduction, aggressive", {on("Lumora"), on("LumoraAggressive")}},
        {"capture-multiband", "multi-band beamformer", {off("Lumora"), on("Vextor2")}},
        {"capture-multiband-nr", "multi-band beamformer + NR", {on("Lumora"), on("Vextor2")}},
        {"capture-fft-beam", "FFT beamformer", {off("Lumora"), on("Vextor3")}},
        {"capture-fft-beam-nr", "FFT beamformer + NR", {on("Lumora"), on("Vextor3")}},
        {"capture-difference", "two-mic difference (ANC)", {off("Lumora"), on("ANC")}},
    };

    // One options object serves both loops: the capture loop replaces its settings per path, and
    // the preset loop also turns render on. With raw and quiet both set, ProcessFile starts no
    // delay probe.
    ProcessOptions process;
    process.quiet = true;
    process.raw = true;  // the table measures each path's own delay
    process.device = device;
    const size_t skip = static_cast<size_t>(1.5 * rate);  // past the adaptation start-up
    const double inNoise = LevelDb(Mono(scene.mics, 0), scene.voiced, false, skip, 0);
    const double inSpeech = LevelDb(Mono(scene.mics, 0), scene.voiced, true, skip, 0);

    std::printf("Demo: %.1f s at %d Hz, talker on axis, off-axis noise, two microphones\n", options.seconds, rate);
    std::printf("Input: %s (%.1f dBFS in the syllables, %.1f dBFS of noise between them)\n\n", input.c_str(), inSpeech, inNoise);
    std::printf("Level changes of microphone 0, measured from 1.5 s on, output aligned by its delay:\n");
    std::printf("%-30s %12s %12s %10s  %s\n", "capture path", "pauses (dB)", "speech (dB)", "delay", "output");
    // The first picture doubles as the delay reference in the loop below, so microphone 0 has to
    // stay in front.
    std::vector<std::vector<float>> pictures = {Mono(scene.mics, 0)};
    for (const auto& path : paths) {
        process.settings = path.settings;
        const std::string out = options.folder + "/" + path.file + ".wav";
        ProcessIsolated(input, out, process);
        const auto result = Mono(ReadAll(out), 0);
        const size_t delay = MeasuredDelay(pictures.front(), result, rate);
        // A change is output minus input in dB: pauses at -52 after -40 print as -12.0, a
        // reduction.
        const double noise = LevelDb(result, scene.voiced, false, skip, delay) - inNoise;
        const double speech = LevelDb(result, scene.voiced, true, skip, delay) - inSpeech;
        std::printf("%-30s %+12.1f %+12.1f %7.1f ms  %s\n", path.label, noise, speech, 1000.0 * static_cast<double>(delay) / rate,
                    out.c_str());
        // These two names must match entries of the path list, and their order there must match
        // the titles given to WriteSpectrogramPng.
        if (std::string(path.file) == "capture-nr-aggressive" || std::string(path.file) == "capture-fft-beam-nr")
            pictures.push_back(result);
    }

    // Render: the same recording through the equalizer presets of note.
    std::printf("\n%-30s %12s %12s %12s  %s\n", "render equalizer preset", "62 Hz (dB)", "1 kHz (dB)", "8 kHz (dB)", "output");
    for (const char* name : {"Flat", "Bass Booster", "Treble Booster", "Vocal Booster", "Loudness"}) {
        const long* gains = PresetGains(name);
        if (gains == nullptr) continue;
        process.render = true;
        process.settings = {on("EQEnabled")};
        for (int b = 0; b < 10; ++b)
            process.settings.emplace_back("EQ" + std::to_string(b), SettingValue(static_cast<int64_t>(gains[b])));
        std::string file = name;
        for (auto& c : file) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string out = options.folder + "/render-" + file + ".wav";
        ProcessIsolated(input, out, process);
        const auto after = Mono(ReadAll(out), 0);
        double level[3];
        const double probes[3] = {62.5, 1000.0, 8000.0};
        // No delay is needed here, as the band levels are compared over whole signals instead of
        // flagged frames.
        for (int p = 0; p < 3; ++p) level[p] = BandLevelDb(after, probes[p], rate) - BandLevelDb(Mono(scene.mics, 0), probes[p], rate);
        std::printf("%-30s %+12.1f %+12.1f %+12.1f  %s\n", name, level[0], level[1], level[2], out.c_str());
    }

    const std::string picture = options.folder + "/spectrogram.png";
    WriteSpectrogramPng(picture, pictures,
                        {"Microphone 0 (input)", "Noise reduction, aggressive", "FFT beamformer + noise reduction"}, rate, 8000.0);
    std::printf("\nSpectrogram (0-8 kHz; top: microphone 0, then aggressive noise reduction, then FFT beamformer + NR): %s\n",
                picture.c_str());
    std::printf("Outputs are in %s/\n", options.folder.c_str());
    return 0;
}

}  // namespace tavio
