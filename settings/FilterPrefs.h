// The pane's settings record and its file: 28 signed 32-bit little-endian words, 112 bytes, no
// header. The file's folder is a setting; by default $XDG_CONFIG_HOME/tavio (or ~/.config/tavio).
// Kept by the pane and by the tool's set --save, read by the host. The file functions do blocking
// I/O: never call them on an audio thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavio {

struct tagFilterPrefs {
    int32_t bLumora = 0;
    int32_t bLumoraAggressive = 0;
    int32_t bVextor2 = 0;
    int32_t bVextor3 = 0;
    int32_t bBeamForming = 0;  // never read or set by the pane; written back as read
    int32_t bLumoraRender = 0;
    int32_t bLumoraAggressiveRender = 0;
    int32_t bEQEnabled = 0;
    int32_t iEQValues[10] = {};  // tenths of a dB, band 0 (31 Hz) first
    int32_t bANC = 0;
    int32_t reserved[9] = {};  // never interpreted; written back as read
};
static_assert(sizeof(tagFilterPrefs) == 112, "the record is the 112-byte file image");

constexpr size_t kFilterPrefsBytes = 112;
using FilterPrefsImage = std::array<uint8_t, kFilterPrefsBytes>;

constexpr const char* kSettingsFileName = "TavioUSBAudioPlugin.dat";

// Byte offsets of the fields in the image.
constexpr size_t kOffsetLumora = 0, kOffsetLumoraAggressive = 4, kOffsetVextor2 = 8, kOffsetVextor3 = 12,
                 kOffsetBeamForming = 16, kOffsetLumoraRender = 20, kOffsetLumoraAggressiveRender = 24,
                 kOffsetEQEnabled = 28, kOffsetEQValues = 32, kOffsetANC = 72, kOffsetReserved = 76;

FilterPrefsImage EncodeFilterPrefs(const tagFilterPrefs& prefs);
tagFilterPrefs DecodeFilterPrefs(const FilterPrefsImage& image);

// $XDG_CONFIG_HOME/tavio when set and absolute, else $HOME/.config/tavio; empty when neither exists.
std::string DefaultSettingsFolder();

// Reads at most 112 bytes from the start of the file into image (the rest stays as it is);
// false when the file cannot be opened.
bool ReadSettingsImage(const std::string& path, FilterPrefsImage& image);

// Writes the 112 bytes through a temporary file in the same folder and a rename, so the file is
// either the old or the new image, never a short one. Creates the folder (and its parents) when
// missing. False when the file cannot be written; the old file then stays.
bool WriteSettingsImage(const std::string& folder, const std::string& path, const FilterPrefsImage& image);

// The capture latency mode, kept beside the 112-byte file (whose layout stays) in a small text
// file of the same folder: lines "lowLatency = true|false" and "constantLatency = true|false".
constexpr const char* kLatencyFileName = "TavioLatency.conf";
struct LatencyPrefs {
    bool lowLatency = false;
    bool constantLatency = false;
    bool operator==(const LatencyPrefs&) const = default;
};
// A missing file, an unknown line or another value reads as off.
LatencyPrefs ReadLatencyPrefs(const std::string& path);
// Written like WriteSettingsImage: a temporary file and a rename.
bool WriteLatencyPrefs(const std::string& folder, const std::string& path, const LatencyPrefs& prefs);

}  // namespace tavio
