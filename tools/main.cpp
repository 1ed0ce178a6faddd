// tavio: runs sound files through the plug-in exactly as the USB audio driver
// would, and demonstrates every processing path on a synthetic recording.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "tools/Batch.h"
#include "tools/Demo.h"
#include "tools/Monitor.h"
#include "tools/Process.h"
#include "tools/RegistryClient.h"

#ifndef TAVIO_VERSION
// Fallback for a build that does not define the macro. A definition passed in must be a quoted
// string literal, because it is appended to a std::string for `--version`.
#define TAVIO_VERSION "unknown"
#endif

namespace {

// Shown as the footer of the `process` help. It is plain text: nothing here ties its ranges and
// defaults to the code that applies them, so a change to a setting's range or to an exit code has
// to be repeated here by hand.
constexpr const char* kSettingsHelp = R"(Settings (--set KEY=VALUE, as the settings pane sends them):
  Capture switches (true/false): Lumora (noise reduction, default on), LumoraAggressive (its aggressive mode),
    Vextor2 (multi-band beamformer), Vextor3 (FFT beamformer), ANC (two-microphone difference), Quellix
    (stored only); the beamformers and ANC need a two-channel file. LowLatency (the least queue delay
    the path allows), ConstantLatency (with LowLatency: the slowest path's delay for every path).
  Render switches (true/false, with --render): LumoraRender (noise reduction), LumoraAggressiveRender,
    EQEnabled (10-band equalizer).
  Bands EQ0 .. EQ9 (31 Hz .. 16 kHz): gain in tenths of a dB, -150 .. +150 (-15.0 .. +15.0 dB); they act
    while EQEnabled is on.
Device configuration (--config KEY=VALUE, read when the device starts):
  micBoost: capture gain in hundredths, 101 .. 3169 (x1.01 .. x31.69); speakerBoost: render gain in
  hundredths, 1 .. 629 (x0.01 .. x6.29); EQAfter=f,g,w[,f,g,w...]: 1 to 10 capture equalizer bands, each
  frequency 30 .. 17000 Hz, gain -300 .. +300 tenths of a dB, width 1 .. 99 hundredths of the frequency;
  it filters while ANC is on. Values outside these ranges are ignored by the device, and the summary says so.
Output: lined up with the input, same length (the processing delay removed, the tail flushed); --raw
  keeps the delay as the driver delivers it. WAV outputs past 4 GiB are written as RF64.
Exit codes: 0 success, 1 a file failed, 2 usage error.)";

}  // namespace

