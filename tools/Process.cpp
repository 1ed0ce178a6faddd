/*
 * Parses settings, runs a sound file through a driver session and reports levels and delay.
 * ProcessFile is the centre: the calling thread does the processing while a reader and a writer
 * thread move chunks through four queues, two with data and two with empty chunks to reuse. A
 * DelayProbe measures the path's delay in a child process at the same time, and its answer decides
 * how many frames are cut from the front of the output. The parsers supply the settings,
 * IneffectiveSettings compares them with what the session published, and PrintSummary prints the
 * resulting RunSummary.
 */
#include "tools/Process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <memory>
#include <csignal>

#include "tools/Analysis.h"

namespace tavio {

namespace {

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    // A string of nothing but spaces and tabs has no first position and becomes empty.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool ParseInt(const std::string& text, int64_t& value) {
    const std::string t = Trim(text);
    const char* first = t.data();
    // from_chars accepts a minus sign but no plus, so a plus is skipped by hand.
    if (!t.empty() && t[0] == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), value);
    // The whole text has to be used up: "12x" fails, and so do an empty text, a lone "+" and a
    // number too large for 64 bits.
    return ec == std::errc() && ptr == t.data() + t.size() && first != t.data() + t.size();
}

std::pair<std::string, std::string> SplitAssignment(const std::string& assignment, const char* what) {
    // Splits at the first '=', so the value may contain more of them. An empty value passes here
    // and is left to the caller to refuse.
    const auto eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0)
        throw ToolError(std::string("expected KEY=VALUE for ") + what + ", got '" + assignment + "'", 2);
    return {Trim(assignment.substr(0, eq)), Trim(assignment.substr(eq + 1))};
}

// Replaces NaN and infinite samples by 0; returns how many there were. Works on
// the bit patterns so that the loop vectorises.
int64_t ZeroNonFinite(float* x, int64_t n) {
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        // A single-precision exponent with all eight bits set means infinity or NaN and nothing
        // else; 1.0f, for instance, is 0x3f800000 and passes.
        const bool bad = (bits & 0x7f800000u) == 0x7f800000u;
        count += bad ? 1 : 0;
        x[i] = bad ? 0.0f : x[i];
    }
    return count;
}

// Index of the first NaN or infinite sample, or -1.
int64_t FirstNonFinite(const float* x, int64_t n) {
    // The first pass has no early exit, so it can vectorise; the slower search for the position
    // runs just when something was found.
    uint32_t any = 0;
    for (int64_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        any |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
    }
    if (any == 0) return -1;
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return i;
    return -1;
}

// Whether the plug-in processes this format on the chosen side.
bool Processes(const ProcessOptions& options, int rate, int channels) {
    return options.render ? (rate >= 4000 && rate <= 96000 && channels <= 8)
                          : ((rate == 44100 || rate == 48000) && channels <= 2);
}

// Probe for the delay: noise bursts (broadband, so the correlation has one
// sharp peak) over a quiet noise bed, so every block passes the filters.
std::vector<float> ProbeSignal(int rate, size_t frames) {
    std::vector<float> x(frames);
    uint32_t seed = 12345;
    // At 48000 Hz a period is 8000 samples, the first 4800 loud and the remaining 3200 a hundred
    // times (40 dB) quieter. The rate must be at least 6, or the remainder below would divide by
    // zero; the formats let through by Processes are far above that.
    const size_t period = static_cast<size_t>(rate) / 6, on = period * 3 / 5;
    for (size_t i = 0; i < frames; ++i) {
        // Unsigned arithmetic wraps by definition, and the fixed seed makes each probe the same.
        seed = seed * 1664525u + 1013904223u;
        const float white = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
        x[i] = white * (i % period < on ? 0.2f : 0.002f);
    }
    return x;
}

// A chunk of interleaved samples and how many frames of it are used. Left
// uninitialised: its pages are first touched by the thread that fills it.
struct Chunk {
    std::unique_ptr<float[]> samples;
    int64_t frames = 0;
};
Chunk NewChunk(size_t samples) { return {std::unique_ptr<float[]>(new float[samples]), 0}; }

// A blocking queue of chunks between the file threads and the processing.
class ChunkQueue {
public:
    void Push(Chunk c) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(c));
        }
        ready_.notify_one();
    }
    // Next out, so that a pool hands back the chunk used last (still in cache).
    void PushFront(Chunk c) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_front(std::move(c));
        }
        ready_.notify_one();
    }
    // False once closed and empty.
    bool Pop(Chunk& c) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Chunks queued before Close are still handed out; false comes after the last of them. The
        // condition is checked under the lock, so a push that happened before the wait is not
        // missed.
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return false;
        c = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> items_;
    bool closed_ = false;
};

