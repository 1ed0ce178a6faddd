#include "driver/AudioFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavio {

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int ContainerFor(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : Lower(path.substr(dot + 1));
    if (ext == "flac") return SF_FORMAT_FLAC;
    if (ext == "aiff" || ext == "aif") return SF_FORMAT_AIFF;
    return SF_FORMAT_WAV;
}

int ChooseFormat(const std::string& path, const AudioFormat& input, OutputEncoding encoding) {
    const int container = ContainerFor(path);
    int subtype = encoding == OutputEncoding::Float ? SF_FORMAT_FLOAT : (input.sndFormat & SF_FORMAT_SUBMASK);
    SF_INFO probe{};
    probe.samplerate = input.rate;
    probe.channels = input.channels;
    probe.format = container | subtype;
    if (!sf_format_check(&probe)) {
        // FLAC holds no float samples: keep the most resolution the container takes.
        probe.format = container | SF_FORMAT_PCM_24;
        if (!sf_format_check(&probe)) probe.format = container | SF_FORMAT_PCM_16;
    }
    return probe.format;
}

}  // namespace

AudioReader::AudioReader(const std::string& path) : path_(path) {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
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

AudioWriter::AudioWriter(const std::string& path, const AudioFormat& input, OutputEncoding encoding) : path_(path) {
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string pattern = dir + "/.tavio-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
    tempPath_ = name.data();
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // the permissions a plain create would give

    SF_INFO info{};
    info.samplerate = input.rate;
    info.channels = input.channels;
    info.format = ChooseFormat(path, input, encoding);
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        std::remove(tempPath_.c_str());
        throw ToolError("cannot write '" + path + "': " + sf_strerror(nullptr));
    }
    // Clip float-to-integer conversion instead of wrapping.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioWriter::~AudioWriter() {
    if (file_) sf_close(file_);
    if (!committed_) std::remove(tempPath_.c_str());
}

void AudioWriter::Write(const float* interleaved, int64_t frames) {
    if (sf_writef_float(file_, interleaved, frames) != frames)
        throw ToolError("write error in '" + path_ + "': " + sf_strerror(file_));
}

void AudioWriter::Commit() {
    sf_write_sync(file_);
    if (sf_close(file_) != 0) {
        file_ = nullptr;
        throw ToolError("cannot finish '" + path_ + "'");
    }
    file_ = nullptr;
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0)
        throw ToolError("cannot write '" + path_ + "': " + std::strerror(errno));
    committed_ = true;
}

}  // namespace tavio
