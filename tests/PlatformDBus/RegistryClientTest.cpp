// The tool's registry subcommands against plug-in objects that this process hosts on a private
// bus: `tavio list` names each device, `tavio set --save` also writes the pane's settings file,
// refused settings change neither the file nor the devices.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "PlatformDBus/PrivateBus.h"
#include "platform/dbus/DBusRegistry.h"

namespace {

// The initialiser runs before main, so the bus is registered before any test can start. GoogleTest
// takes ownership of the pointer. SetUp puts the bus address into this process's environment, and
// each tool started by Tool() inherits it from there, which is how both sides meet on the same
// bus.
[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new testutil::PrivateBus);

struct ToolRun {
    int code;
    std::string out;   // stdout and stderr
};

// Runs the tool through a shell: env goes in front as an assignment that holds for this one
// command, and args is split at spaces, so neither may contain characters the shell would
// interpret. The code is the tool's exit status, or -1 if the pipe could not be opened or the tool
// did not exit normally.
ToolRun Tool(const std::string& args, const std::string& env = "") {
    const std::string cmd = env + " " + TAVIO_TOOL_PATH + " " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ToolRun r{-1, {}};
    char buf[512];
    while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) r.out += buf;
    const int status = f != nullptr ? pclose(f) : -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A missing file gives an empty vector, so comparing with an expected 112-byte image fails rather
// than throws.
std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stores v as four little-endian bytes, whatever the host's byte order: -25 is 0xFFFFFFE7 and
// becomes E7 FF FF FF. An offset too close to the end throws from at() instead of writing past the
// vector.
void PutWord(std::vector<uint8_t>& b, size_t offset, int32_t v) {
    for (size_t i = 0; i < 4; ++i) b.at(offset + i) = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

class RegistryClient : public ::testing::Test {
protected:
    RegistryClient() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavio-client-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards.
        // A failure throws because GoogleTest's fatal assertions cannot be used in a constructor.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        // The path is a static setting shared by the whole process, so it is set before the first
        // plug-in is initialised. It points into the fresh folder, where no test creates such a
        // socket; the destructor puts the normal path back.
        com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(folder_ + "/no-daemon.socket");
        for (uint16_t model : {0x0a01, 0x0a02}) {
            auto* p = new com_Korvane_driver_TavioUSBAudioPlugin();
            EXPECT_EQ(p->pluginInit(nullptr, com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), model),
                      kIOReturnSuccess);
            plugins_.push_back(p);
        }
        service_ = std::make_unique<tavio::DBusRegistryService>();
        service_->sync();
    }
    ~RegistryClient() override {
        // The service goes first, while the plug-ins it serves still exist. Left to the member's
        // own destruction, it would go only after this body had already released them.
        service_.reset();
        for (auto* p : plugins_) {
            p->pluginStop();
            p->terminate();
            p->release();
        }
        com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(kTavioDaemonSocketPath);
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // What a plug-in object publishes for a key, as `tavio get` would print it.
    static std::string Published(const IORegistryEntry* e, const char* key) {
        // A property of any other type ends up as "(absent)", just like a missing one. Numbers are
        // read as 32 unsigned bits and turned back to signed, so 0xFFFFFFE7 gives "-25".
        const OSObject* o = e->getProperty(key);
        if (const auto* b = safeMetaCast<OSBoolean>(o)) return b->isTrue() ? "true" : "false";
        if (const auto* n = safeMetaCast<OSNumber>(o)) return std::to_string(static_cast<int32_t>(n->unsigned32BitValue()));
        return "(absent)";
    }

    std::string folder_;
    // Raw pointers, each holding the reference from new until the destructor releases it. The
    // order counts: index 0 is model 0x0a01 and is expected as "device 0" in the list.
    std::vector<com_Korvane_driver_TavioUSBAudioPlugin*> plugins_;
    std::unique_ptr<tavio::DBusRegistryService> service_;
};

// Only the first plug-in gets the host's properties; the second stays bare, so one run of the tool
// covers both forms of the heading.
TEST_F(RegistryClient, ListNamesEachDeviceAndSaysWhenTheHostGaveNoName) {
    auto* named = plugins_[0];
    named->setProperty("DeviceName", "Tavio H7 Headset");
    OSPtr<OSArray> nodes = OSArray::withCapacity(2);
    for (const char* n : {"alsa_input.usb-Korvane_H7-00.mono-fallback", "alsa_output.usb-Korvane_H7-00.analog-stereo"})
        nodes->setObject(OSString::withCString(n).get());
    named->setProperty("Nodes", nodes.get());
    OSPtr<OSArray> processed = OSArray::withCapacity(1);
    processed->setObject(OSString::withCString("tavio.processed.source.1").get());
    named->setProperty("ProcessedNodes", processed.get());
    named->setProperty("idVendor", 0x1234ull, 32);
    named->setProperty("idProduct", 0x0a01ull, 32);

    const ToolRun r = Tool("list");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string first = "device 0: com_Korvane_driver_TavioUSBAudioPlugin\n"
                              "  entry " + std::to_string(named->getRegistryEntryID()) + ", vendor 0x1234, model 0x0a01\n"
                              "  name: Tavio H7 Headset\n"
                              "  nodes: alsa_input.usb-Korvane_H7-00.mono-fallback, alsa_output.usb-Korvane_H7-00.analog-stereo\n"
                              "  processed nodes: tavio.processed.source.1\n";
    // This plug-in was also initialised with a vendor and a model, yet its entry line ends after
    // the id: the heading shows those two only when they are published as properties.
    const std::string second = "device 1: com_Korvane_driver_TavioUSBAudioPlugin\n"
                               "  entry " + std::to_string(plugins_[1]->getRegistryEntryID()) + "\n"
                               "  name: (not published by the host)\n"
                               "  nodes: (not published by the host)\n"
                               "  processed nodes: (not published by the host)\n";
    // rfind with position 0 matches only at the very start of the output. The second heading is
    // searched for anywhere, since the first device's settings come before it.
    EXPECT_EQ(r.out.rfind(first, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(second), std::string::npos) << r.out;
    // The settings follow, without repeating what the heading shows.
    EXPECT_NE(r.out.find("  Lumora = true\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  EQ9 = 0\n"), std::string::npos) << r.out;
    for (const char* shown : {"DeviceName =", "Nodes =", "idVendor ="}) EXPECT_EQ(r.out.find(shown), std::string::npos) << shown;
}

TEST_F(RegistryClient, SetWithSaveWritesTheSettingIntoThePanesFile) {
    // A file as the pane left it: reserved words, the beamforming word it never reads, a flag
    // held as 256, a band.
    std::vector<uint8_t> pane(112, 0);
    // Word 0 is the Lumora switch. The bands start at byte 32, four bytes each, so band 7 lies at
    // byte 60. The odd values must come back bit for bit: a tool that tidied 256 into 1 would fail
    // the comparison below.
    PutWord(pane, 0, 1);
    PutWord(pane, 16, 0x5a5a1234);
    PutWord(pane, 20, 256);
    PutWord(pane, 32 + 4 * 7, -50);
    // Nine different values fill bytes 76 to 111, the end of the file, so a word that was cleared,
    // moved or swapped shows up.
    for (size_t i = 0; i < 9; ++i) PutWord(pane, 76 + 4 * i, static_cast<int32_t>(0xdead0000u + i));
    // No file: the pane's defaults, capture noise reduction on.
    std::vector<uint8_t> defaults(112, 0);
    PutWord(defaults, 0, 1);

    const struct {
        const char* name;
        const char* setting;
        bool fileBefore;       // the pane's file exists
        bool defaultFolder;    // found through XDG_CONFIG_HOME rather than --settings-folder
        size_t offset;         // the word that changes
        int32_t word;
        const char* key;       // what every device then publishes
        const char* published;
    } cases[] = {
        {"band into the pane's file", "EQ3=-25", true, false, 32 + 4 * 3, -25, "EQ3", "-25"},
        {"switch into the pane's file", "Lumora=false", true, false, 0, 0, "Lumora", "false"},
        {"a short file reads as the pane reads it", "ANC=on", true, false, 72, 1, "ANC", "true"},
        {"no file, default folder", "ANC=on", false, true, 72, 1, "ANC", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the table numbers the folders, so no case sees another's
        // file: the first uses "/0/settings", the last "/3/config/tavio".
        const std::string dir = folder_ + "/" + std::to_string(&c - cases) + (c.defaultFolder ? "/config/tavio" : "/settings");
        const std::string file = dir + "/TavioUSBAudioPlugin.dat";
        // The case's name decides this, so renaming the third case without the word "short" would
        // turn it into a full-length one.
        const bool shortFile = std::string(c.name).find("short") != std::string::npos;
        std::vector<uint8_t> before = c.fileBefore ? pane : defaults;
        if (c.fileBefore) {
            std::filesystem::create_directories(dir);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(before.data()), shortFile ? 40 : 112);
            // Bytes past the 40 on disk are expected as zeros, not as the defaults, and the saved
            // file must have the full 112 bytes again. Band 7 at byte 60 is lost this way, while
            // the 256 at byte 20 stays.
            if (shortFile) std::fill(before.begin() + 40, before.end(), 0);
        }
        // Cutting six characters removes "/tavio", as XDG_CONFIG_HOME names the parent folder.
        // That folder does not exist yet in this case, so the tool has to create it.
        const ToolRun r = c.defaultFolder ? Tool(std::string("set ") + c.setting + " --save",
                                             "XDG_CONFIG_HOME=" + dir.substr(0, dir.size() - 6))
                                      : Tool(std::string("set ") + c.setting + " --save --settings-folder " + dir);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find("saved in " + file), std::string::npos) << r.out;
        std::vector<uint8_t> want = before;
        PutWord(want, c.offset, c.word);
        EXPECT_EQ(Bytes(file), want);
        for (const auto* p : plugins_) EXPECT_EQ(Published(p, c.key), c.published);
        // Nothing but the file itself is left in the folder (the temporary went by rename).
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    }
}

// The latency mode has no place in the 112-byte file: --save keeps it in the
// latency file beside it, as the settings window does, the other line as read.
TEST_F(RegistryClient, SaveKeepsTheLatencyModeInItsOwnFile) {
    const std::string dir = folder_ + "/latency", file = dir + "/TavioLatency.conf";
    std::filesystem::create_directories(dir);
    std::ofstream(file) << "lowLatency = true\nconstantLatency = false\n";
    const ToolRun r = Tool("set ConstantLatency=true --save --settings-folder " + dir);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("saved in " + file), std::string::npos) << r.out;
    std::ifstream in(file);
    // The extra parentheses around the first iterator keep this a variable; without them it would
    // declare a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "lowLatency = true\nconstantLatency = true\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/TavioUSBAudioPlugin.dat"));
    for (const auto* p : plugins_) EXPECT_EQ(Published(p, "ConstantLatency"), "true");
}

