// The pane's settings file: any bytes read as the 112-byte record, decoded and
// encoded again (the image comes back unchanged), and turned into the requests
// the pane sends after loading it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/FilterPrefs.h"
#include "tools/Process.h"

namespace {
std::string TempPath() {
    char pattern[] = "/tmp/tavio-fuzz-settings-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    return pattern;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = TempPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    tavio::FilterPrefsImage image{};
    if (!tavio::ReadSettingsImage(path, image)) std::abort();
    const tavio::FilterPrefsImage again = tavio::EncodeFilterPrefs(tavio::DecodeFilterPrefs(image));
    if (again != image) std::abort();
    try {
        (void)tavio::SettingsFromFile(path);
    } catch (const tavio::ToolError&) {
        // A file the tool refuses, with its message.
    }
    return 0;
}
