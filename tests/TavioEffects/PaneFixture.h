// A pane with the fake host, the fake view connected, a fake registry installed as the transport
// of the user-side registry calls, and a private settings folder.
#pragma once

#include "FakePaneHost.h"
#include "FakeRegistry.h"
#include "TavioEffects/PosixHttpLoader.h"
#include "TavioEffects/TavioEffectsPref.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tavio::test {

// A fresh folder below the system's temporary folder, removed with the object.
class TempFolder {
public:
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and pattern holds the
    // real name afterwards.
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavio-pane-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    // Owner rights come back first so that a folder left read-only can still be emptied. The
    // error_code overloads keep failures from throwing out of a destructor.
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// 32-bit little-endian word at a byte offset.
inline int32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    // Collecting in an unsigned word keeps a high top byte away from the sign bit. Bytes 00 01 00
    // 00 give 256; at() throws if the buffer is too short.
    uint32_t u = 0;
    for (size_t b = 0; b < 4; ++b) u |= static_cast<uint32_t>(bytes.at(offset + b)) << (8 * b);
    return static_cast<int32_t>(u);
}

inline void PutWordAt(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
    for (size_t b = 0; b < 4; ++b) bytes.at(offset + b) = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * b));
}

class PaneTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the log exists before the host and view that take
    // it. The pane gets a folder that does not exist yet and loads nothing here: a test first
    // writes its file and adds plug-ins, then calls mainViewDidLoad.
    PaneTest() : host(log), view(log), loader(queue) {
        registry = std::make_shared<FakeRegistryTransport>(log);
        SetRegistryTransport(registry);
        pane = std::make_unique<TavioEffectsPref>(host, loader);
        pane->setSettingsFolder(folder.path + "/config/tavio");
        view.connect(*pane);
    }
    ~PaneTest() override {
        // The pane goes while its host, view and fake transport are still alive. The transport is
        // global, so it is replaced afterwards to keep this fake out of later tests.
        pane.reset();
        SetRegistryTransport(MakeInProcessRegistryTransport());
    }

    std::string settingsFile() const { return pane->settingsFilePath(); }
    std::vector<uint8_t> settingsBytes() const { return ReadFileBytes(settingsFile()); }
    void writeSettings(const std::vector<uint8_t>& bytes) {
        std::filesystem::create_directories(pane->settingsFolder());
        WriteFileBytes(settingsFile(), bytes);
    }
    uint64_t addPlugin() { return registry->addEntry(FakeRegistryTransport::PluginChain()); }

    TempFolder folder;
    EventLog log;
    FakePaneHost host;
    FakeView view;
    MainThreadQueue queue;
    PosixHttpLoader loader;
    std::shared_ptr<FakeRegistryTransport> registry;
    std::unique_ptr<TavioEffectsPref> pane;
};

}  // namespace tavio::test
