// taviod: the driver stand-in. It creates one plug-in object per supported
// device, calls its hooks as the USB audio driver would, and exports the
// registry on D-Bus so the pane and `tavio list/set/get` reach the objects.
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "host/FileDevice.h"
#include "host/HostConfig.h"
#include "host/HostDevice.h"
#include "host/PipeWireHost.h"
#include "platform/Sysctl.h"
#include "platform/dbus/DBusMeters.h"
#include "platform/dbus/DBusRegistry.h"

namespace {

// SIGINT and SIGTERM, blocked in every thread, are taken by one waiting thread.
class QuitSignal {
public:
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
        waiter_.detach();
    }
    const std::atomic<bool>& flag() const { return quit_; }
    void waitForQuit() const {
        while (!quit_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    sigset_t set_;
    std::atomic<bool> quit_{false};
    std::thread waiter_;
};

// The levels of every device of this process, both directions, for the meters signal.
void ReadAllLevels(std::vector<tavio::MeterReading>& out) {
    tavio::HostDevice::ForEach([&out](const tavio::HostDevice& device) {
        const auto add = [&](const char* direction, const tavio::HostDevice::DirectionLevels& l) {
            out.push_back({device.entryID(), direction, l.in.rmsDb, l.in.peakDb, l.in.floorDb, l.out.rmsDb,
                           l.out.peakDb, l.out.floorDb});
        };
        add(tavio::dbus::kMicrophone, device.captureLevels());
        add(tavio::dbus::kSpeakers, device.renderLevels());
    });
}

}  // namespace

int main(int argc, char** argv) {
    QuitSignal quit;   // before any thread starts

    CLI::App app{"Host daemon: plays the USB audio driver for supported devices and exports the registry on D-Bus"};
    std::string configPath = tavio::DefaultHostConfigPath(), busName = tavio::dbus::kBusName, vendorText;
    tavio::FileDeviceOptions file;
    bool simulate = false, hold = false;
    unsigned model = 0x0001;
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

        tavio::DBusRegistryService service(config.systemBus ? tavio::DBusBus::System : tavio::DBusBus::Session, busName);
        tavio::DBusMeterService meters(service, ReadAllLevels);

        if (simulate || !file.input.empty()) {
            quit.startWaiter();
            const auto m = static_cast<uint16_t>(model);
            tavio::HostDevice device(vendor, m, config.forModel(m));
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
        options.devicesChanged = [&service] { service.sync(); };
        return tavio::RunPipeWireHost(options);
    } catch (const tavio::HostError& e) {
        std::fprintf(stderr, "taviod: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "taviod: %s\n", e.what());
        return 1;
    }
}
