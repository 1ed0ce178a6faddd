// Writes the Turtle files of tavio.lv2 (manifest.ttl, tavio.ttl, presets.ttl)
// from the port table and the equalizer preset table.
//   tavio_lv2_ttl OUT_DIR BINARY_NAME
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <cstdlib>
#include <string>

#include "settings/EQPresets.h"
#include "lv2/Ports.h"

namespace {

using namespace tavio::lv2;

// Turtle prefixes hold only within one document, so each of the three files starts with this same
// block.
const char* const kPrefixes =
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix xsd:   <http://www.w3.org/2001/XMLSchema#> .\n\n";

std::string Uri(const PluginInfo& p) { return std::string(kUriBase) + p.slug; }

// Keeps the value a decimal in Turtle, where a bare 15 would be an integer: 15 becomes "15.0". Six
// significant digits also hide the float's rounding, so 31.7f prints as "31.7". Text that already
// has a point or an exponent is left alone.
std::string Number(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// "Hip-Hop" -> "hip-hop", "R&B" -> "r-b".
std::string Slug(const char* name) {
    std::string s;
    for (const char* c = name; *c != '\0'; ++c) {
        // The cast matters because the ctype functions are undefined for negative char values.
        // Other characters become a single dash per run, and none at the start. Names that differ
        // only in punctuation share a slug, and so a preset URI.
        if (std::isalnum(static_cast<unsigned char>(*c)))
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        else if (!s.empty() && s.back() != '-')
            s += '-';
    }
    return s;
}

// Writes one port as a blank node in the plug-in's port list. A null control marks an audio port,
// which gets no range or unit. The closing mark depends on last: a comma continues the list, a
// full stop ends the plug-in's whole statement.
void WritePort(std::ostream& o, uint32_t index, PortType type, const char* symbol, const char* name, const PortInfo* control,
               bool last) {
    o << "        [\n";
    switch (type) {
    case PortType::AudioIn: o << "            a lv2:AudioPort , lv2:InputPort ;\n"; break;
    case PortType::AudioOut: o << "            a lv2:AudioPort , lv2:OutputPort ;\n"; break;
    case PortType::ControlIn: o << "            a lv2:ControlPort , lv2:InputPort ;\n"; break;
    case PortType::ControlOut: o << "            a lv2:ControlPort , lv2:OutputPort ;\n"; break;
    }
    o << "            lv2:index " << index << " ;\n"
      << "            lv2:symbol \"" << symbol << "\" ;\n"
      << "            lv2:name \"" << name << "\"";
    // Every control output is declared as the latency port, so an output with another meaning
    // would need a branch of its own. Its range in the port table is not written.
    if (control != nullptr && type == PortType::ControlOut) {
        o << " ;\n            lv2:designation lv2:latency ;\n"
          << "            lv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
          << "            units:unit units:frame";
    } else if (control != nullptr) {
        o << " ;\n            lv2:default " << Number(control->def) << " ;\n"
          << "            lv2:minimum " << Number(control->min) << " ;\n"
          << "            lv2:maximum " << Number(control->max);
        // The order matters little for "eq", which is toggled and lacks the underscore anyway. The
        // search matches only at position 0, so "eq_31hz" gets decibels while "mic_gain" and
        // "speaker_gain" get a plain coefficient.
        if (control->toggled) o << " ;\n            lv2:portProperty lv2:toggled";
        else if (std::string(symbol).rfind("eq_", 0) == 0) o << " ;\n            units:unit units:db";
        else o << " ;\n            units:unit units:coef";
    }
    o << "\n        ]" << (last ? " .\n" : " ,\n");
}

void WritePlugin(std::ostream& o, const PluginInfo& p) {
    o << "<" << Uri(p) << ">\n"
      << "    a lv2:Plugin , " << (p.kind == Kind::Capture ? "lv2:FilterPlugin" : "lv2:EQPlugin") << " ;\n"
      << "    doap:name \"" << p.name << "\" ;\n"
      << "    lv2:project <" << kUriBase << "> ;\n"
      << "    lv2:optionalFeature lv2:hardRTCapable ;\n"
      << "    lv2:port\n";
    // One index runs through inputs, outputs and controls, and must number them as ConnectPort
    // decodes them. For capture-stereo that gives inputs 0 and 1, outputs 2 and 3, and controls 4
    // to 12, with latency last.
    uint32_t index = 0;
    for (uint32_t c = 0; c < p.channels; ++c, ++index)
        WritePort(o, index, PortType::AudioIn, AudioSymbol(p.channels, c, true),
                  p.channels == 1 ? "Input" : (c == 0 ? "Left input" : "Right input"), nullptr, false);
    for (uint32_t c = 0; c < p.channels; ++c, ++index)
        WritePort(o, index, PortType::AudioOut, AudioSymbol(p.channels, c, false),
                  p.channels == 1 ? "Output" : (c == 0 ? "Left output" : "Right output"), nullptr, false);
    const PortInfo* controls = p.kind == Kind::Capture ? kCaptureControlPorts : kRenderControlPorts;
    const uint32_t n = p.kind == Kind::Capture ? uint32_t{kCapControls} : uint32_t{kRenControls};
    for (uint32_t i = 0; i < n; ++i, ++index)
        WritePort(o, index, controls[i].type, controls[i].symbol, controls[i].name, &controls[i], i + 1 == n);
    o << "\n";
}

// Binary mode keeps the line ends as "\n" on every platform, and an existing file is replaced. If
// the path cannot be opened, for instance because the directory does not exist, the stream stays
// failed and the result is false.
bool Write(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

}  // namespace

// Builds all three texts in memory before touching the disk. Exit codes are 2 for wrong usage, 1
// for a failed write and 0 for success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tavio_lv2_ttl OUT_DIR BINARY_NAME\n";
        return 2;
    }
    // The binary name goes into the manifest unescaped as a relative reference, so it must be
    // valid between angle brackets and is resolved against the manifest's own location.
    const std::string dir = argv[1], binary = argv[2];

