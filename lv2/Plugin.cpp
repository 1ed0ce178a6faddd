// The LV2 entry: descriptors of the four plug-ins of tavio.lv2 over the
// per-instance processing of Instance.h.
#include <lv2/core/lv2.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lv2/Instance.h"
#include "lv2/Ports.h"

namespace tavio::lv2 {
namespace {

// One plug-in instance as the host holds it. Instantiate fills exactly one of capture and render,
// and the other functions tell the kinds apart by that pointer or by info->kind. ConnectPort only
// stores host addresses here; Run reads the controls through them on each call, so the host keeps
// ownership of those buffers. A mono instance leaves the second in and out entries null.
struct Handle {
    const PluginInfo* info;
    std::unique_ptr<CaptureInstance> capture;
    std::unique_ptr<RenderInstance> render;
    const float* in[2] = {};
    float* out[2] = {};
    const float* controls[kRenControls] = {};  // the larger of the two control sets
    float* latency = nullptr;
};

// An unconnected control port reads as its default.
float Value(const float* port, const PortInfo& info) { return port != nullptr ? *port : info.def; }
// The threshold is strict: exactly 0.5 counts as off. An unconnected switch takes its default, so
// capture noise reduction is on and the other switches are off.
bool On(const float* port, const PortInfo& info) { return Value(port, info) > 0.5f; }

LV2_Handle Instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const*) {
    const PluginInfo* info = nullptr;
    for (const PluginInfo& p : kPlugins)
        if (std::string(kUriBase) + p.slug == descriptor->URI) info = &p;
    // Written as a negated range so that a NaN rate fails too, and checked before the cast to int,
    // which is undefined for values out of range.
    if (info == nullptr || !(rate > 0.0 && rate < 1e6)) return nullptr;
    try {
        auto h = std::make_unique<Handle>();
        h->info = info;
        const int r = static_cast<int>(rate);
        if (info->kind == Kind::Capture)
            h->capture = std::make_unique<CaptureInstance>(r, info->channels);
        else
            h->render = std::make_unique<RenderInstance>(r, info->channels);
        // Ownership passes to the host as a plain pointer; Cleanup takes it back.
        return h.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ConnectPort(LV2_Handle instance, uint32_t port, void* data) {
    auto* h = static_cast<Handle*>(instance);
    const uint32_t ch = h->info->channels;
    if (port < ch) {
        h->in[port] = static_cast<const float*>(data);
        return;
    }
    if (port < 2 * ch) {
        h->out[port - ch] = static_cast<float*>(data);
        return;
    }
    // The audio ports are gone by now, so the subtraction cannot wrap. For render-stereo the first
    // control is port 4: port 8 gives control 4, the first band, and port 18 gives control 14, the
    // latency output. Higher indices match neither branch below and are ignored.
    const uint32_t control = port - FirstControl(ch);
    const uint32_t latency = h->info->kind == Kind::Capture ? uint32_t{kCapLatency} : uint32_t{kRenLatency};
    if (control == latency)
        h->latency = static_cast<float*>(data);
    else if (control < latency)
        h->controls[control] = static_cast<const float*>(data);
}

void Activate(LV2_Handle instance) {
    auto* h = static_cast<Handle*>(instance);
    if (h->capture) h->capture->Activate();
    if (h->render) h->render->Activate();
}

void Run(LV2_Handle instance, uint32_t frames) {
    auto* h = static_cast<Handle*>(instance);
    // Each control is read once, before processing, so one set of values holds for the whole call
    // however many blocks it completes.
    const float* const* c = h->controls;
    uint32_t latency;
    if (h->capture) {
        auto on = [c](uint32_t i) { return On(c[i], kCaptureControlPorts[i]); };
        const CaptureSwitches s{on(kCapNR),  on(kCapNRAggressive), on(kCapFFTBeamformer), on(kCapMultiBand),
                                on(kCapANC), on(kCapLowLatency),   on(kCapConstantLatency)};
        latency = h->capture->Run(h->in, h->out, frames, s, Value(c[kCapMicGain], kCaptureControlPorts[kCapMicGain]));
    } else {
        auto on = [c](uint32_t i) { return On(c[i], kRenderControlPorts[i]); };
        float bands[10];
        for (uint32_t b = 0; b < 10; ++b) bands[b] = Value(c[kRenBand0 + b], kRenderControlPorts[kRenBand0 + b]);
        const RenderSwitches s{on(kRenNR), on(kRenNRAggressive)};
        latency = h->render->Run(h->in, h->out, frames, s, Value(c[kRenSpeakerGain], kRenderControlPorts[kRenSpeakerGain]),
                                 on(kRenEQ), bands);
    }
    // Written on every call, because the latency depends on the switches just read.
    if (h->latency != nullptr) *h->latency = static_cast<float>(latency);
}

void Cleanup(LV2_Handle instance) { delete static_cast<Handle*>(instance); }

// Each descriptor points into the string beside it, so the object must stay where it was built: a
// copy or move would leave the URI pointers aimed at the old strings.
struct Descriptors {
    std::string uris[kNumPlugins];
    LV2_Descriptor d[kNumPlugins];
    Descriptors() {
        for (uint32_t i = 0; i < kNumPlugins; ++i) {
            uris[i] = std::string(kUriBase) + kPlugins[i].slug;
            d[i] = LV2_Descriptor{uris[i].c_str(), Instantiate, ConnectPort, Activate, Run, nullptr, Cleanup, nullptr};
        }
    }
};

}  // namespace
}  // namespace tavio::lv2

// The static is built on the first call and lives on, so returned pointers stay valid. Hosts count
// up from 0 until they get null.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    static const tavio::lv2::Descriptors descriptors;
    return index < tavio::lv2::kNumPlugins ? &descriptors.d[index] : nullptr;
}
