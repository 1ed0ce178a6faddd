#include "tools/Process.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "tools/Analysis.h"

namespace tavio {

namespace {

constexpr int kDelayWindowSeconds = 10;  // of audio kept for the delay estimate

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool ParseInt(const std::string& text, int64_t& value) {
    const std::string t = Trim(text);
    const char* first = t.data();
    if (!t.empty() && t[0] == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), value);
    return ec == std::errc() && ptr == t.data() + t.size() && first != t.data() + t.size();
}

std::pair<std::string, std::string> SplitAssignment(const std::string& assignment, const char* what) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0)
        throw ToolError(std::string("expected KEY=VALUE for ") + what + ", got '" + assignment + "'", 2);
    return {Trim(assignment.substr(0, eq)), Trim(assignment.substr(eq + 1))};
}

// Keeps the mono mix of the first seconds of a stream.
void KeepMono(std::vector<float>& keep, const float* x, int64_t frames, int channels, size_t limit) {
    for (int64_t f = 0; f < frames && keep.size() < limit; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += x[f * channels + c];
        keep.push_back(sum / static_cast<float>(channels));
    }
}

class ProgressBar {
public:
    ProgressBar(bool enabled, int64_t total) : enabled_(enabled && total > 0), total_(total) {}
    ~ProgressBar() {
        if (shown_) std::fputs("\r\033[K", stderr);
    }
    void Update(int64_t done) {
        if (!enabled_) return;
        const int percent = static_cast<int>(100 * done / total_);
        if (percent == last_) return;
        last_ = percent;
        shown_ = true;
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", 40 - filled, "", percent);
        std::fflush(stderr);
    }

private:
    bool enabled_;
    int64_t total_;
    int last_ = -1;
    bool shown_ = false;
};

}  // namespace

std::pair<std::string, SettingValue> ParseSetting(const std::string& assignment) {
    const auto [key, text] = SplitAssignment(assignment, "--set");
    switch (KindOf(key)) {
    case SettingKind::Switch: {
        std::string v = text;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (v == "true" || v == "on" || v == "yes") return {key, SettingValue(true)};
        if (v == "false" || v == "off" || v == "no") return {key, SettingValue(false)};
        throw ToolError("setting '" + key + "' is a switch: use true or false, not '" + text + "'", 2);
    }
    case SettingKind::Band: {
        int64_t v = 0;
        if (!ParseInt(text, v))
            throw ToolError("setting '" + key + "' is a band gain in tenths of a dB: '" + text + "' is not an integer", 2);
        return {key, SettingValue(v)};
    }
    case SettingKind::Unknown:
        break;
    }
    throw ToolError("unknown setting '" + key + "' (switches: ANC Lumora LumoraAggressive Vextor2 Vextor3 Quellix "
                    "LumoraRender LumoraAggressiveRender EQEnabled LowLatency ConstantLatency; bands: EQ0 .. EQ9)", 2);
}

std::pair<std::string, std::vector<int64_t>> ParseConfig(const std::string& assignment) {
    const auto [key, text] = SplitAssignment(assignment, "--config");
    if (key != "micBoost" && key != "speakerBoost" && key != "EQAfter")
        throw ToolError("unknown configuration key '" + key + "' (micBoost, speakerBoost, EQAfter)", 2);
    std::vector<int64_t> values;
    size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int64_t v = 0;
        if (!ParseInt(item, v)) throw ToolError("configuration '" + key + "': '" + item + "' is not an integer", 2);
        values.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (key != "EQAfter" && values.size() != 1)
        throw ToolError("configuration '" + key + "' takes one number", 2);
    return {key, values};
}

std::vector<std::pair<std::string, SettingValue>> SettingsFromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ToolError("cannot open settings file '" + path + "': " + std::strerror(errno));
    unsigned char record[112] = {};
    file.read(reinterpret_cast<char*>(record), sizeof record);  // a shorter file leaves zeros
    auto field = [&](int offset) {
        return static_cast<int32_t>(static_cast<uint32_t>(record[offset]) | static_cast<uint32_t>(record[offset + 1]) << 8 |
                                    static_cast<uint32_t>(record[offset + 2]) << 16 |
                                    static_cast<uint32_t>(record[offset + 3]) << 24);
    };
    // A switch is on when the low byte of its field is not zero.
    auto flag = [&](int offset) { return SettingValue(record[offset] != 0); };
    std::vector<std::pair<std::string, SettingValue>> out = {
        {"Lumora", flag(0)},        {"LumoraAggressive", flag(4)},        {"ANC", flag(72)},
        {"Vextor2", flag(8)},       {"Vextor3", flag(12)},                {"LumoraRender", flag(20)},
        {"LumoraAggressiveRender", flag(24)}, {"EQEnabled", flag(28)},
    };
    for (int band = 0; band < 10; ++band)
        out.emplace_back("EQ" + std::to_string(band), SettingValue(static_cast<int64_t>(field(32 + 4 * band))));
    return out;
}

