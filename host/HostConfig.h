// The host's configuration file: lines "key = value", '#' starts a comment.
//   vendor = 0x1234                 supported USB vendor (default: the build's)
//   kernelRelease = 13.0.0          release the host declares (default: uname)
//   daemonSocket = /run/tavio.sock  companion service socket the plug-in wakes
//   bus = session | system          bus on which the registry is exported
//   lowLatency = true | false       capture latency mode pushed to every plug-in object
//   constantLatency = true | false  with lowLatency: one delay for every capture path
//   model.0x0a01.micBoost = 200     device configuration of one model
//   model.0x0a01.speakerBoost = 150
//   model.0x0a01.EQAfter = 1000,60,50,4000,-30,25
//   model.*.micBoost = 150          for every model without its own value
// Numbers are decimal or 0x-hexadecimal. Parsing allocates; control thread only.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavio {

class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "micBoost", "speakerBoost": one number; "EQAfter": a list.
using ConfigEntry = std::pair<std::string, std::vector<int64_t>>;

struct HostConfig {
    std::optional<uint16_t> vendor;
    std::string kernelRelease;
    std::string daemonSocket;
    bool systemBus = false;
    bool lowLatency = false;
    bool constantLatency = false;
    std::map<int32_t, std::map<std::string, std::vector<int64_t>>> models;   // -1: every model

    // The configuration of one model: its own keys, then the keys of "*" it lacks.
    std::vector<ConfigEntry> forModel(uint16_t model) const;
};

// Throws HostError "<name>:<line>: <what>" for a malformed line or unknown key.
HostConfig ParseHostConfig(std::istream& in, const std::string& name);
// Reads the file; a missing file gives the defaults, an unreadable one throws.
HostConfig LoadHostConfig(const std::string& path);
// $XDG_CONFIG_HOME/tavio/taviod.conf, else ~/.config/tavio/taviod.conf.
std::string DefaultHostConfigPath();

}  // namespace tavio
