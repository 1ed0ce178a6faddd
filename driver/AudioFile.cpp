/*
 * Streams float samples in and out of sound files. A reader opens its file, notes rate, channels,
 * length and format, and hands out frames as floats; a writer uses that same description to choose
 * the output's container and encoding. A replacing writer goes from constructor through Write to
 * Commit: it fills a hidden temporary file that Commit renames over the target, and the destructor
 * deletes it if Commit did not succeed. The temporary's path also sits in one process-wide slot
 * that the signal handler reads, so one replacing writer may be open at a time.
 */
#include "driver/AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavio {

namespace {

// The temporary file in progress, for the signal handler: a fixed buffer, as
// the handler may only call async-signal-safe functions.
char g_tempPath[PATH_MAX];
std::atomic<bool> g_tempSet{false};

// The signal is blocked while its own handler runs, so raise() leaves it pending. It strikes under
// the default action once the handler returns, and the parent sees a death by signal rather than a
// normal exit.
void OnSignal(int sig) {
    if (g_tempSet.load()) unlink(g_tempPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Blocks the cleanup signals while the temporary path changes hands.
class SignalGuard {
public:
    SignalGuard() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalGuard() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The last dot may belong to a folder: "a.flac/out" yields "flac/out", which matches nothing and
// falls through to WAV, as does a name without a dot.
int ContainerFor(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : Lower(path.substr(dot + 1));
    if (ext == "flac") return SF_FORMAT_FLAC;
    if (ext == "aiff" || ext == "aif") return SF_FORMAT_AIFF;
    return SF_FORMAT_WAV;
}

int BytesPerSample(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 4;
    }
}

int ChooseFormat(const std::string& path, const AudioFormat& input, OutputEncoding encoding) {
    const int container = ContainerFor(path);
    int subtype = encoding == OutputEncoding::Float ? SF_FORMAT_FLOAT : (input.sndFormat & SF_FORMAT_SUBMASK);
    SF_INFO probe{};
    probe.samplerate = input.rate;
    probe.channels = input.channels;
    probe.format = container | subtype;
    // libsndfile knows which encodings a container takes at this rate and channel count. For
    // example, SameAsInput from a mu-law WAV to a .flac name fails the check and ends as 24-bit
    // PCM.
    if (!sf_format_check(&probe)) {
        // FLAC holds no float samples: keep the most resolution the container takes.
        probe.format = container | SF_FORMAT_PCM_24;
        if (!sf_format_check(&probe)) probe.format = container | SF_FORMAT_PCM_16;
    }
    return probe.format;
}

// A WAV's sizes are 32-bit: past 4 GiB (less room for the header) RF64 holds it.
bool PastWavLimit(const AudioFormat& input, int format) {
    // Widened to 64 bits before multiplying; a negative length counts as zero. Stereo float at 48
    // kHz takes 384000 bytes a second and passes the limit of 4294966271 after about 11184
    // seconds, a little over three hours.
    const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(input.frames, 0)) *
                           static_cast<uint64_t>(std::max(input.channels, 1)) *
                           static_cast<uint64_t>(BytesPerSample(format & SF_FORMAT_SUBMASK));
    return bytes > 0xFFFFFFFFull - 1024;
}

// The header of a WAV of known length, for a stream that cannot seek back to
// fill it in; sizes past 32 bits read as "to the end of the stream". A float
// format chunk carries the (empty) extension size that non-PCM formats have.
bool WriteWavHeader(int fd, const AudioFormat& input, int subtype) {
    const bool isFloat = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    const auto bytes = static_cast<uint32_t>(BytesPerSample(subtype));
    const auto channels = static_cast<uint32_t>(input.channels);
    const uint32_t fmtSize = isFloat ? 18 : 16;
    const uint64_t data = static_cast<uint64_t>(std::max<int64_t>(input.frames, 0)) * channels * bytes;
    // RIFF counts what follows its own size field: 4 bytes for WAVE, 8 plus fmtSize for the format
    // chunk, 8 for the head of the data chunk, then the samples. One second of mono float at 48
    // kHz gives 192000 + 20 + 18 = 192038.
    const uint64_t riff = data + 20 + fmtSize;
    std::vector<unsigned char> h;
    auto put = [&](uint32_t v, int width) {
        for (int i = 0; i < width; ++i) h.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    put(riff > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(riff), 4);
    tag("WAVE");
    tag("fmt ");
    put(fmtSize, 4);
    put(isFloat ? 3 : 1, 2);
    put(channels, 2);
    put(static_cast<uint32_t>(input.rate), 4);
    put(static_cast<uint32_t>(input.rate) * channels * bytes, 4);
    put(channels * bytes, 2);
    put(bytes * 8, 2);
    if (isFloat) put(0, 2);
    tag("data");
    // Tests riff, not data, so both sizes saturate together even when the samples alone would
    // still fit in 32 bits.
    put(riff > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(data), 4);
    return write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size());
}

}  // namespace

AudioReader::AudioReader(const std::string& path) : path_(path) {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        // access() tells a missing file from an unreadable one and sets errno for the message. If
        // both checks pass, the content is the trouble and libsndfile's own text is used.
        if (access(path.c_str(), F_OK) != 0) throw ToolError("cannot open '" + path + "': " + std::strerror(errno));
        if (access(path.c_str(), R_OK) != 0) throw ToolError("cannot read '" + path + "': " + std::strerror(errno));
        throw ToolError("'" + path + "' is not a supported sound file: " + sf_strerror(nullptr));
    }
    format_.rate = info.samplerate;
    format_.channels = info.channels;
    format_.frames = info.frames;
    format_.sndFormat = info.format;
    // Samples arrive as floats with full scale 1.0 whatever the file holds.
    sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
}

