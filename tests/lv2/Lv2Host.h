// A minimal LV2 host for tests: loads tavio.so with dlopen, instantiates a
// plug-in by URI, connects planar buffers and control values by port symbol
// order, and runs it with any sequence of block sizes.
#pragma once

#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lv2/Ports.h"

namespace lv2test {

using tavio::lv2::kPlugins;
using tavio::lv2::PluginInfo;

class Library {
public:
    // RTLD_NOW resolves every function symbol at load, so an undefined one fails here with
    // dlerror's text and not in the middle of a run. RTLD_LOCAL keeps the module's symbols out of
    // lookups by libraries loaded later.
    explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        entry_ = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle_, "lv2_descriptor"));
        if (entry_ == nullptr) throw std::runtime_error("no lv2_descriptor");
    }
    ~Library() { dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Asks for index 0, 1, 2 and so on until the entry function returns null, which in LV2 marks
    // the end of the list. The descriptor belongs to the module, so the pointer is valid only
    // while this Library lives.
    const LV2_Descriptor* Find(const std::string& uri) const {
        for (uint32_t i = 0;; ++i) {
            const LV2_Descriptor* d = entry_(i);
            if (d == nullptr) return nullptr;
            if (uri == d->URI) return d;
        }
    }

private:
    void* handle_;
    LV2_Descriptor_Function entry_;
};

// Holds a descriptor and an instance whose code lies in the loaded module, so the Library given to
// the constructor must outlive it.
class Plugin {
public:
    Plugin(const Library& lib, const std::string& slug, double rate) {
        for (const PluginInfo& p : kPlugins)
            if (slug == p.slug) info_ = &p;
        if (info_ == nullptr) throw std::runtime_error("unknown plug-in " + slug);
        d_ = lib.Find(std::string(tavio::lv2::kUriBase) + slug);
        if (d_ == nullptr) throw std::runtime_error("descriptor not found: " + slug);
        h_ = d_->instantiate(d_, rate, "", nullptr);
        if (h_ == nullptr) throw std::runtime_error("instantiate failed");
        const bool capture = info_->kind == tavio::lv2::Kind::Capture;
        const tavio::lv2::PortInfo* ports = capture ? tavio::lv2::kCaptureControlPorts : tavio::lv2::kRenderControlPorts;
        const uint32_t n = capture ? uint32_t{tavio::lv2::kCapControls} : uint32_t{tavio::lv2::kRenControls};
        // Sized once, before any port is connected: the plug-in is handed the address of each
        // element, and a later resize could move them.
        controls_.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            controls_[i] = ports[i].def;
            symbols_[ports[i].symbol] = i;
            d_->connect_port(h_, tavio::lv2::FirstControl(info_->channels) + i, &controls_[i]);
        }
        d_->activate(h_);
    }
    ~Plugin() { d_->cleanup(h_); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    uint32_t Channels() const { return info_->channels; }
    // Writes the float the port is connected to, so no call into the plug-in is needed. An unknown
    // symbol throws std::out_of_range.
    void Set(const std::string& symbol, float value) { controls_.at(symbols_.at(symbol)) = value; }
    float Latency() const { return controls_.at(symbols_.at("latency")); }

    // One run on the caller's buffers; allocates nothing.
    void RunOnce(const float* const* in, float* const* out, uint32_t frames) {
        for (uint32_t c = 0; c < Channels(); ++c) {
            // Only the audio ports are reconnected for a run, inputs first and then outputs; the
            // control ports keep their connections from the constructor.
            d_->connect_port(h_, c, const_cast<float*>(in[c]));
            d_->connect_port(h_, Channels() + c, out[c]);
        }
        d_->run(h_, frames);
    }

    // Runs planar input through the plug-in, cutting it into blocks of the
    // given sizes (cycled); in place when asked.
    std::vector<std::vector<float>> Process(const std::vector<std::vector<float>>& in, const std::vector<uint32_t>& sizes,
                                            bool inPlace = false) {
        const size_t frames = in[0].size();
        std::vector<std::vector<float>> out(Channels(), std::vector<float>(frames));
        // An in-place run overwrites this copy, never the caller's input.
        std::vector<std::vector<float>> work = in;
        size_t k = 0;
        for (size_t at = 0; at < frames; ++k) {
            // The last block is cut to what is left: 1000 frames with sizes {100, 33} give seven
            // pairs (931 frames), then one block of 69. At least one size must be nonzero, or the
            // loop never advances.
            const auto n = static_cast<uint32_t>(std::min<size_t>(sizes[k % sizes.size()], frames - at));
            for (uint32_t c = 0; c < Channels(); ++c) {
                float* src = work[c].data() + at;
                d_->connect_port(h_, c, src);
                d_->connect_port(h_, Channels() + c, inPlace ? src : out[c].data() + at);
            }
            d_->run(h_, n);
            at += n;
        }
        return inPlace ? work : out;
    }

private:
    const PluginInfo* info_ = nullptr;
    const LV2_Descriptor* d_ = nullptr;
    LV2_Handle h_ = nullptr;
    std::vector<float> controls_;
    // Maps a symbol to its index in controls_, which is the LV2 port index less FirstControl.
    std::map<std::string, uint32_t> symbols_;
};

}  // namespace lv2test
