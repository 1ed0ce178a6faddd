// taviod: the driver stand-in. It creates one plug-in object per supported
// device, calls its hooks as the USB audio driver would, and exports the
// registry on D-Bus so the pane and `tavio list/set/get` reach the objects.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "host/FileDevice.h"
#include "host/HostConfig.h"
#include "host/HostDevice.h"
#include "host/HostSettings.h"
#include "host/PipeWireHost.h"
#include "host/PwProps.h"
#include "platform/Sysctl.h"
#include "platform/dbus/DBusMeters.h"
#include "platform/dbus/DBusRegistry.h"

namespace {

// SIGINT and SIGTERM, blocked in every thread, are taken by one waiting thread.
class QuitSignal {
public:
    // Must run before any thread starts: new threads inherit the signal mask of their creator, and
    // a thread with SIGINT or SIGTERM unblocked would take the default action and end the process
    // instead of leaving the signal to sigwait.
    QuitSignal() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    void startWaiter() {
        waiter_ = std::thread([this] {
            int sig = 0;
            sigwait(&set_, &sig);
            quit_.store(true);
        });
        // Detached because sigwait may never return: a run that ends when its file ends would hang
        // in a join, and destroying a joinable std::thread terminates the process.
        waiter_.detach();
    }
    const std::atomic<bool>& flag() const { return quit_; }
    // Polls the flag, so the return comes up to about 50 ms after the signal. The flag is never
    // cleared; a signal that arrived earlier makes this return at once.
    void waitForQuit() const {
        while (!quit_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    sigset_t set_;
    std::atomic<bool> quit_{false};
    std::thread waiter_;
};

// The latest levels per device entry and direction, for the meters signal:
// from this process's own devices while their buffers flow, and from the live
// host's workers (kept 1 s, so a worker that stopped drops out).
class LevelTable {
public:
    void put(uint64_t entryID, bool capture, const tavio::MeterSnapshot& in, const tavio::MeterSnapshot& out) {
        std::lock_guard<std::mutex> g(lock_);
        table_[{entryID, capture}] = {in, out, std::chrono::steady_clock::now()};
    }
    void read(std::vector<tavio::MeterReading>& out) {
        const auto add = [&out](uint64_t id, bool capture, const tavio::MeterSnapshot& i, const tavio::MeterSnapshot& o) {
            const auto d = [](float dB) { return static_cast<double>(dB); };
            out.push_back({id, capture ? tavio::dbus::kMicrophone : tavio::dbus::kSpeakers, d(i.rmsDb), d(i.peakDb),
                           d(i.floorDb), d(o.rmsDb), d(o.peakDb), d(o.floorDb)});
        };
        tavio::HostDevice::ForEach([&add](const tavio::HostDevice& device) {
            const auto c = device.captureLevels(), r = device.renderLevels();
            if (c.in.blocks > 0) add(device.entryID(), true, c.in, c.out);
            if (r.in.blocks > 0) add(device.entryID(), false, r.in, r.out);
        });
        std::lock_guard<std::mutex> g(lock_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = table_.begin(); it != table_.end();) {
            if (now - it->second.at > std::chrono::seconds(1)) {
                it = table_.erase(it);
                continue;
            }
            add(it->first.first, it->first.second, it->second.in, it->second.out);
            ++it;
        }
    }

private:
    struct Levels {
        tavio::MeterSnapshot in, out;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex lock_;
    std::map<std::pair<uint64_t, bool>, Levels> table_;
};

}  // namespace

int main(int argc, char** argv) {
    QuitSignal quit;   // before any thread starts

    CLI::App app{"Host daemon: plays the USB audio driver for supported devices and exports the registry on D-Bus"};
    std::string configPath = tavio::DefaultHostConfigPath(), busName = tavio::dbus::kBusName, vendorText;
    tavio::FileDeviceOptions file;
    bool simulate = false, hold = false;
    unsigned model = 0x0001;
    int workerFd = -1;
    tavio::WorkerStream stream;
    std::string direction = "capture", positions;
    app.add_option("--config", configPath, "configuration file")->capture_default_str();
    app.add_option("--vendor", vendorText, "supported USB vendor identifier (overrides the configuration)");
    app.add_option("--bus-name", busName, "well-known name on the bus")->capture_default_str();
    auto* fileOpt = app.add_option("--file", file.input, "play a simulated device from this sound file instead of PipeWire");
    app.add_option("--out", file.output, "where --file writes the processed sound")->needs(fileOpt);
    app.add_flag("--render", file.render, "--file runs the render (playback) path instead of capture")->needs(fileOpt);
    app.add_option("--frames", file.frames, "--file: frames per buffer")->check(CLI::Range(1, 65536))->capture_default_str();
    app.add_flag("--realtime", file.realtime, "--file: pace buffers at the file's rate");
    app.add_flag("--simulate", simulate, "host one simulated device without audio until SIGINT or SIGTERM")
        ->excludes(fileOpt);
    app.add_flag("--hold", hold, "--file: stay on the bus after the file ends, until SIGINT or SIGTERM");
    app.add_option("--model", model, "USB model identifier of the simulated device")->capture_default_str();
    // A worker process, started by the live host for one node (not for users).
    auto* workerOpt = app.add_option("--worker", workerFd, "")->group("");
    app.add_option("--node", stream.peer, "")->group("")->needs(workerOpt);
    app.add_option("--node-name", stream.peerName, "")->group("")->needs(workerOpt);
    app.add_option("--node-description", stream.description, "")->group("")->needs(workerOpt);
    app.add_option("--direction", direction, "")->group("")->check(CLI::IsMember({"capture", "render"}))->needs(workerOpt);
    app.add_option("--channels", stream.channels, "")->group("")->check(CLI::Range(1, 8))->needs(workerOpt);
    app.add_option("--positions", positions, "")->group("")->needs(workerOpt);
    CLI11_PARSE(app, argc, argv);
    if (!file.input.empty() && file.output.empty()) {
        std::fprintf(stderr, "taviod: --file needs --out\n");
        return 2;
    }

    try {
        const tavio::HostConfig config = tavio::LoadHostConfig(configPath);
        uint16_t vendor = config.vendor.value_or(com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID());
        if (!vendorText.empty()) {
            std::istringstream in("vendor = " + vendorText);
            vendor = *tavio::ParseHostConfig(in, "--vendor").vendor;
        }
        com_Korvane_driver_TavioUSBAudioPlugin::setSupportedVendorID(vendor);
        if (!config.kernelRelease.empty()) tavio::SetDeclaredKernelRelease(config.kernelRelease);
        if (!config.daemonSocket.empty()) com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(config.daemonSocket);

        if (workerFd >= 0) {
            fcntl(workerFd, F_SETFD, FD_CLOEXEC);
            fcntl(workerFd, F_SETFL, fcntl(workerFd, F_GETFL) | O_NONBLOCK);
            stream.capture = direction == "capture";
            stream.model = static_cast<uint16_t>(model);
            stream.positions = tavio::ParsePositions(positions);
            stream.positions.resize(stream.channels);
            for (uint32_t c = 0; c < stream.channels; ++c)
                if (stream.positions[c].empty()) stream.positions[c] = "AUX" + std::to_string(c);
            tavio::PipeWireWorkerOptions options;
            options.vendor = vendor;
            options.config = config;
            options.stream = stream;
            options.controlFd = workerFd;
            return tavio::RunPipeWireWorker(options);
        }
        if (!std::filesystem::exists(configPath))
            std::fprintf(stderr, "taviod: no configuration file at %s: defaults\n", configPath.c_str());

        tavio::DBusRegistryService service(config.systemBus ? tavio::DBusBus::System : tavio::DBusBus::Session, busName);
        LevelTable levels;
        tavio::DBusMeterService meters(service, [&levels](std::vector<tavio::MeterReading>& out) { levels.read(out); });

        if (simulate || !file.input.empty()) {
            quit.startWaiter();
            const auto m = static_cast<uint16_t>(model);
            tavio::HostDevice device(vendor, m, config.forModel(m));
            device.pushLatencyMode(tavio::LatencyMode(config));
            service.sync();
            std::fprintf(stderr, "taviod: simulated device (vendor 0x%04x, model 0x%04x): plug-in entry %llu\n", vendor, m,
                         static_cast<unsigned long long>(device.entryID()));
            if (!file.input.empty()) {
                const int64_t frames = tavio::RunFileDevice(device, file, quit.flag());
                std::fprintf(stderr, "taviod: %lld frames processed into %s\n", static_cast<long long>(frames),
                             file.output.c_str());
                if (hold) quit.waitForQuit();
            } else {
                quit.waitForQuit();
            }
            return 0;
        }

        tavio::PipeWireHostOptions options;
        options.vendor = vendor;
        options.config = config;
        options.configPath = configPath;
        options.devicesChanged = [&service] { service.sync(); };
        options.entryChanged = [&service](uint64_t entryID) { service.propertiesChanged(entryID); };
        options.levels = [&levels](uint64_t entryID, bool capture, const tavio::MeterSnapshot& in,
                                   const tavio::MeterSnapshot& out) { levels.put(entryID, capture, in, out); };
        return tavio::RunPipeWireHost(options);
    } catch (const tavio::HostError& e) {
        std::fprintf(stderr, "taviod: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "taviod: %s\n", e.what());
        return 1;
    }
}
