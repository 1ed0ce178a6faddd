/*
 * Turns the text of the configuration into a HostConfig and works out which device keys apply to a
 * model. Each line loses its comment and outer blanks, is split at the first equals sign and is
 * matched against the known keys; the first bad line ends the parse with an exception. Model lines
 * go into a map keyed by model number, where -1 stands for the wildcard because no 16-bit id can
 * equal it. A repeated key replaces the earlier value.
 */
#include "host/HostConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavio {

namespace {

// Carriage returns count as blanks, so files with CRLF line ends parse as well.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Accepts only text that is a number from end to end and leaves value untouched on failure: "0x10"
// gives 16, "010" gives 10, and "12a" fails.
bool ParseInteger(const std::string& text, int64_t& value) {
    const std::string t = Trim(text);
    if (t.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    // Decimal, or hexadecimal after 0x; a leading zero is not octal.
    const std::size_t digits = t[0] == '-' ? 1 : 0;
    // A digit must follow the prefix. A bare "0x" is read as decimal, stops at the x and is
    // rejected below.
    const bool hex = t.size() > digits + 2 && t[digits] == '0' && (t[digits + 1] == 'x' || t[digits + 1] == 'X');
    const long long v = std::strtoll(t.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == t.c_str() || *end != '\0') return false;
    value = v;
    return true;
}

bool ParseId(const std::string& text, uint16_t& id) {
    int64_t v = 0;
    // The range is checked before narrowing; 65536 would otherwise turn into id 0.
    if (!ParseInteger(text, v) || v < 0 || v > 0xFFFF) return false;
    id = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// Own keys win one by one, not as a set: with micBoost 200 for the model, and micBoost 150 and
// speakerBoost 100 under "*", the result is 200 and 100.
std::vector<ConfigEntry> HostConfig::forModel(uint16_t model) const {
    std::vector<ConfigEntry> out;
    const auto own = models.find(model);
    if (own != models.end())
        for (const auto& [k, v] : own->second) out.emplace_back(k, v);
    const auto any = models.find(-1);
    if (any != models.end())
        for (const auto& [k, v] : any->second)
            if (own == models.end() || own->second.find(k) == own->second.end()) out.emplace_back(k, v);
    return out;
}

HostConfig ParseHostConfig(std::istream& in, const std::string& name) {
    HostConfig c;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        // Always throws, so the code after each call can rely on the check having passed.
        const auto fail = [&](const std::string& what) {
            throw HostError(name + ":" + std::to_string(n) + ": " + what);
        };
        const auto hash = line.find('#');
        // Cuts at the first '#' wherever it stands, so no value can contain one.
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) fail("expected key = value");
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "vendor") {
            uint16_t v = 0;
            if (!ParseId(value, v)) fail("vendor must be a number from 0 to 0xffff");
            c.vendor = v;
        } else if (key == "kernelRelease") {
            c.kernelRelease = value;
        } else if (key == "daemonSocket") {
            c.daemonSocket = value;
        } else if (key == "bus") {
            if (value != "session" && value != "system") fail("bus must be session or system");
            c.systemBus = value == "system";
        } else if (key == "lowLatency" || key == "constantLatency") {
            if (value != "true" && value != "false") fail(key + " must be true or false");
            (key == "lowLatency" ? c.lowLatency : c.constantLatency) = value == "true";
        } else if (key.rfind("model.", 0) == 0) {
            // 6 is the length of "model.". For "model.0x0a01.micBoost" the next dot is at 12,
            // which yields "0x0a01" and "micBoost".
            const auto dot = key.find('.', 6);
            if (dot == std::string::npos) fail("expected model.<id>.<key>");
            const std::string modelText = key.substr(6, dot - 6), item = key.substr(dot + 1);
            int32_t model = -1;
            if (modelText != "*") {
                uint16_t m = 0;
                if (!ParseId(modelText, m)) fail("model '" + modelText + "' is not a number from 0 to 0xffff");
                model = m;
            }
            if (item != "micBoost" && item != "speakerBoost" && item != "EQAfter")
                fail("unknown device key '" + item + "' (micBoost, speakerBoost, EQAfter)");
            std::vector<int64_t> values;
            std::stringstream list(value);
            // An empty value yields no parts and is caught below; an empty part, as in "1,,2",
            // fails as a non-integer, while a single trailing comma adds nothing.
            for (std::string part; std::getline(list, part, ',');) {
                int64_t v = 0;
                if (!ParseInteger(part, v)) fail("'" + Trim(part) + "' is not an integer");
                values.push_back(v);
            }
            if (values.empty()) fail("'" + item + "' needs a value");
            if (item != "EQAfter" && values.size() != 1) fail("'" + item + "' takes one number");
            c.models[model][item] = values;
        } else {
            fail("unknown key '" + key + "'");
        }
    }
    return c;
}

HostConfig LoadHostConfig(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        if (errno == ENOENT) return HostConfig{};
        throw HostError("cannot read " + path + ": " + std::strerror(errno));
    }
    return ParseHostConfig(file, path);
}

std::string DefaultHostConfigPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tavio/taviod.conf";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/tavio/taviod.conf";
}

}  // namespace tavio
