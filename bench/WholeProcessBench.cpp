// Whole-program speed of `tavio process` against the processing it wraps: a
// 60 s mono 48 kHz recording with noise reduction (the capture default), once
// as the plug-in's hooks alone on samples in memory, once as a run of the tool
// from file to file (start-up, worker process, delay probe, reading, writing,
// summary analysis). x_realtime = audio seconds per wall-clock second.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Signals.h"
#include "driver/DriverSession.h"
#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr int kFrames = 512;

const std::vector<float>& Recording() {
    static const std::vector<float> x = sig::Sum(sig::SpeechLike(kRate, kRate * kSeconds, 0.3, 5),
                                                 sig::GaussianNoise(kRate * kSeconds, 0.01, 6));
    return x;
}

char g_dir[64];  // the private folder, for the clean-up at exit

// The recording as a float WAV in a private folder, written once.
const std::string& RecordingFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/tavio-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        const std::string p = std::string(dir) + "/in.wav";
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        if (f == nullptr) std::abort();
        sf_writef_float(f, Recording().data(), static_cast<sf_count_t>(Recording().size()));
        sf_close(f);
        std::snprintf(g_dir, sizeof g_dir, "%s", dir);
        std::atexit([] {
            const std::string d = g_dir;
            std::remove((d + "/in.wav").c_str());
            std::remove((d + "/out.wav").c_str());
            rmdir(d.c_str());
        });
        return p;
    }();
    return path;
}

// The hooks the tool drives, on samples in memory, buffer by buffer.
void BM_ProcessingOnly(benchmark::State& state) {
    tavio::DeviceConfig device;
    device.vendorId = static_cast<uint16_t>(com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID());
    device.modelId = 1;
    tavio::DriverSession session(device);
    session.SetFormat(kRate, 1);
    session.Start();
    std::vector<float> buffer(kFrames);
    const std::vector<float>& x = Recording();
    for (auto _ : state) {
        for (size_t pos = 0; pos + kFrames <= x.size(); pos += kFrames) {
            std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + kFrames), buffer.begin());
            session.ProcessCapture(buffer.data(), kFrames, 1);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    session.Stop();
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessingOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// `tavio process in.wav out.wav` as a user runs it: with its summary or -q
// (first argument 0 or 1), into a new file or over an existing one (second
// argument 0 or 1; replacing a file makes ext4 start writing the new data out
// at the rename, which the tool waits for).
void BM_WholeProcess(benchmark::State& state) {
    const std::string in = RecordingFile();
    const std::string out = in.substr(0, in.find_last_of('/')) + "/out.wav";
    std::vector<std::string> args = {TAVIO_TOOL_PATH, "process"};
    if (state.range(0) == 1) args.emplace_back("-q");
    args.push_back(in);
    args.push_back(out);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        if (state.range(1) == 0) {
            state.PauseTiming();
            std::remove(out.c_str());
            state.ResumeTiming();
        }
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start tavio");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("tavio failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeProcess)
    ->ArgNames({"quiet", "replace"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
