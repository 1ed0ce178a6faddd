/*
 * Runs a sound file through one device, buffer by buffer and in place, until the file ends or quit
 * is set.
 */
#include "host/FileDevice.h"

#include <chrono>
#include <thread>
#include <vector>

#include "driver/AudioFile.h"

namespace tavio {

int64_t RunFileDevice(HostDevice& device, const FileDeviceOptions& options, const std::atomic<bool>& quit) {
    try {
        AudioReader reader(options.input);
        const AudioFormat& format = reader.format();
        AudioWriter writer(options.output, format, OutputEncoding::Float);
        const auto channels = static_cast<uint32_t>(format.channels);
        std::vector<float> buffer(static_cast<std::size_t>(options.frames) * channels);

        device.setFormat(static_cast<uint32_t>(format.rate), channels);
        device.start();
        int64_t done = 0;
        const auto begin = std::chrono::steady_clock::now();
        while (!quit.load(std::memory_order_relaxed)) {
            const int64_t n = reader.Read(buffer.data(), options.frames);
            if (n <= 0) break;
            const auto frames = static_cast<uint32_t>(n);
            if (options.render)
                device.processRender(buffer.data(), frames, channels);
            else
                device.processCapture(buffer.data(), frames, channels);
            writer.Write(buffer.data(), n);
            done += n;
            // The deadline comes from the total frame count and the start time, so rounding and
            // late wake-ups do not add up: after 48000 frames at 48000 Hz it is exactly one second
            // after begin.
            if (options.realtime)
                std::this_thread::sleep_until(begin + std::chrono::microseconds(done * 1000000 / format.rate));
        }
        // Reached at the end of the file and after quit alike, so an early quit still commits the
        // frames written so far.
        device.stop();
        writer.Commit();
        return done;
    } catch (const ToolError& e) {
        // Callers then need to handle only HostError for trouble with the files.
        throw HostError(e.what());
    }
}

}  // namespace tavio