    std::string manifest = kPrefixes;
    for (const PluginInfo& p : kPlugins)
        manifest += "<" + Uri(p) + ">\n    a lv2:Plugin ;\n    lv2:binary <" + binary + "> ;\n    rdfs:seeAlso <tavio.ttl> .\n\n";
    // Hosts discover presets through the manifest, so each is announced here and its values follow
    // in presets.ttl. Both places must build the same URI, hence the same Slug call. Only the
    // render plug-ins have band ports, so only they are listed.
    for (int r = 0; r < tavio::kNumEQPresets; ++r) {
        manifest += "<" + std::string(kUriBase) + "preset/" + Slug(tavio::g_EQPresetNames[r]) + ">\n    a pset:Preset ;\n";
        for (const PluginInfo& p : kPlugins)
            if (p.kind == Kind::Render) manifest += "    lv2:appliesTo <" + Uri(p) + "> ;\n";
        manifest += "    rdfs:seeAlso <presets.ttl> .\n\n";
    }

    std::ostringstream plugins;
    plugins << kPrefixes << "<" << kUriBase << ">\n    a doap:Project ;\n    doap:name \"Tavio\" .\n\n";
    for (const PluginInfo& p : kPlugins) WritePlugin(plugins, p);

    // A preset sets the ten bands, in the pane's tenths of a dB.
    std::string presets = kPrefixes;
    for (int r = 0; r < tavio::kNumEQPresets; ++r) {
        presets += "<" + std::string(kUriBase) + "preset/" + Slug(tavio::g_EQPresetNames[r]) + ">\n    a pset:Preset ;\n";
        for (const PluginInfo& p : kPlugins)
            if (p.kind == Kind::Render) presets += "    lv2:appliesTo <" + Uri(p) + "> ;\n";
        presets += "    rdfs:label \"" + std::string(tavio::g_EQPresetNames[r]) + "\" ;\n    lv2:port\n";
        for (int b = 0; b < tavio::kNumEQBands; ++b) {
            const long tenths = tavio::g_EQPresets[r][b];
            char value[32];
            // The sign is printed apart from the digits, since -5 / 10 is 0 and would lose it: -5
            // gives "-0.5" and -35 gives "-3.5". Integer arithmetic keeps the tenths exact.
            std::snprintf(value, sizeof value, "%s%ld.%ld", tenths < 0 ? "-" : "", std::labs(tenths) / 10, std::labs(tenths) % 10);
            // Ports are named by symbol, not index, so one preset fits both mono and stereo
            // although their band indices differ. The preset's band order must follow the port
            // table's, from "eq_31hz" upward.
            presets += std::string("        [\n            lv2:symbol \"") + kRenderControlPorts[kRenBand0 + b].symbol +
                       "\" ;\n            pset:value " + value + "\n        ]" + (b + 1 == tavio::kNumEQBands ? " .\n\n" : " ,\n");
        }
    }

    // Stops at the first failure; files written before it stay in place.
    const bool ok = Write(dir + "/manifest.ttl", manifest) && Write(dir + "/tavio.ttl", plugins.str()) &&
                    Write(dir + "/presets.ttl", presets);
    if (!ok) {
        std::cerr << "tavio_lv2_ttl: cannot write into " << dir << "\n";
        return 1;
    }
    return 0;
}