AudioReader::~AudioReader() {
    if (file_) sf_close(file_);
}

int64_t AudioReader::Read(float* interleaved, int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, frames);
    if (got < 0) throw ToolError("read error in '" + path_ + "'");
    return got;
}

AudioWriter::AudioWriter(const std::string& path, const AudioFormat& input, OutputEncoding encoding, OutputTarget target)
    : path_(path) {
    SF_INFO info{};
    info.samplerate = input.rate;
    info.channels = input.channels;
    info.format = ChooseFormat(path, input, encoding);
    int fd = -1;
    if (target == OutputTarget::Stream) {
        committed_ = true;  // nothing to rename or remove
        fd = path == "-" ? STDOUT_FILENO : open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
        // A pipe or a character device cannot take a header written at the end:
        // the header goes first with the sizes known now, then raw samples.
        const int subtype = info.format & SF_FORMAT_SUBMASK;
        const bool pcm = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32 ||
                         subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE || subtype == SF_FORMAT_PCM_U8;
        // A failing lseek marks a target that cannot seek. Other cases, such as FLAC or a seekable
        // target, keep their format and leave the header to libsndfile.
        if (lseek(fd, 0, SEEK_CUR) < 0 && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && pcm) {
            if (!WriteWavHeader(fd, input, subtype)) {
                const std::string why = std::strerror(errno);
                if (fd != STDOUT_FILENO) close(fd);
                throw ToolError("cannot write '" + path + "': " + why);
            }
            // RAW stops libsndfile from adding a header of its own behind the one just written;
            // WAV samples are little-endian.
            info.format = SF_FORMAT_RAW | SF_ENDIAN_LITTLE | subtype;
        }
    } else {
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && PastWavLimit(input, info.format)) {
            info.format = SF_FORMAT_RF64 | (info.format & SF_FORMAT_SUBMASK);
            rf64_ = true;
        }
        const auto slash = path.find_last_of('/');
        // rename() works within one file system, so the temporary shares the target's folder:
        // "out.wav" gives ".", "/out.wav" gives "/" and "a/out.wav" gives "a".
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        std::string pattern = dir + "/.tavio-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        {
            // The guard spans creation and registration, so a signal cannot strike while the file
            // exists but the handler does not yet know its name.
            SignalGuard guard;
            fd = mkstemp(name.data());
            if (fd < 0) throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
            tempPath_ = name.data();
            if (tempPath_.size() < sizeof g_tempPath) {
                std::memcpy(g_tempPath, tempPath_.c_str(), tempPath_.size() + 1);
                g_tempSet.store(true);
            }
        }
        // An output that replaces a file keeps that file's permissions; a new
        // one gets those a plain create would give.
        struct stat st {};
        // mkstemp creates the file as 0600, so without this step the result would be accessible to
        // its owner alone.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            fchmod(fd, st.st_mode & 07777);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
        }
    }
    // The SNDFILE takes over closing the descriptor, except for standard output, which stays open
    // for the process.
    file_ = sf_open_fd(fd, SFM_WRITE, &info, fd == STDOUT_FILENO ? SF_FALSE : SF_TRUE);
    if (file_ == nullptr) {
        const std::string why = sf_strerror(nullptr);
        if (fd != STDOUT_FILENO) close(fd);
        // A constructor that throws gets no destructor call, so the temporary is removed here.
        if (!tempPath_.empty()) {
            SignalGuard guard;
            g_tempSet.store(false);
            std::remove(tempPath_.c_str());
        }
        throw ToolError("cannot write '" + path + "': " + why);
    }
    // Clip float-to-integer conversion instead of wrapping.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioWriter::~AudioWriter() {
    if (file_) sf_close(file_);
    // Stream targets count as committed from the start and are skipped. A Commit that threw leaves
    // the flag false, so its temporary is removed here.
    if (!committed_) {
        SignalGuard guard;
        std::remove(tempPath_.c_str());
        g_tempSet.store(false);
    }
}

void AudioWriter::Write(const float* interleaved, int64_t frames) {
    if (sf_writef_float(file_, interleaved, frames) != frames)
        throw ToolError("write error in '" + path_ + "': " + sf_strerror(file_));
}

void AudioWriter::Commit() {
    const bool replace = !committed_;
    // Closing flushes what is buffered and completes the header, so a failure here must stop the
    // rename, or a broken file would replace a good one.
    if (sf_close(file_) != 0) {
        file_ = nullptr;
        throw ToolError("cannot finish '" + path_ + "'");
    }
    file_ = nullptr;
    if (!replace) return;
    SignalGuard guard;
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0)
        throw ToolError("cannot write '" + path_ + "': " + std::strerror(errno));
    committed_ = true;
    g_tempSet.store(false);
}

// A signal that arrives with no temporary registered just ends the process.
void RemoveTemporaryOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

}  // namespace tavio