// Works in three stages: declare every subcommand and option, parse, then dispatch on the
// subcommand that was parsed. Help and usage errors return before the dispatch. There, each
// subcommand but `process` returns from its own line, and `process` is what remains at the end.
int main(int argc, char** argv) {
    CLI::App app{"Voice and playback enhancement for USB headsets: offline processing through the plug-in"};
    app.name("tavio");
    // Zero is allowed so that a bare `tavio` gets past the parser and reaches the help branch
    // below, which prints the full help and returns 2.
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", std::string("tavio ") + TAVIO_VERSION);

    // The options declared below keep references to these locals and app.parse() writes through
    // them, so they must stay alive, and in place, until parsing is over.
    tavio::ProcessOptions options;
    std::vector<std::string> files, sets, configs;
    std::string outDir, settingsFile;
    bool keepFormat = false, writeThrough = false;
    // sysconf returns -1 when it can't tell the count; the next line then falls back to one job.
    // This default is not put through the 1 .. 1024 check of `--jobs`, which applies to a value
    // given on the command line.
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int parallel = cores > 0 ? static_cast<int>(cores) : 1;
    // A simulated device of the supported vendor unless told otherwise.
    unsigned vendor = com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), model = 0x0001;

    auto* process = app.add_subcommand("process", "Process IN into OUT, or every IN into DIR with -o");
    process->add_option("files", files, "IN OUT (OUT '-' is standard output), or IN... with -o DIR")->required();
    process->add_option("-o,--output-dir", outDir, "write each output into this folder (created if missing), under its input's name");
    process->add_option("-j,--jobs", parallel, "files processed at once (default: the number of cores)")->check(CLI::Range(1, 1024));
    process->add_flag("--raw", options.raw, "keep the processing delay, as the driver delivers it (output cut at the input's length)");
    process->add_flag("--write-through", writeThrough,
                      "write into an existing device, pipe or symbolic link target instead of refusing it");
    process->add_option("--frames", options.frames, "frames per buffer handed to the plug-in")
        ->check(CLI::Range(1, 1 << 16))->capture_default_str();
    process->add_flag("--render", options.render, "run the render (playback) path instead of capture");
    // Without allow_extra_args(false) an option bound to a vector goes on taking the words after
    // it: in `--set EQ3=-25 in.wav out.wav` both file names would be read as settings. With it,
    // each `--set` takes one value and is repeated for more. `--config` needs the same.
    process->add_option("--set", sets, "a setting as the pane sends it, e.g. Lumora=false or EQ3=-25 (repeatable)")
        ->allow_extra_args(false);
    process->add_option("--settings", settingsFile, "a pane settings file (112 bytes) to push as the pane does at load");
    process->add_option("--config", configs, "device configuration before init: micBoost=N, speakerBoost=N, EQAfter=f,g,w,...")
        ->allow_extra_args(false);
    process->add_option("--kernel-release", options.device.kernelRelease, "kernel release the host declares, e.g. 13.0.0");
    process->add_option("--vendor", vendor, "USB vendor identifier of the simulated device")->capture_default_str();
    process->add_option("--model", model, "USB model identifier of the simulated device")->capture_default_str();
    bool lowLatency = false, constantLatency = false;
    auto* lowFlag = process->add_flag("--low-latency", lowLatency,
                      "capture with the least queue delay each path allows (the same filtering, delivered earlier)");
    // needs() makes the flag without `--low-latency` a parse error, hence exit code 2. It looks at
    // the flags only, not at a LowLatency given through `--set`.
    process->add_flag("--constant-latency", constantLatency,
                      "with --low-latency: one delay for every path, the slowest one's")
        ->needs(lowFlag);
    process->add_flag("--keep-format", keepFormat, "write the input's sample format instead of float");
    process->add_flag("-q,--quiet", options.quiet, "no progress bar, no summary and no analysis");
    process->footer(kSettingsHelp);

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
    auto* monitorCmd = app.add_subcommand("monitor", "Show the host's live input and output levels until Ctrl-C");
    // The four bus commands write into the same `registry` object. They can't disturb one another,
    // since at most one subcommand is accepted per run.
    for (auto* cmd : {listCmd, setCmd, getCmd, monitorCmd}) {
        cmd->add_option("--device", registry.device, "only this device (its number in `tavio list`)");
        cmd->add_option("--bus-name", registry.busName, "the host's name on the bus")->capture_default_str();
        cmd->add_flag("--system", registry.systemBus, "use the system bus instead of the session bus");
    }

    auto* helpCmd = app.add_subcommand("help", "Show this help, or a subcommand's: tavio help process");
    std::string helpTopic;
    helpCmd->add_option("subcommand", helpTopic, "subcommand");

    // A first word that is neither an option nor a subcommand.
    if (argc > 1 && argv[1][0] != '-') {
        // Checked ahead of app.parse() so that the message can name the mistyped word. An empty
        // first argument also lands here, as its first character is the terminator and not '-',
        // and is reported as unknown.
        bool known = false;
        // The filter overload returns the registered subcommands. The overload without arguments
        // returns the ones parsed, which at this point would be an empty list.
        for (const auto* sub : app.get_subcommands([](CLI::App*) { return true; })) known = known || sub->get_name() == argv[1];
        if (!known) {
            std::fprintf(stderr, "tavio: unknown subcommand '%s' (see tavio help)\n", argv[1]);
            return 2;
        }
    }
    try {
        // CLI11 reports help and version requests as exceptions too. Their types derive from
        // ParseError, so the ParseError handler has to stay last or it would turn `--help` into
        // exit code 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints. The value it returns is CLI11's own error number,
        // dropped in favour of the 2 that stands for a usage error here.
        app.exit(e);
        return 2;
    }
    if (*helpCmd || app.get_subcommands().empty()) {
        if (helpTopic.empty()) {
            // The whole tool's help, not that of the help subcommand just parsed.
            std::cout << app.get_formatter()->make_help(&app, "tavio", CLI::AppFormatMode::Normal);
            // After `tavio help` the list holds the help subcommand itself, so the result is 0; it
            // is empty only when no subcommand was given, which counts as a usage error.
            return app.get_subcommands().empty() ? 2 : 0;
        }
        for (auto* sub : app.get_subcommands([](CLI::App*) { return true; }))
            if (sub->get_name() == helpTopic) {
                std::cout << sub->help("tavio");
                return 0;
            }
        std::fprintf(stderr, "tavio: unknown subcommand '%s' (see tavio help)\n", helpTopic.c_str());
        return 2;
    }

    try {
        if (*listCmd) return tavio::RunRegistryList(registry, std::cout);
        if (*setCmd) return tavio::RunRegistrySet(assignment, registry, std::cout);
        if (*getCmd) return tavio::RunRegistryGet(key, registry, std::cout);
        if (*monitorCmd) return tavio::RunMonitor(registry, stdout);
        // Set after the bus commands have returned, as only `demo` and `process` simulate a
        // device. `--vendor` and `--model` belong to `process`, so `demo` runs with their initial
        // values.
        options.device.vendorId = static_cast<uint16_t>(vendor);
        options.device.modelId = static_cast<uint16_t>(model);
        if (*demoCmd) return tavio::RunDemo(demo, options.device);

        options.encoding = keepFormat ? tavio::OutputEncoding::SameAsInput : tavio::OutputEncoding::Float;
        for (const auto& c : configs) options.device.configuration.push_back(tavio::ParseConfig(c));
        // Command-line order is kept and repeats are not merged: `--set EQ3=-25 --set EQ3=10` adds
        // two entries, -25 and then 10.
        for (const auto& s : sets) options.settings.push_back(tavio::ParseSetting(s));
        if (!settingsFile.empty()) {
            std::vector<std::string> warnings;
            auto fromFile = tavio::SettingsFromFile(settingsFile, &warnings);
            // Goes to standard error because standard output may be carrying the sound file (OUT
            // '-'). `--quiet` does not silence it.
            for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
            // The file first, as the pane sends it at load; --set changes follow.
            fromFile.insert(fromFile.end(), options.settings.begin(), options.settings.end());
            options.settings = fromFile;
        }
        // After every other setting, as a client would switch the mode.
        if (lowLatency) options.settings.emplace_back("LowLatency", tavio::SettingValue(true));
        // By now LowLatency has been appended, since the parser refuses this flag without
        // `--low-latency`. Being last, both also follow any contrary `--set`: with `--set
        // LowLatency=false --low-latency` the list holds false, then true.
        if (constantLatency) options.settings.emplace_back("ConstantLatency", tavio::SettingValue(true));
        // The complete job list is planned before the first file is run.
        const auto jobs = tavio::PlanJobs(files, outDir, writeThrough);
        const int code = tavio::RunJobs(jobs, options, parallel);
        // Nothing is left to clean up: skip tearing down the module's processing objects.
        std::fflush(nullptr);
        // _exit runs no destructors or atexit handlers and flushes no stdio buffers, hence the
        // fflush(nullptr) just before, which writes out every open C output stream. Anything added
        // to this path that relies on a destructor to finish its work must be done before this
        // point.
        _exit(code);
    } catch (const tavio::ToolError& e) {
        // A ToolError thrown by any step of the dispatch ends here, and the exception itself
        // carries the exit code.
        std::fprintf(stderr, "tavio: %s\n", e.what());
        return e.code;
    }
}