class ProgressReporter {
public:
    // A total of 0 turns reporting off, which also keeps Update from dividing by zero.
    ProgressReporter(int fd, int64_t total) : fd_(total > 0 ? fd : -1), total_(total) {}
    void Update(int64_t done) {
        if (fd_ < 0) return;
        const int percent = static_cast<int>(100 * std::min(done, total_) / total_);
        // One byte goes out per change of the whole percentage, so a long file causes at most 101
        // writes as long as done never falls.
        if (percent == last_) return;
        last_ = percent;
        const unsigned char byte = static_cast<unsigned char>(percent);
        if (write(fd_, &byte, 1) != 1) fd_ = -1;
    }

private:
    int fd_;
    int64_t total_;
    int last_ = -1;
};

// Lag (0 .. maxLag) of `y` behind `x`: first from the envelopes in blocks of
// 32 samples, then sample by sample around that. The probe's bursts repeat
// less often than maxLag, so the envelope finds one peak.
int ProbeLag(const std::vector<float>& x, const std::vector<float>& y, int maxLag) {
    constexpr size_t kBlock = 32;
    const size_t blocks = std::min(x.size(), y.size()) / kBlock;
    // -1 stands for no measurable lag: either too few blocks, or, further down, an output that is
    // entirely silent.
    if (blocks < 4) return -1;
    std::vector<double> ex(blocks), ey(blocks);
    double mx = 0.0, my = 0.0;
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < kBlock; ++i) {
            ex[b] += std::fabs(static_cast<double>(x[b * kBlock + i]));
            ey[b] += std::fabs(static_cast<double>(y[b * kBlock + i]));
        }
        mx += ex[b];
        my += ey[b];
    }
    mx /= static_cast<double>(blocks);
    my /= static_cast<double>(blocks);
    if (my <= 0.0) return -1;
    // For a rate of 48000, maxLag is 7200, which gives 226 block lags. The limit of half the
    // blocks leaves each lag enough pairs to average.
    const size_t maxBlockLag = std::min(blocks / 2, static_cast<size_t>(maxLag) / kBlock + 1);
    size_t coarse = 0;
    double best = -1e300;
    for (size_t lag = 0; lag <= maxBlockLag; ++lag) {
        double v = 0.0;
        // The means are subtracted so that the bursts count and not the overall level, and the sum
        // is divided by the number of pairs, because longer lags have fewer of them.
        for (size_t b = lag; b < blocks; ++b) v += (ey[b] - my) * (ex[b - lag] - mx);
        v /= static_cast<double>(blocks - lag);
        if (v > best) {
            best = v;
            coarse = lag;
        }
    }
    const long centre = static_cast<long>(coarse * kBlock);
    // The fine search covers two blocks to each side: a coarse lag of 16 gives centre 512 and
    // candidates 448 to 576, cut to the range 0 to maxLag.
    const long lo = std::max(0L, centre - 2 * static_cast<long>(kBlock)), hi = std::min<long>(maxLag, centre + 2 * static_cast<long>(kBlock));
    // Starting at the largest candidate keeps t + k - lag from going below zero and lets every
    // candidate be scored on the same output samples.
    const size_t start = static_cast<size_t>(hi), end = std::min(y.size(), start + 16384);
    long fine = centre;
    best = -1e300;
    for (long lag = lo; lag <= hi; ++lag) {
        // Four separate sums let the compiler work on several products at once; up to three
        // samples at the end are left out, equally for each lag.
        double v[4] = {};
        size_t t = start;
        for (; t + 4 <= end; t += 4)
            for (size_t k = 0; k < 4; ++k) v[k] += static_cast<double>(y[t + k]) * static_cast<double>(x[t + k - static_cast<size_t>(lag)]);
        const double sum = v[0] + v[1] + v[2] + v[3];
        if (sum > best) {
            best = sum;
            fine = lag;
        }
    }
    return static_cast<int>(fine);
}

