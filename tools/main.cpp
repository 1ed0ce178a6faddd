// tavio: runs sound files through the plug-in exactly as the USB audio driver
// would, and demonstrates every processing path on a synthetic recording.
#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "tools/Demo.h"
#include "tools/Process.h"
#include "tools/RegistryClient.h"

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Voice and playback enhancement for USB headsets: offline processing through the plug-in"};
    app.require_subcommand(1);

    tavio::ProcessOptions options;
    std::vector<std::string> files, sets, configs;
    std::string outDir, settingsFile;
    bool keepFormat = false;
    // A simulated device of the supported vendor unless told otherwise.
    unsigned vendor = com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), model = 0x0001;

    auto* process = app.add_subcommand("process", "Process IN into OUT, or every IN into DIR with -o");
    process->add_option("files", files, "IN OUT, or IN... with -o DIR")->required();
    process->add_option("-o,--output-dir", outDir, "write each output into this folder, under its input's name");
    process->add_option("--frames", options.frames, "frames per buffer handed to the plug-in")
        ->check(CLI::Range(1, 1 << 16))->capture_default_str();
    process->add_flag("--render", options.render, "run the render (playback) path instead of capture");
    process->add_option("--set", sets, "a setting as the pane sends it, e.g. Lumora=false or EQ3=-25 (repeatable)")
        ->allow_extra_args(false);
    process->add_option("--settings", settingsFile, "a pane settings file (112 bytes) to push as the pane does at load");
    process->add_option("--config", configs, "device configuration before init: micBoost=N, speakerBoost=N, EQAfter=f,g,w,...")
        ->allow_extra_args(false);
    process->add_option("--kernel-release", options.device.kernelRelease, "kernel release the host declares, e.g. 13.0.0");
    process->add_option("--vendor", vendor, "USB vendor identifier of the simulated device")->capture_default_str();
    process->add_option("--model", model, "USB model identifier of the simulated device")->capture_default_str();
    auto* lowFlag = process->add_flag("--low-latency", options.lowLatency,
                      "capture with the least queue delay each path allows (the same filtering, delivered earlier)");
    process->add_flag("--constant-latency", options.constantLatency,
                      "with --low-latency: one delay for every path, the slowest one's")
        ->needs(lowFlag);
    process->add_flag("--keep-format", keepFormat, "write the input's sample format instead of float");
    process->add_flag("-q,--quiet", options.quiet, "no progress bar and no summary");

    tavio::DemoOptions demo;
    auto* demoCmd = app.add_subcommand("demo", "Synthesise a two-microphone recording and run every path on it");
    demoCmd->add_option("-o,--output-dir", demo.folder, "folder for the recording, the outputs and the picture")
        ->capture_default_str();
    demoCmd->add_option("--seconds", demo.seconds, "length of the recording")->check(CLI::Range(2.0, 600.0));
    demoCmd->add_option("--rate", demo.rate, "sample rate")->check(CLI::IsMember({44100, 48000}))->capture_default_str();

    // Registry client over D-Bus (talks to taviod).
    tavio::RegistryClientOptions registry;
    std::string assignment, key;
    auto* listCmd = app.add_subcommand("list", "List the plug-in objects on the bus and their settings");
    auto* setCmd = app.add_subcommand("set", "Send one setting as the pane does, e.g. Lumora=false or EQ3=-25");
    setCmd->add_option("setting", assignment, "KEY=VALUE")->required();
    setCmd->add_flag("--save", registry.save, "also write it into the pane's settings file");
    setCmd->add_option("--settings-folder", registry.settingsFolder, "folder of that file (default: $XDG_CONFIG_HOME/tavio)");
    auto* getCmd = app.add_subcommand("get", "Print one property of the plug-in objects");
    getCmd->add_option("key", key, "property key")->required();
    for (auto* cmd : {listCmd, setCmd, getCmd}) {
        cmd->add_option("--device", registry.device, "only this device (its number in `tavio list`)");
        cmd->add_option("--bus-name", registry.busName, "the host's name on the bus")->capture_default_str();
        cmd->add_flag("--system", registry.systemBus, "use the system bus instead of the session bus");
    }

    CLI11_PARSE(app, argc, argv);

    try {
        if (*listCmd) return tavio::RunRegistryList(registry, std::cout);
        if (*setCmd) return tavio::RunRegistrySet(assignment, registry, std::cout);
        if (*getCmd) return tavio::RunRegistryGet(key, registry, std::cout);
        options.device.vendorId = static_cast<uint16_t>(vendor);
        options.device.modelId = static_cast<uint16_t>(model);
        if (*demoCmd) return tavio::RunDemo(demo, options.device);

        options.encoding = keepFormat ? tavio::OutputEncoding::SameAsInput : tavio::OutputEncoding::Float;
        for (const auto& c : configs) options.device.configuration.push_back(tavio::ParseConfig(c));
        if (!settingsFile.empty()) options.settings = tavio::SettingsFromFile(settingsFile);
        for (const auto& s : sets) options.settings.push_back(tavio::ParseSetting(s));

        std::vector<std::pair<std::string, std::string>> jobs;
        if (!outDir.empty()) {
            if (!IsDirectory(outDir)) throw tavio::ToolError("output folder '" + outDir + "' does not exist", 2);
            for (const auto& in : files) jobs.emplace_back(in, outDir + "/" + BaseName(in));
        } else {
            if (files.size() != 2) throw tavio::ToolError("expected IN OUT (or IN... -o DIR)", 2);
            jobs.emplace_back(files[0], files[1]);
        }
        for (const auto& [in, out] : jobs) {
            const auto summary = tavio::ProcessFile(in, out, options);
            if (!options.quiet) tavio::PrintSummary(in, out, options, summary);
        }
        return 0;
    } catch (const tavio::ToolError& e) {
        std::fprintf(stderr, "tavio: %s\n", e.what());
        return e.code;
    }
}
