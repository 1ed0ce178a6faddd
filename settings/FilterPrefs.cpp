/*
 * Turns the settings record into its byte image and back, and moves that image and the small
 * latency text file to and from disk. Encoding and decoding go word by word through explicit
 * offsets, so the file does not depend on the machine's byte order. Both writers share one path:
 * create the folder, fill a temporary file, then rename it over the target. No state is kept
 * between calls, and failures come back as false or as default values.
 */
#include "settings/FilterPrefs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavio {

namespace {

// Shifts an unsigned copy so that negative values give defined bytes, lowest first: -60 is stored
// as C4 FF FF FF.
void PutWord(FilterPrefsImage& image, size_t offset, int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    for (size_t b = 0; b < 4; ++b) image[offset + b] = static_cast<uint8_t>(u >> (8 * b));
}

int32_t GetWord(const FilterPrefsImage& image, size_t offset) {
    uint32_t u = 0;
    for (size_t b = 0; b < 4; ++b) u |= static_cast<uint32_t>(image[offset + b]) << (8 * b);
    return static_cast<int32_t>(u);
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& folder) {
    // Also ends a save early when no default folder could be found and the caller passes that
    // empty name on.
    if (folder.empty()) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = folder.find_last_of('/');
    // Parents are made first; the recursion stops at a folder that exists, at the root or at a
    // relative name without a slash.
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
    // EEXIST covers a folder that another process created after the stat above.
    return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// write may accept only part of the data, so the loop advances by what was taken until nothing is
// left; a signal before any byte is written just repeats the call.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Each of the 28 words has its own place: iEQValues[3], for example, lands at byte 32 + 4 * 3 =
// 44. A changed offset must change in the decoder too, which it does through the shared constants.
FilterPrefsImage EncodeFilterPrefs(const tagFilterPrefs& p) {
    FilterPrefsImage image{};
    PutWord(image, kOffsetLumora, p.bLumora);
    PutWord(image, kOffsetLumoraAggressive, p.bLumoraAggressive);
    PutWord(image, kOffsetVextor2, p.bVextor2);
    PutWord(image, kOffsetVextor3, p.bVextor3);
    PutWord(image, kOffsetBeamForming, p.bBeamForming);
    PutWord(image, kOffsetLumoraRender, p.bLumoraRender);
    PutWord(image, kOffsetLumoraAggressiveRender, p.bLumoraAggressiveRender);
    PutWord(image, kOffsetEQEnabled, p.bEQEnabled);
    for (size_t n = 0; n < 10; ++n) PutWord(image, kOffsetEQValues + 4 * n, p.iEQValues[n]);
    PutWord(image, kOffsetANC, p.bANC);
    for (size_t n = 0; n < 9; ++n) PutWord(image, kOffsetReserved + 4 * n, p.reserved[n]);
    return image;
}

// Values pass through unchecked and unnormalised, so encoding the result again gives the same 112
// bytes.
tagFilterPrefs DecodeFilterPrefs(const FilterPrefsImage& image) {
    tagFilterPrefs p;
    p.bLumora = GetWord(image, kOffsetLumora);
    p.bLumoraAggressive = GetWord(image, kOffsetLumoraAggressive);
    p.bVextor2 = GetWord(image, kOffsetVextor2);
    p.bVextor3 = GetWord(image, kOffsetVextor3);
    p.bBeamForming = GetWord(image, kOffsetBeamForming);
    p.bLumoraRender = GetWord(image, kOffsetLumoraRender);
    p.bLumoraAggressiveRender = GetWord(image, kOffsetLumoraAggressiveRender);
    p.bEQEnabled = GetWord(image, kOffsetEQEnabled);
    for (size_t n = 0; n < 10; ++n) p.iEQValues[n] = GetWord(image, kOffsetEQValues + 4 * n);
    p.bANC = GetWord(image, kOffsetANC);
    for (size_t n = 0; n < 9; ++n) p.reserved[n] = GetWord(image, kOffsetReserved + 4 * n);
    return p;
}

std::string DefaultSettingsFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tavio";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/tavio";
    return {};
}

// True says only that the file opened. The count read is ignored, so the caller must fill image
// with its defaults beforehand.
bool ReadSettingsImage(const std::string& path, FilterPrefsImage& image) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    (void)std::fread(image.data(), 1, image.size(), f);
    std::fclose(f);
    return true;
}

namespace {

bool WriteFileAtomically(const std::string& folder, const std::string& path, const void* data, size_t size) {
    if (!MakeFolders(folder)) return false;
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file readable by its owner only, so the mode is widened here. The fsync
    // comes before the rename so that the new name does not reach the disk ahead of its data.
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, static_cast<const uint8_t*>(data), size) && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed write.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
    if (!ok) ::unlink(name.data());
    return ok;
}

}  // namespace

bool WriteSettingsImage(const std::string& folder, const std::string& path, const FilterPrefsImage& image) {
    return WriteFileAtomically(folder, path, image.data(), image.size());
}

LatencyPrefs ReadLatencyPrefs(const std::string& path) {
    LatencyPrefs prefs;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return prefs;
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string text;
        // Dropping blanks and line ends lets "lowLatency = true" match the compact form compared
        // below; the match is case-sensitive.
        for (const char* c = line; *c != '\0'; ++c)
            if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') text += *c;
        if (text == "lowLatency=true") prefs.lowLatency = true;
        if (text == "constantLatency=true") prefs.constantLatency = true;
    }
    std::fclose(f);
    return prefs;
}

bool WriteLatencyPrefs(const std::string& folder, const std::string& path, const LatencyPrefs& prefs) {
    const std::string text = std::string("lowLatency = ") + (prefs.lowLatency ? "true" : "false") +
                             "\nconstantLatency = " + (prefs.constantLatency ? "true" : "false") + "\n";
    return WriteFileAtomically(folder, path, text.data(), text.size());
}

}  // namespace tavio