// The probe through a plug-in set up like the real run; its delay in frames.
int MeasureDelay(const ProcessOptions& options, int rate, int channels) {
    DriverSession session(options.device);
    session.SetFormat(rate, channels);
    session.Start();
    for (const auto& [key, value] : options.settings) session.Set(key, value);
    // Long enough for every path to settle, short enough to cost little, and
    // at least two buffers, so that the plug-in sees the calls the file will bring.
    const size_t frames = std::max(static_cast<size_t>(rate) * 3 / 4, 2 * static_cast<size_t>(options.frames));
    const std::vector<float> probe = ProbeSignal(rate, frames);
    std::vector<float> out(frames);
    std::vector<float> buffer(static_cast<size_t>(options.frames) * static_cast<size_t>(channels));
    const auto ch = static_cast<uint32_t>(channels);
    for (size_t pos = 0; pos < frames; pos += static_cast<size_t>(options.frames)) {
        const size_t n = std::min(static_cast<size_t>(options.frames), frames - pos);
        // Channel c carries the probe at (c + 2) / (2c + 2) of its level: the
        // same wave on every microphone, yet a difference of two is not zero.
        for (size_t f = 0; f < n; ++f)
            for (int c = 0; c < channels; ++c)
                buffer[f * ch + static_cast<size_t>(c)] = probe[pos + f] * static_cast<float>(c + 2) / static_cast<float>(2 * c + 2);
        if (options.render)
            session.ProcessRender(buffer.data(), static_cast<uint32_t>(n), ch);
        else
            session.ProcessCapture(buffer.data(), static_cast<uint32_t>(n), ch);
        for (size_t f = 0; f < n; ++f) out[pos + f] = buffer[f * ch];
    }
    session.Stop();
    // The limit is 150 ms, 7200 frames at 48000 Hz, and so shorter than the 8000-frame burst
    // period: a lag cannot be mistaken for the next burst.
    return ProbeLag(probe, out, rate * 3 / 20);
}

}  // namespace