RunSummary ProcessFile(const std::string& in, const std::string& out, const ProcessOptions& options) {
    AudioReader reader(in);
    const AudioFormat& format = reader.format();
    RunSummary s;
    s.rate = format.rate;
    s.channels = format.channels;
    s.seconds = format.rate > 0 ? static_cast<double>(format.frames) / format.rate : 0.0;
    s.processed = options.render ? (format.rate >= 4000 && format.rate <= 96000 && format.channels <= 8)
                                 : ((format.rate == 44100 || format.rate == 48000) && format.channels <= 2);
    if (!s.processed && !options.quiet)
        std::fprintf(stderr, "warning: %s processing does not handle %d Hz with %d channel(s); '%s' passes through untouched\n",
                     options.render ? "render" : "capture", format.rate, format.channels, in.c_str());

    AudioWriter writer(out, format, options.encoding);
    DriverSession session(options.device);
    session.SetFormat(format.rate, format.channels);
    session.Start();
    for (const auto& [key, value] : options.settings) session.Set(key, value);
    if (options.lowLatency) session.Set("LowLatency", SettingValue(true));
    if (options.constantLatency) session.Set("ConstantLatency", SettingValue(true));

    // One buffer region for the whole run, as a driver's DMA buffer would be.
    const auto channels = static_cast<uint32_t>(format.channels);
    std::vector<float> buffer(static_cast<size_t>(options.frames) * channels);
    LevelMeter inLevel(1.0f), outLevel(options.render ? 1.0f : 0.995f);
    const size_t keep = static_cast<size_t>(format.rate) * kDelayWindowSeconds;
    std::vector<float> inKeep, outKeep;
    ProgressBar progress(!options.quiet && isatty(STDERR_FILENO) && s.seconds > 5.0, format.frames);
    int64_t done = 0;
    for (;;) {
        const int64_t got = reader.Read(buffer.data(), options.frames);
        if (got == 0) break;
        const int64_t samples = got * format.channels;
        inLevel.Add(buffer.data(), samples);
        KeepMono(inKeep, buffer.data(), got, format.channels, keep);
        if (options.render)
            session.ProcessRender(buffer.data(), static_cast<uint32_t>(got), channels);
        else
            session.ProcessCapture(buffer.data(), static_cast<uint32_t>(got), channels);
        outLevel.Add(buffer.data(), samples);
        KeepMono(outKeep, buffer.data(), got, format.channels, keep);
        writer.Write(buffer.data(), got);
        progress.Update(done += got);
    }
    s.inForce = session.Published();
    s.declaredFrames = captureLatencyFrames();
    session.Stop();
    writer.Commit();

    s.inRmsDbfs = inLevel.RmsDbfs();
    s.inPeakDbfs = inLevel.PeakDbfs();
    s.outRmsDbfs = outLevel.RmsDbfs();
    s.outPeakDbfs = outLevel.PeakDbfs();
    s.clipped = outLevel.Clipped();
    s.delayFrames = EstimateDelay(inKeep, outKeep, std::max(1, format.rate / 2));
    return s;
}

void PrintSummary(const std::string& in, const std::string& out, const ProcessOptions& options, const RunSummary& s) {
    std::printf("%s -> %s\n", in.c_str(), out.c_str());
    std::printf("  %.2f s, %d Hz, %d channel(s), %s path%s\n", s.seconds, s.rate, s.channels,
                options.render ? "render" : "capture", s.processed ? "" : " (passed through untouched)");
    // The side's own switches, then the bands when the equalizer is on.
    std::printf("  in force:");
    bool eqOn = false;
    for (const auto& [key, value] : s.inForce) {
        if (const bool* b = std::get_if<bool>(&value)) {
            if (key == "EQEnabled") eqOn = *b;
            const bool renderKey = key.find("Render") != std::string::npos || key == "EQEnabled";
            if (renderKey == options.render) std::printf(" %s=%s", key.c_str(), *b ? "on" : "off");
        } else if (options.render && eqOn) {
            std::printf(" %s=%+.1fdB", key.c_str(), static_cast<double>(std::get<int64_t>(value)) / 10.0);
        }
    }
    std::printf("\n  input  RMS %7.2f dBFS, peak %7.2f dBFS\n", s.inRmsDbfs, s.inPeakDbfs);
    std::printf("  output RMS %7.2f dBFS, peak %7.2f dBFS, %lld sample(s) at the clip level\n", s.outRmsDbfs, s.outPeakDbfs,
                static_cast<long long>(s.clipped));
    if (!options.render && s.processed)
        std::printf("  declared capture delay: %d frames (%.1f ms)\n", s.declaredFrames, 1000.0 * s.declaredFrames / s.rate);
    if (s.delayFrames >= 0)
        std::printf("  delay of output against input: %d frames (%.1f ms)\n", s.delayFrames, 1000.0 * s.delayFrames / s.rate);
    else
        std::printf("  delay of output against input: not measurable (silence)\n");
}

}  // namespace tavio
