// Names of the registry on the bus. The host owns kBusName and exports an
// org.freedesktop.DBus.ObjectManager at kRootPath; the root entry is the object
// at kRootPath and every registered service one object below it. Each object
// carries kEntryInterface:
//   property EntryID      t      the entry's identifier
//   property ClassName    s      its own class
//   property ClassChain   as     its class first, the root class last
//   property Properties   a{sv}  the property table (PropertiesChanged after every set request)
//   method   SetProperties(v request) -> u status   delivered as the request to the entry's handler
//   method   ChildEntryIDs() -> at                  entries below it, in registration order
// Values: boolean b, number x (signed 64 bits; the plug-in reads 32 of them;
// i is accepted too), string s, array av, dictionary a{sv}.
#pragma once

#include <cstdint>
#include <string>

namespace tavio::dbus {

inline constexpr const char* kBusName = "com.korvane.Tavio";
inline constexpr const char* kRootPath = "/com/korvane/Tavio/registry";
inline constexpr const char* kEntryInterface = "com.korvane.Tavio.RegistryEntry";

inline std::string EntryPath(uint64_t entryID) { return std::string(kRootPath) + "/entry" + std::to_string(entryID); }

}  // namespace tavio::dbus