std::pair<std::string, SettingValue> ParseSetting(const std::string& assignment) {
    const auto [key, text] = SplitAssignment(assignment, "--set");
    switch (KindOf(key)) {
    case SettingKind::Switch: {
        // The lower-case copy is for comparing; the error message quotes the text as it was typed.
        // Digits such as 1 and 0 are refused.
        std::string v = text;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (v == "true" || v == "on" || v == "yes") return {key, SettingValue(true)};
        if (v == "false" || v == "off" || v == "no") return {key, SettingValue(false)};
        throw ToolError("setting '" + key + "' is a switch: use true or false, not '" + text + "'", 2);
    }
    case SettingKind::Band: {
        // The number is in tenths, so EQ3=45 asks for +4.5 dB and EQ3=4.5 is refused as no
        // integer.
        int64_t v = 0;
        if (!ParseInt(text, v))
            throw ToolError("setting '" + key + "' is a band gain in tenths of a dB: '" + text + "' is not an integer", 2);
        if (v < kBandMin || v > kBandMax)
            throw ToolError("setting '" + key + "' is a band gain in tenths of a dB from " + std::to_string(kBandMin) + " to +" +
                            std::to_string(kBandMax) + " (-15.0 .. +15.0 dB): " + text + " is out of range", 2);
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
    // The comparison includes the end of the text, so an empty value or a trailing comma yields
    // one empty item, which ParseInt rejects instead of passing silently. Spaces around items are
    // accepted.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int64_t v = 0;
        if (!ParseInt(item, v)) throw ToolError("configuration '" + key + "': '" + item + "' is not an integer", 2);
        values.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Just the count is checked here. Numbers outside the working range are accepted and reported
    // later by IneffectiveSettings.
    if (key != "EQAfter" && values.size() != 1)
        throw ToolError("configuration '" + key + "' takes one number", 2);
    return {key, values};
}

std::vector<std::pair<std::string, SettingValue>> SettingsFromFile(const std::string& path, std::vector<std::string>* warnings) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw ToolError("cannot open settings file '" + path + "': " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw ToolError("settings file '" + path + "' is a folder", 1);
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ToolError("cannot read settings file '" + path + "': " + std::strerror(errno));
    // A short file leaves the rest of the record at zero, which reads as switches off and bands at
    // 0. A short read sets the stream's fail bit but not its bad bit, so only a real read error
    // throws.
    unsigned char record[112] = {};
    file.read(reinterpret_cast<char*>(record), sizeof record);  // a shorter file leaves zeros
    if (file.bad()) throw ToolError("cannot read settings file '" + path + "'");
    const auto got = static_cast<size_t>(file.gcount());
    const bool longer = got == sizeof record && file.peek() != std::ifstream::traits_type::eof();
    auto field = [&](int offset) {
        // The bytes are put together lowest first, whatever the byte order and alignment rules of
        // the machine. The bytes 9c ff ff ff give -100, a band gain of -10.0 dB.
        return static_cast<int32_t>(static_cast<uint32_t>(record[offset]) | static_cast<uint32_t>(record[offset + 1]) << 8 |
                                    static_cast<uint32_t>(record[offset + 2]) << 16 |
                                    static_cast<uint32_t>(record[offset + 3]) << 24);
    };
    // A switch is on when the low byte of its field is not zero.
    auto flag = [&](int offset) { return SettingValue(record[offset] != 0); };
    // The offsets are the record's layout and must not follow the order of this list: the ten
    // bands take bytes 32 to 71, and ANC comes right after them at 72.
    std::vector<std::pair<std::string, SettingValue>> out = {
        {"Lumora", flag(0)},        {"LumoraAggressive", flag(4)},        {"ANC", flag(72)},
        {"Vextor2", flag(8)},       {"Vextor3", flag(12)},                {"LumoraRender", flag(20)},
        {"LumoraAggressiveRender", flag(24)}, {"EQEnabled", flag(28)},
    };
    for (int band = 0; band < 10; ++band)
        out.emplace_back("EQ" + std::to_string(band), SettingValue(static_cast<int64_t>(field(32 + 4 * band))));

    // An odd file is still read. The warning names the problem and lists the switches and bands
    // that came out of it, so a wrong path shows up; a sound file's signature takes precedence
    // over the length.
    if (warnings != nullptr) {
        std::string problem;
        static const char* const kAudioMagic[][2] = {{"RIFF", "a WAV"}, {"RF64", "an RF64"}, {"fLaC", "a FLAC"},
                                                     {"FORM", "an AIFF"}, {"OggS", "an Ogg"}};
        if (got == 0) problem = "is empty";
        for (const auto& magic : kAudioMagic)
            if (got >= 4 && std::memcmp(record, magic[0], 4) == 0) problem = std::string("starts like ") + magic[1] + " sound file";
        if (problem.empty() && longer)
            problem = "is " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, longer than the 112-byte record; only its first 112 bytes are read";
        if (!problem.empty()) {
            std::string read;
            for (const auto& [key, value] : out) {
                if (const bool* b = std::get_if<bool>(&value)) {
                    if (*b) read += " " + key + "=on";
                } else if (std::get<int64_t>(value) != 0) {
                    read += " " + key + "=" + std::to_string(std::get<int64_t>(value));
                }
            }
            warnings->push_back("settings file '" + path + "' " + problem + "; read as:" + (read.empty() ? " every switch off, every band 0" : read));
        }
    }
    return out;
}

std::vector<std::string> IneffectiveSettings(const ProcessOptions& options,
                                             const std::vector<std::pair<std::string, SettingValue>>& published, int channels) {
    // Looks in the published settings, those in force in the session, and not in the ones asked
    // for. A key that is missing or is not a switch counts as off.
    auto on = [&](const char* key) {
        for (const auto& [k, v] : published)
            if (k == key) {
                const bool* b = std::get_if<bool>(&v);
                return b != nullptr && *b;
            }
        return false;
    };
    std::vector<std::string> w;
    if (!options.render) {
        if (channels < 2)
            for (const char* key : {"Vextor2", "Vextor3", "ANC"})
                if (on(key)) w.push_back(std::string(key) + " needs two microphones: no effect on this mono file");
        if (channels >= 2 && on("Vextor2") && on("Vextor3"))
            w.push_back("Vextor2 and Vextor3 are both on: only the FFT beamformer (Vextor3) runs");
        if (on("LumoraAggressive") && !on("Lumora")) w.push_back("LumoraAggressive has no effect while Lumora is off");
        if (on("ConstantLatency") && !on("LowLatency")) w.push_back("ConstantLatency has no effect while LowLatency is off");
    } else if (on("LumoraAggressiveRender") && !on("LumoraRender")) {
        w.push_back("LumoraAggressiveRender has no effect while LumoraRender is off");
    }
    // Configuration values are judged by range, since ParseConfig lets them through. An empty list
    // counts as 0, which lies outside both boost ranges.
    for (const auto& [key, values] : options.device.configuration) {
        const int64_t v = values.empty() ? 0 : values.front();
        if (key == "micBoost" && (v < 101 || v > 3169))
            w.push_back("micBoost=" + std::to_string(v) + " is outside 101 .. 3169 (hundredths): ignored, the gain stays 1.00");
        if (key == "speakerBoost" && (v < 1 || v > 629))
            w.push_back("speakerBoost=" + std::to_string(v) + " is outside 1 .. 629 (hundredths): ignored, the gain stays 1.00");
        if (key == "EQAfter") {
            std::string why;
            if (values.size() < 3 || values.size() > 30 || values.size() % 3 != 0) {
                why = "takes 1 to 10 bands of three numbers (frequency, gain, width), not " + std::to_string(values.size()) + " numbers";
            } else {
                static const int64_t lo[3] = {30, -300, 1}, hi[3] = {17000, 300, 99};
                static const char* const what[3] = {"frequency (Hz)", "gain (tenths of a dB)", "width (hundredths)"};
                // The values come in triples, so i / 3 is the band and i % 3 the field, and the
                // loop stops at the first problem. In 1000,60,50,20000,0,50 the value at i = 3 is
                // reported as the frequency of band 1.
                for (size_t i = 0; i < values.size() && why.empty(); ++i)
                    if (values[i] < lo[i % 3] || values[i] > hi[i % 3])
                        why = "band " + std::to_string(i / 3) + " " + what[i % 3] + " " + std::to_string(values[i]) + " is outside " +
                              std::to_string(lo[i % 3]) + " .. " + std::to_string(hi[i % 3]);
            }
            if (!why.empty())
                w.push_back("EQAfter " + why + ": ignored, no capture equalizer");
            else if (options.render)
                w.push_back("EQAfter acts on the capture path only: no effect with --render");
            else if (!on("ANC") || channels < 2)
                w.push_back("EQAfter filters only while ANC is on (two channels): no effect");
        }
    }
    return w;
}

// Starts the measurement and returns at once; Wait collects the answer through a pipe. The work is
// done in a child because the processing state is module-wide, and a probe in this process would
// leave its traces in the real run.
DelayProbe::DelayProbe(const ProcessOptions& options, int rate, int channels) {
    if (!Processes(options, rate, channels)) {
        delay_ = 0;
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) throw ToolError(std::string("cannot start the delay probe: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw ToolError(std::string("cannot start the delay probe: ") + std::strerror(errno));
    if (pid_ == 0) {
        close(fds[0]);
        int delay = -1;
        // Nothing may escape from the child, or it would carry on as a second copy of the caller;
        // whatever happens, it sends an int and leaves through _exit.
        try {
            delay = MeasureDelay(options, rate, channels);
        } catch (...) {
        }
        const ssize_t w = write(fds[1], &delay, sizeof delay);
        _exit(w == sizeof delay ? 0 : 1);
    }
    // The parent must give up its write end, or the read in Wait would never see the end of the
    // pipe if the child died without answering.
    close(fds[1]);
    fd_ = fds[0];
}

// A probe nobody waited for is killed and then reaped, so that it neither keeps running nor stays
// behind as a zombie. After Wait both members are -1 and nothing is left to do.
DelayProbe::~DelayProbe() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

int DelayProbe::Wait() {
    // The first call blocks until the child answers; later calls return the stored delay.
    if (delay_ >= 0) return delay_;
    int delay = -1;
    ssize_t got;
    do got = read(fd_, &delay, sizeof delay);
    while (got < 0 && errno == EINTR);
    // The pipe is closed and the child reaped before the answer is judged, so the destructor has
    // nothing to clean up even when this function throws.
    close(fd_);
    fd_ = -1;
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (got != sizeof delay) throw ToolError("the delay probe failed");
    delay_ = std::max(delay, 0);  // a path that silences the probe adds no measurable delay
    return delay_;
}

int ProcessingDelay(const ProcessOptions& options, int rate, int channels) { return DelayProbe(options, rate, channels).Wait(); }

// The reader thread fills chunks from freeIn and passes them on by fullIn; this thread cuts them
// into driver buffers, processes those and collects the result in pending; full chunks go by
// fullOut to the writer thread, which checks, meters and writes them and returns them by freeOut.
// Errors in either thread are kept and rethrown here after both have been joined.
RunSummary ProcessFile(const std::string& in, const std::string& out, const ProcessOptions& options) {
    AudioReader reader(in);
    const AudioFormat& format = reader.format();
    RunSummary s;
    s.rate = format.rate;
    s.channels = format.channels;
    s.seconds = format.rate > 0 ? static_cast<double>(format.frames) / format.rate : 0.0;
    s.processed = Processes(options, format.rate, format.channels);
    if (!s.processed && !options.quiet)
        std::fprintf(stderr, "warning: %s processing does not handle %d Hz with %d channel(s); '%s' passes through untouched\n",
                     options.render ? "render" : "capture", format.rate, format.channels, in.c_str());
    // The probe runs beside the processing; its answer is needed at the first write.
    std::unique_ptr<DelayProbe> probe;
    // The fork comes before this function starts its session and threads. A forked child has just
    // the calling thread, so a lock held by another one at that moment would stay locked in it for
    // good.
    if (!(options.raw && options.quiet)) probe = std::make_unique<DelayProbe>(options, format.rate, format.channels);
    // -1 means not measured, which PrintSummary reports as such; it is treated as no delay when
    // frames are dropped.
    s.delayFrames = -1;

    AudioWriter writer(out, format, options.encoding, options.target);
    s.rf64 = writer.rf64();
    DriverSession session(options.device);
    session.SetFormat(format.rate, format.channels);
    session.Start();
    for (const auto& [key, value] : options.settings) session.Set(key, value);
    // Read after the last Set, so the warnings and the summary describe what the session took
    // over.
    s.inForce = session.Published();
    if (s.processed) s.warnings = IneffectiveSettings(options, s.inForce, format.channels);

    // One buffer region for the whole run, as a driver's DMA buffer would be.
    // Around it, a reader and a writer thread move the file in larger chunks
    // (and meter them), so that this thread does nothing but the processing.
    const auto channels = static_cast<uint32_t>(format.channels);
    const int64_t ch = format.channels;
    std::vector<float> buffer(static_cast<size_t>(options.frames) * channels);
    // A whole number of driver buffers, near 32768 frames or one buffer if that is larger: 512
    // gives 64 buffers, 1000 gives 32 buffers or 32000 frames. A full chunk thus splits without a
    // short buffer in the middle of the file.
    const int64_t chunkFrames = options.frames * std::max<int64_t>(1, 32768 / options.frames);
    const auto chunkSamples = static_cast<size_t>(chunkFrames * ch);
    const int64_t block = std::max<int64_t>(1, format.rate / 50) * ch;  // 20 ms
    LevelMeter inLevel(1.0f, block), outLevel(options.render ? 1.0f : 0.995f, block);
    const bool analyse = !options.quiet;
    ProgressReporter progress(options.progressFd, format.frames);

    ChunkQueue freeIn, fullIn, freeOut, fullOut;
    for (int i = 0; i < 16; ++i) {  // up to half a megasample ahead of the processing, each way
        freeIn.Push(NewChunk(chunkSamples));
        // Output chunks have room for one more buffer, because processBuffer appends first and
        // checks for a full chunk afterwards. With 32700 frames pending, 512 more make 33212, past
        // the 32768 of an input chunk.
        freeOut.Push(NewChunk(chunkSamples + buffer.size()));
    }
    std::atomic<bool> failed{false};
    // Each of these variables is written by one thread, and this thread reads them after the join,
    // so they need no lock.
    std::exception_ptr readError, writeError;
    int64_t nonFinite = 0, written = 0;

    std::thread readerThread([&] {
        try {
            int64_t done = 0;
            for (;;) {
                Chunk c;
                if (!freeIn.Pop(c) || failed.load(std::memory_order_relaxed)) break;
                c.frames = reader.Read(c.samples.get(), chunkFrames);
                if (c.frames > 0) {
                    // Cleaned before metering and processing: a single NaN would spoil the sums of
                    // the meter and could stay in the memory of a recursive filter.
                    nonFinite += ZeroNonFinite(c.samples.get(), c.frames * ch);
                    if (analyse) inLevel.Add(c.samples.get(), c.frames * ch);
                    progress.Update(done += c.frames);
                }
                // Taken before the move. The empty chunk is passed on as well, as it tells the
                // processing that the file has ended.
                const bool end = c.frames == 0;
                fullIn.Push(std::move(c));
                if (end) break;
            }
        } catch (...) {
            readError = std::current_exception();
            failed.store(true);
            fullIn.Push({nullptr, 0});
        }
    });
    std::thread writerThread([&] {
        try {
            for (;;) {
                Chunk c;
                if (!fullOut.Pop(c) || c.frames == 0) break;
                // After a failure elsewhere, chunks are no longer written but still go back to the
                // pool, so sendOut does not run out of them.
                if (!failed.load(std::memory_order_relaxed)) {
                    // Checked before the chunk is written. With 32768 frames written and a bad
                    // sample at index 7 of two channels, the message names output frame 32771.
                    const int64_t bad = FirstNonFinite(c.samples.get(), c.frames * ch);
                    if (bad >= 0)
                        throw ToolError("the processing of '" + in + "' gave a non-finite sample at frame " +
                                        std::to_string(written + bad / ch) + "; no output written");
                    if (analyse) outLevel.Add(c.samples.get(), c.frames * ch);
                    writer.Write(c.samples.get(), c.frames);
                    written += c.frames;
                }
                freeOut.PushFront(std::move(c));
            }
        } catch (...) {
            writeError = std::current_exception();
            failed.store(true);
            freeIn.Close();
            freeOut.Close();
        }
    });

    // The chunk being filled with output; the first is held back until the
    // probe has told how many frames to drop from its front.
    Chunk pending;
    freeOut.Pop(pending);
    pending.frames = 0;
    int64_t toDrop = 0;
    bool dropKnown = false;
    // Waits for the probe once and cuts the delay from the front of the pending chunk. A delay of
    // 480 leaves 32288 of 32768 frames; a delay of 40000 empties the chunk and leaves 7232 frames
    // in toDrop for processBuffer to remove.
    auto knowDrop = [&] {
        if (dropKnown) return;
        dropKnown = true;
        if (probe) s.delayFrames = probe->Wait();
        const int64_t drop = options.raw ? 0 : std::max(s.delayFrames, 0);
        const int64_t skip = std::min(drop, pending.frames);
        std::copy(pending.samples.get() + skip * ch, pending.samples.get() + pending.frames * ch, pending.samples.get());
        pending.frames -= skip;
        toDrop = drop - skip;
    };
    auto sendOut = [&] {
        knowDrop();
        // A chunk emptied by the cut must not be sent: the writer takes zero frames as the end and
        // would stop early.
        if (pending.frames == 0) return;
        fullOut.Push(std::move(pending));
        if (!freeOut.Pop(pending)) pending = NewChunk(chunkSamples + buffer.size());  // the writer stopped
        pending.frames = 0;
    };
    // One driver buffer: `source` (null: silence) through the plug-in, into the output.
    auto processBuffer = [&](const float* source, int64_t frames) {
        if (source != nullptr)
            std::copy(source, source + frames * ch, buffer.begin());
        else
            std::fill(buffer.begin(), buffer.begin() + frames * ch, 0.0f);
        if (options.render)
            session.ProcessRender(buffer.data(), static_cast<uint32_t>(frames), channels);
        else
            session.ProcessCapture(buffer.data(), static_cast<uint32_t>(frames), channels);
        // Until the delay is known all frames are kept, since knowDrop trims them later.
        const int64_t skip = dropKnown ? std::min(toDrop, frames) : 0;
        toDrop -= skip;
        std::copy(buffer.begin() + skip * ch, buffer.begin() + frames * ch, pending.samples.get() + pending.frames * ch);
        pending.frames += frames - skip;
        if (pending.frames >= chunkFrames) sendOut();
    };

    // Has to run on the way out in success and failure alike, because destroying a thread that was
    // not joined ends the program. The end mark queues behind the chunks already sent, so the
    // writer handles those first.
    auto stopThreads = [&] {
        fullOut.Push({nullptr, 0});
        freeIn.Close();
        readerThread.join();
        writerThread.join();
    };
    try {
        for (;;) {
            Chunk c;
            fullIn.Pop(c);
            if (c.frames == 0 || failed.load(std::memory_order_relaxed)) break;
            for (int64_t pos = 0; pos < c.frames; pos += options.frames)
                processBuffer(c.samples.get() + pos * ch, std::min<int64_t>(options.frames, c.frames - pos));
            freeIn.PushFront(std::move(c));
        }
        if (!failed.load()) {
            // The tail still inside the processing comes out behind silence.
            knowDrop();
            const int64_t drop = options.raw ? 0 : std::max(s.delayFrames, 0);
            // As many silent frames go in as were cut from the front, so the length stays the
            // same: 48000 frames with a delay of 480 make 48480 processed, 480 dropped and 48000
            // written. With raw nothing is dropped and no silence is added.
            for (int64_t left = drop; left > 0; left -= options.frames) processBuffer(nullptr, std::min<int64_t>(options.frames, left));
            sendOut();
        }
    } catch (...) {
        // The flag is set before the join so that the threads stop reading and writing instead of
        // finishing the file.
        failed.store(true);
        stopThreads();
        throw;
    }
    stopThreads();
    session.Stop();
    // Both errors are looked at before Commit, so a run that failed to read or write is never
    // committed.
    if (readError) std::rethrow_exception(readError);
    if (writeError) std::rethrow_exception(writeError);
    s.nonFiniteInput = nonFinite;
    writer.Commit();

    // With quiet set the meters were given no samples, so these levels say nothing about the file.
    s.inRmsDbfs = inLevel.RmsDbfs();
    s.inPeakDbfs = inLevel.PeakDbfs();
    s.inFloorDbfs = inLevel.NoiseFloorDbfs();
    s.outRmsDbfs = outLevel.RmsDbfs();
    s.outPeakDbfs = outLevel.PeakDbfs();
    s.outFloorDbfs = outLevel.NoiseFloorDbfs();
    s.clipped = outLevel.Clipped();
    return s;
}

void PrintSummary(const std::string& in, const std::string& out, const ProcessOptions& options, const RunSummary& s, std::FILE* to) {
    std::fprintf(to, "%s -> %s\n", in.c_str(), out.c_str());
    std::fprintf(to, "  %.2f s, %d Hz, %d channel(s), %s path%s\n", s.seconds, s.rate, s.channels,
                options.render ? "render" : "capture", s.processed ? "" : " (passed through untouched)");
    // The side's own switches, then the bands when the equalizer is on.
    std::fprintf(to, "  settings:");
    bool eqOn = false;
    for (const auto& [key, value] : s.inForce) {
        if (const bool* b = std::get_if<bool>(&value)) {
            // The bands are printed only if EQEnabled was met earlier in the list, so the output
            // depends on the order in which the session publishes its settings.
            if (key == "EQEnabled") eqOn = *b;
            const bool renderKey = key.find("Render") != std::string::npos || key == "EQEnabled";
            if (renderKey == options.render) std::fprintf(to, " %s=%s", key.c_str(), *b ? "on" : "off");
        } else if (options.render && eqOn) {
            std::fprintf(to, " %s=%+.1fdB", key.c_str(), static_cast<double>(std::get<int64_t>(value)) / 10.0);
        }
    }
    for (const auto& [key, values] : options.device.configuration)
        if (!values.empty() && ((key == "micBoost" && !options.render && values[0] >= 101 && values[0] <= 3169) ||
                                (key == "speakerBoost" && options.render && values[0] >= 1 && values[0] <= 629)))
            std::fprintf(to, " %s=%.2fx", key.c_str(), static_cast<double>(values[0]) / 100.0);
    std::fprintf(to, "\n");
    for (const auto& w : s.warnings) std::fprintf(to, "  warning: %s\n", w.c_str());
    if (s.nonFiniteInput > 0)
        std::fprintf(to, "  warning: %lld non-finite input sample(s) (NaN or infinity) replaced by 0\n", static_cast<long long>(s.nonFiniteInput));
    std::fprintf(to, "  input  RMS %7.2f dBFS, peak %7.2f dBFS, noise floor %7.2f dBFS\n", s.inRmsDbfs, s.inPeakDbfs, s.inFloorDbfs);
    // The difference is output floor minus input floor, so a negative number means less noise.
    std::fprintf(to, "  output RMS %7.2f dBFS, peak %7.2f dBFS, noise floor %7.2f dBFS (%+.2f dB), %lld sample(s) at the clip level\n",
                s.outRmsDbfs, s.outPeakDbfs, s.outFloorDbfs, s.outFloorDbfs - s.inFloorDbfs, static_cast<long long>(s.clipped));
    // 480 frames at 48000 Hz are 10.0 ms. For an unmeasured delay the value is negative, and the
    // branch that follows does not print it.
    const double ms = s.rate > 0 ? 1000.0 * s.delayFrames / s.rate : 0.0;
    if (s.delayFrames < 0)
        std::fprintf(to, "  delay of the processing: not measured\n");
    else if (options.raw)
        std::fprintf(to, "  delay of the processing: %d frames (%.1f ms), kept (--raw): the output lags the input\n", s.delayFrames, ms);
    else
        std::fprintf(to, "  delay of the processing: %d frames (%.1f ms), removed: the output lines up with the input\n", s.delayFrames, ms);
    if (s.rf64) std::fprintf(to, "  written as RF64: the output is past the 4 GiB limit of WAV\n");
}

}  // namespace tavio
