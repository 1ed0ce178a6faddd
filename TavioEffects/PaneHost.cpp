/*
 * Formats one integer, double or text argument into a string: numbers go through snprintf, while
 * text is substituted by hand so that %@ works too.
 */
#include "TavioEffects/PaneHost.h"

#include <cstdio>
#include <vector>

namespace tavio {

namespace {
template <typename T>
std::string FormatWithC(const std::string& format, T value) {
    // The first pass only measures; the buffer then adds one byte for snprintf's terminator, which
    // the result leaves out.
    const int n = std::snprintf(nullptr, 0, format.c_str(), value);
    if (n < 0) return {};
    std::vector<char> out(static_cast<size_t>(n) + 1);
    std::snprintf(out.data(), out.size(), format.c_str(), value);
    return std::string(out.data(), static_cast<size_t>(n));
}
}  // namespace

std::string PaneHost::formatInteger(const std::string& format, int value) { return FormatWithC(format, value); }

std::string PaneHost::formatDouble(const std::string& format, double value) { return FormatWithC(format, value); }

std::string PaneHost::formatText(const std::string& format, const std::string& text) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // A lone % at the end is copied as it stands.
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '@' || format[i + 1] == 's') { out += text; ++i; continue; }
            if (format[i + 1] == '%') { out += '%'; ++i; continue; }
        }
        out += format[i];
    }
    return out;
}

}  // namespace tavio
