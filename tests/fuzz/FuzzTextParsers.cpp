// The text parsers a user feeds: `--set` and `--config` assignments of the tool
// and the host's taviod.conf. Each either parses or throws its own error type;
// any other exception or a crash is a finding.
#include <sstream>
#include <string>

#include "driver/AudioFile.h"
#include "host/HostConfig.h"
#include "tools/Process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0: (void)tavio::ParseSetting(text); break;
        case 1: (void)tavio::ParseConfig(text); break;
        default: {
            std::istringstream in(text);
            const tavio::HostConfig c = tavio::ParseHostConfig(in, "fuzz.conf");
            for (const auto& [model, entries] : c.models) (void)c.forModel(static_cast<uint16_t>(model));
            break;
        }
        }
    } catch (const tavio::ToolError&) {
    } catch (const tavio::HostError&) {
    }
    return 0;
}
