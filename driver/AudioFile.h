// Streaming sound-file input and output through libsndfile. Output goes to a
// temporary file beside the target and is renamed into place only by Commit(),
// so a failed or interrupted run never leaves a partial output file.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavio {

// A failure the tool reports in one line and turns into a non-zero exit code.
class ToolError : public std::runtime_error {
public:
    ToolError(const std::string& message, int exitCode = 1) : std::runtime_error(message), code(exitCode) {}
    int code;
};

struct AudioFormat {
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;
    int sndFormat = 0;  // libsndfile major | subtype
};

class AudioReader {
public:
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    const AudioFormat& format() const { return format_; }
    // Reads up to `frames` interleaved frames; returns the frames read (0 at the end).
    int64_t Read(float* interleaved, int64_t frames);

private:
    std::string path_;
    SNDFILE* file_ = nullptr;
    AudioFormat format_;
};

// How the output's sample format is chosen.
enum class OutputEncoding { Float, SameAsInput };

// Where the samples go.
enum class OutputTarget {
    Replace,  // a temporary file beside the path, renamed over it by Commit()
    Stream,   // written straight into what the path names (a device, a pipe); "-" is standard output
};

class AudioWriter {
public:
    // The container comes from the file name's extension (.wav, .flac, .aiff/.aif;
    // anything else is written as WAV). A WAV whose `input.frames` would pass the
    // format's 4 GiB limit is written as RF64.
    AudioWriter(const std::string& path, const AudioFormat& input, OutputEncoding encoding,
                OutputTarget target = OutputTarget::Replace);
    ~AudioWriter();  // removes the temporary file unless committed
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void Write(const float* interleaved, int64_t frames);
    // Closes the file and renames it into place.
    void Commit();
    bool rf64() const { return rf64_; }

private:
    std::string path_;
    std::string tempPath_;
    SNDFILE* file_ = nullptr;
    bool committed_ = false;
    bool rf64_ = false;
};

// Removes the temporary file of the writer in progress when SIGINT, SIGTERM or
// SIGHUP arrives, then lets the signal end the process as it would have.
void RemoveTemporaryOnSignals();

}  // namespace tavio
