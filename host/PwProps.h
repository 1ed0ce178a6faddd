// Small helpers over PipeWire property dictionaries, shared by the supervisor
// and its workers. Control threads only (they allocate).
#pragma once

#include <spa/utils/dict.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tavio {

using Props = std::map<std::string, std::string>;

inline Props ToMap(const spa_dict* dict) {
    Props out;
    if (dict == nullptr) return out;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) out[item->key] = item->value != nullptr ? item->value : "";
    return out;
}

inline std::string Get(const Props& p, const char* key) {
    const auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}

// "0x046d" or "1133"; -1 when absent or malformed.
inline long ParseIdText(const std::string& text) {
    if (text.empty()) return -1;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    return end != text.c_str() && *end == '\0' && v >= 0 && v <= 0xFFFF ? v : -1;
}

// "[ FL FR ]", "FL,FR" -> {"FL", "FR"}.
inline std::vector<std::string> ParsePositions(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char ch : text + " ") {
        if (ch == '[' || ch == ']' || ch == ',' || ch == ' ') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    return out;
}

}  // namespace tavio