TEST_F(RegistryClient, RefusedSettingsLeaveTheFileAndTheDevicesAsTheyWere) {
    const std::string dir = folder_ + "/settings", file = dir + "/TavioUSBAudioPlugin.dat";
    std::filesystem::create_directories(dir);
    // 0x11 in every byte matches neither the defaults nor a zeroed file, so any rewrite would be
    // noticed.
    std::vector<uint8_t> bytes(112, 0x11);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 112);
    // One case leaves out --save, so a band gain out of range must be refused even when no file is
    // involved. Quellix=true is refused for the file's sake, and the devices must then not take it
    // either.
    const struct {
        const char* args;
        const char* message;   // start of the output
    } cases[] = {
        {"set Bogus=1 --save", "tavio: unknown setting 'Bogus'"},
        {"set Lumora=2 --save", "tavio: setting 'Lumora' is a switch"},
        {"set EQ3=loud --save", "tavio: setting 'EQ3' is a band gain"},
        {"set EQ3=151 --save", "tavio: setting 'EQ3' is a band gain"},
        {"set EQ3=-151", "tavio: setting 'EQ3' is a band gain"},
        {"set Quellix=true --save", "tavio: setting 'Quellix' has no place in the settings file"},
        {"set EQ3=-25 --save --device 0", "tavio: --save keeps the settings of every device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = Tool(std::string(c.args) + " --settings-folder " + dir);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out;
        EXPECT_EQ(Bytes(file), bytes);
        for (const auto* p : plugins_) {
            // These are the values the devices publish before any setting is made, so a refused
            // command that was partly applied, such as EQ3=-25 on device 0, would show here.
            EXPECT_EQ(Published(p, "EQ3"), "0");
            EXPECT_EQ(Published(p, "Lumora"), "true");
            EXPECT_EQ(Published(p, "Quellix"), "false");
        }
    }
}

}  // namespace
