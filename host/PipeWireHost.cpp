#include "host/PipeWireHost.h"

#include <pipewire/pipewire.h>
#include <pipewire/filter.h>
#include <spa/param/latency-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "host/HostDevice.h"

namespace tavio {

namespace {

constexpr uint32_t kMaxQuantum = 8192;   // frames; the largest quantum PipeWire schedules
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kDefaultRate = 48000;
constexpr const char* kOwnPrefix = "tavio.";

using Props = std::map<std::string, std::string>;

Props ToMap(const spa_dict* dict) {
    Props out;
    if (dict == nullptr) return out;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) out[item->key] = item->value != nullptr ? item->value : "";
    return out;
}

std::string Get(const Props& p, const char* key) {
    const auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}

// "0x046d" or "1133"; -1 when absent or malformed.
long ParseIdText(const std::string& text) {
    if (text.empty()) return -1;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    return end != text.c_str() && *end == '\0' && v >= 0 && v <= 0xFFFF ? v : -1;
}

// "[ FL FR ]", "FL,FR" -> {"FL", "FR"}.
std::vector<std::string> ParsePositions(const std::string& text) {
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

class Host;

struct PortData {
    uint32_t index;
};

// An object bound for its full properties (a node's or a device's info).
struct Bound {
    Host* host = nullptr;
    uint32_t id = 0;
    bool isNode = false;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Props props;
    bool haveInfo = false;
};

struct Device {
    std::unique_ptr<HostDevice> device;
    uint32_t channels = 2;
    int streams = 0;
};

// One processed node: its filter, its virtual node and the links between them.
struct Stream {
    Host* host = nullptr;
    Device* device = nullptr;
    std::string deviceKey;
    bool capture = true;
    uint32_t peer = SPA_ID_INVALID;
    uint32_t channels = 2;
    std::vector<std::string> positions;
    pw_filter* filter = nullptr;
    spa_hook filterListener{};
    void* inPorts[kMaxChannels] = {};
    void* outPorts[kMaxChannels] = {};
    pw_proxy* virt = nullptr;
    spa_hook virtListener{};
    uint32_t virtId = SPA_ID_INVALID;
    std::vector<pw_proxy*> links;
    bool linked = false;
    std::vector<float> scratch;                  // kMaxQuantum frames, interleaved
    std::atomic<uint32_t> requestedRate{0};      // data thread -> control thread
};

class Host {
public:
    explicit Host(const PipeWireHostOptions& options) : options_(options) {}
    int run();
    void requestFormat() {
        if (!formatPending_.exchange(true, std::memory_order_acq_rel)) pw_loop_signal_event(loop(), formatEvent_);
    }

    // Event callbacks (PipeWire's C interface).
    static void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props);
    static void OnGlobalRemove(void* data, uint32_t id);
    static void OnCoreDone(void* data, uint32_t id, int seq);
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnNodeInfo(void* data, const pw_node_info* info);
    static void OnDeviceInfo(void* data, const pw_device_info* info);
    static void OnProcess(void* data, spa_io_position* position);
    static void OnVirtBound(void* data, uint32_t globalId);
    static void OnFormatEvent(void* data, uint64_t count);
    static void OnSignal(void* data, int signal);

private:
    pw_loop* loop() const { return pw_main_loop_get_loop(mainLoop_); }

    void scheduleReconcile();
    void reconcile();
    void createStream(uint32_t node, const Props& props, const std::string& deviceKey, uint16_t model);
    void destroyStream(uint32_t node);
    void tryLink(Stream& s);
    uint32_t findPort(uint32_t node, bool output, bool monitor, const std::string& channel, uint32_t index) const;
    void destroyAll();

    const PipeWireHostOptions& options_;
    pw_main_loop* mainLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{}, registryListener_{};
    spa_source* formatEvent_ = nullptr;
    std::atomic<bool> formatPending_{false};
    int syncSeq_ = -1;
    bool syncPending_ = false;

    std::map<uint32_t, Props> ports_;                 // port globals
    std::map<uint32_t, std::unique_ptr<Bound>> bound_;  // audio nodes and devices
    std::map<std::string, Device> devices_;
    std::map<uint32_t, std::unique_ptr<Stream>> streams_;   // by peer node
};

pw_registry_events RegistryEvents() {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Host::OnGlobal;
    e.global_remove = &Host::OnGlobalRemove;
    return e;
}
pw_core_events CoreEvents() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Host::OnCoreDone;
    e.error = &Host::OnCoreError;
    return e;
}
pw_node_events NodeEvents() {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = &Host::OnNodeInfo;
    return e;
}
pw_device_events DeviceEvents() {
    pw_device_events e{};
    e.version = PW_VERSION_DEVICE_EVENTS;
    e.info = &Host::OnDeviceInfo;
    return e;
}
pw_filter_events FilterEvents() {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = &Host::OnProcess;
    return e;
}
pw_proxy_events VirtEvents() {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.bound = &Host::OnVirtBound;
    return e;
}
const pw_registry_events kRegistryEvents = RegistryEvents();
const pw_core_events kCoreEvents = CoreEvents();
const pw_node_events kNodeEvents = NodeEvents();
const pw_device_events kDeviceEvents = DeviceEvents();
const pw_filter_events kFilterEvents = FilterEvents();
const pw_proxy_events kVirtEvents = VirtEvents();

void Host::OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict) {
    auto* h = static_cast<Host*>(data);
    const Props props = ToMap(dict);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        h->ports_[id] = props;
        h->scheduleReconcile();
        return;
    }
    const bool node = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
    const bool device = std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0;
    if (!node && !device) return;
    if (node) {
        const std::string cls = Get(props, PW_KEY_MEDIA_CLASS);
        if (cls != "Audio/Source" && cls != "Audio/Sink") return;
        if (Get(props, PW_KEY_NODE_NAME).rfind(kOwnPrefix, 0) == 0) return;
    }
    auto b = std::make_unique<Bound>();
    b->host = h;
    b->id = id;
    b->isNode = node;
    b->props = props;
    b->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(h->registry_, id, type, node ? PW_VERSION_NODE : PW_VERSION_DEVICE, 0));
    if (b->proxy == nullptr) return;
    if (node)
        pw_node_add_listener(reinterpret_cast<pw_node*>(b->proxy), &b->listener, &kNodeEvents, b.get());
    else
        pw_device_add_listener(reinterpret_cast<pw_device*>(b->proxy), &b->listener, &kDeviceEvents, b.get());
    h->bound_[id] = std::move(b);
}

void Host::OnGlobalRemove(void* data, uint32_t id) {
    auto* h = static_cast<Host*>(data);
    h->ports_.erase(id);
    if (h->streams_.count(id) != 0) h->destroyStream(id);
    const auto it = h->bound_.find(id);
    if (it != h->bound_.end()) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        h->bound_.erase(it);
    }
}

void Host::OnNodeInfo(void* data, const pw_node_info* info) {
    auto* b = static_cast<Bound*>(data);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 && b->haveInfo) return;
    for (const auto& [k, v] : ToMap(info->props)) b->props[k] = v;
    b->haveInfo = true;
    b->host->scheduleReconcile();
}

void Host::OnDeviceInfo(void* data, const pw_device_info* info) {
    auto* b = static_cast<Bound*>(data);
    if ((info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) == 0 && b->haveInfo) return;
    for (const auto& [k, v] : ToMap(info->props)) b->props[k] = v;
    b->haveInfo = true;
    b->host->scheduleReconcile();
}

void Host::OnCoreDone(void* data, uint32_t id, int seq) {
    auto* h = static_cast<Host*>(data);
    if (id != PW_ID_CORE || !h->syncPending_ || seq != h->syncSeq_) return;
    h->syncPending_ = false;
    h->reconcile();
}

void Host::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* h = static_cast<Host*>(data);
    std::fprintf(stderr, "taviod: PipeWire error on object %u: %s (%s)\n", id, message, spa_strerror(res));
    if (id == PW_ID_CORE && res == -EPIPE) pw_main_loop_quit(h->mainLoop_);
}

void Host::OnVirtBound(void* data, uint32_t globalId) {
    auto* s = static_cast<Stream*>(data);
    s->virtId = globalId;
    s->host->scheduleReconcile();
}

void Host::OnFormatEvent(void* data, uint64_t) {
    auto* h = static_cast<Host*>(data);
    h->formatPending_.store(false, std::memory_order_release);
    for (auto& [node, s] : h->streams_) {
        const uint32_t rate = s->requestedRate.load(std::memory_order_acquire);
        if (rate != 0 && rate != s->device->device->formatRate()) {
            s->device->device->setFormat(rate, s->device->channels);
            std::fprintf(stderr, "taviod: %s: format %u Hz, %u channels\n", s->deviceKey.c_str(), rate, s->device->channels);
        }
    }
}

void Host::OnSignal(void* data, int) { pw_main_loop_quit(static_cast<Host*>(data)->mainLoop_); }

// Data thread: interleave, process, de-interleave. No allocation, lock or
// system call, except the one wake-up of the control thread when the graph's
// rate differs from the device's format.
void Host::OnProcess(void* data, spa_io_position* position) {
    auto* s = static_cast<Stream*>(data);
    if (position == nullptr) return;
    const auto n = static_cast<uint32_t>(position->clock.duration);
    const uint32_t rate = position->clock.rate.denom;
    const uint32_t ch = s->channels;
    float* in[kMaxChannels];
    float* out[kMaxChannels];
    for (uint32_t c = 0; c < ch; ++c) {
        in[c] = static_cast<float*>(pw_filter_get_dsp_buffer(s->inPorts[c], n));
        out[c] = static_cast<float*>(pw_filter_get_dsp_buffer(s->outPorts[c], n));
    }
    if (n == 0 || n > kMaxQuantum) {
        for (uint32_t c = 0; c < ch; ++c) {
            if (out[c] == nullptr) continue;
            if (in[c] != nullptr)
                std::memcpy(out[c], in[c], n * sizeof(float));
            else
                std::memset(out[c], 0, n * sizeof(float));
        }
        return;
    }
    float* x = s->scratch.data();
    for (uint32_t c = 0; c < ch; ++c)
        for (uint32_t f = 0; f < n; ++f) x[f * ch + c] = in[c] != nullptr ? in[c][f] : 0.0f;
    if (rate == s->device->device->formatRate()) {
        if (s->capture)
            s->device->device->processCapture(x, n, ch);
        else
            s->device->device->processRender(x, n, ch);
    } else if (s->requestedRate.exchange(rate, std::memory_order_acq_rel) != rate) {
        s->host->requestFormat();
    }
    for (uint32_t c = 0; c < ch; ++c)
        if (out[c] != nullptr)
            for (uint32_t f = 0; f < n; ++f) out[c][f] = x[f * ch + c];
}

void Host::scheduleReconcile() {
    if (syncPending_) return;
    syncPending_ = true;
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void Host::reconcile() {
    for (auto& [id, b] : bound_) {
        if (!b->isNode || !b->haveInfo || streams_.count(id) != 0) continue;
        const Props& p = b->props;
        std::string vendorText = Get(p, "device.vendor.id"), modelText = Get(p, "device.product.id");
        const std::string deviceId = Get(p, PW_KEY_DEVICE_ID);
        if (!deviceId.empty()) {
            const auto d = bound_.find(static_cast<uint32_t>(std::strtoul(deviceId.c_str(), nullptr, 10)));
            if (d != bound_.end() && !d->second->isNode) {
                if (!d->second->haveInfo && vendorText.empty()) continue;   // wait for the device's properties
                if (vendorText.empty()) vendorText = Get(d->second->props, "device.vendor.id");
                if (modelText.empty()) modelText = Get(d->second->props, "device.product.id");
            }
        }
        if (ParseIdText(vendorText) != options_.vendor) continue;
        const long model = ParseIdText(modelText);
        createStream(id, p, deviceId.empty() ? "node " + std::to_string(id) : "device " + deviceId,
                     static_cast<uint16_t>(model < 0 ? 0 : model));
    }
    for (auto& [node, s] : streams_) tryLink(*s);
}

void Host::createStream(uint32_t node, const Props& props, const std::string& deviceKey, uint16_t model) {
    auto s = std::make_unique<Stream>();
    s->host = this;
    s->peer = node;
    s->deviceKey = deviceKey;
    s->capture = Get(props, PW_KEY_MEDIA_CLASS) == "Audio/Source";
    s->positions = ParsePositions(Get(props, "audio.position"));
    long channels = std::strtol(Get(props, "audio.channels").c_str(), nullptr, 10);
    if (channels <= 0) channels = s->positions.empty() ? 2 : static_cast<long>(s->positions.size());
    s->channels = static_cast<uint32_t>(std::min<long>(channels, kMaxChannels));
    s->positions.resize(s->channels);
    for (uint32_t c = 0; c < s->channels; ++c)
        if (s->positions[c].empty()) s->positions[c] = "AUX" + std::to_string(c);
    s->scratch.assign(static_cast<std::size_t>(kMaxQuantum) * s->channels, 0.0f);

    auto found = devices_.find(deviceKey);
    if (found == devices_.end()) {
        Device d;
        try {
            d.device = std::make_unique<HostDevice>(options_.vendor, model, options_.config.forModel(model));
        } catch (const HostError& e) {
            std::fprintf(stderr, "taviod: %s\n", e.what());
            return;
        }
        d.channels = s->channels;
        d.device->pushLatencyMode(options_.config);
        d.device->setFormat(kDefaultRate, d.channels);
        d.device->start();
        found = devices_.emplace(deviceKey, std::move(d)).first;
        std::fprintf(stderr, "taviod: %s (model 0x%04x): plug-in entry %llu\n", deviceKey.c_str(), model,
                     static_cast<unsigned long long>(found->second.device->entryID()));
        if (options_.devicesChanged) options_.devicesChanged();
    }
    s->device = &found->second;
    ++s->device->streams;

    const std::string peerName = Get(props, PW_KEY_NODE_NAME);
    const std::string description = Get(props, PW_KEY_NODE_DESCRIPTION).empty() ? peerName : Get(props, PW_KEY_NODE_DESCRIPTION);
    std::string joined;
    for (const auto& pos : s->positions) joined += (joined.empty() ? "" : ",") + pos;

    pw_properties* fp = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter",
                                          PW_KEY_MEDIA_ROLE, "DSP", nullptr);
    pw_properties_setf(fp, PW_KEY_NODE_NAME, "%sfilter.%s", kOwnPrefix, peerName.c_str());
    pw_properties_setf(fp, PW_KEY_NODE_DESCRIPTION, "%s (filter)", description.c_str());
    s->filter = pw_filter_new(core_, "tavio-filter", fp);
    pw_filter_add_listener(s->filter, &s->filterListener, &kFilterEvents, s.get());
    for (uint32_t c = 0; c < s->channels; ++c) {
        for (const bool input : {true, false}) {
            pw_properties* pp = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_AUDIO_CHANNEL,
                                                  s->positions[c].c_str(), nullptr);
            pw_properties_setf(pp, PW_KEY_PORT_NAME, "%s_%s", input ? "in" : "out", s->positions[c].c_str());
            void* port = pw_filter_add_port(s->filter, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(PortData), pp, nullptr, 0);
            if (port != nullptr) static_cast<PortData*>(port)->index = c;
            (input ? s->inPorts : s->outPorts)[c] = port;
        }
    }
    // The capture delay of the settings in force when the stream appears.
    uint8_t podBuffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
    spa_process_latency_info latency{};
    if (s->capture) latency.rate = s->device->device->captureLatencyFrames(s->channels);
    const spa_pod* params[1] = {spa_process_latency_build(&builder, SPA_PARAM_ProcessLatency, &latency)};
    if (pw_filter_connect(s->filter, PW_FILTER_FLAG_RT_PROCESS, params, 1) < 0)
        std::fprintf(stderr, "taviod: cannot connect the filter for %s\n", peerName.c_str());

    pw_properties* vp = pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS,
                                          s->capture ? "Audio/Source/Virtual" : "Audio/Sink", "audio.position",
                                          joined.c_str(), nullptr);
    pw_properties_setf(vp, PW_KEY_NODE_NAME, "%sprocessed.%s", kOwnPrefix, peerName.c_str());
    pw_properties_setf(vp, PW_KEY_NODE_DESCRIPTION, "%s (processed)", description.c_str());
    pw_properties_setf(vp, "audio.channels", "%u", s->channels);
    s->virt = static_cast<pw_proxy*>(
        pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &vp->dict, 0));
    pw_properties_free(vp);
    if (s->virt != nullptr) pw_proxy_add_listener(s->virt, &s->virtListener, &kVirtEvents, s.get());
    std::fprintf(stderr, "taviod: processing %s %s as %sprocessed.%s\n", s->capture ? "source" : "sink",
                 peerName.c_str(), kOwnPrefix, peerName.c_str());
    streams_[node] = std::move(s);
}

uint32_t Host::findPort(uint32_t node, bool output, bool monitor, const std::string& channel, uint32_t index) const {
    std::vector<uint32_t> candidates;
    const std::string nodeText = std::to_string(node);
    for (const auto& [id, p] : ports_) {
        if (Get(p, PW_KEY_NODE_ID) != nodeText) continue;
        if (Get(p, PW_KEY_PORT_DIRECTION) != (output ? "out" : "in")) continue;
        if ((Get(p, PW_KEY_PORT_MONITOR) == "true") != monitor) continue;
        if (Get(p, PW_KEY_AUDIO_CHANNEL) == channel) return id;
        candidates.push_back(id);
    }
    return index < candidates.size() ? candidates[index] : SPA_ID_INVALID;
}

void Host::tryLink(Stream& s) {
    if (s.linked || s.virtId == SPA_ID_INVALID) return;
    const uint32_t filterId = pw_filter_get_node_id(s.filter);
    if (filterId == SPA_ID_INVALID) return;
    struct Pair { uint32_t outNode, outPort, inNode, inPort; };
    std::vector<Pair> pairs;
    for (uint32_t c = 0; c < s.channels; ++c) {
        const std::string& pos = s.positions[c];
        const uint32_t srcNode = s.capture ? s.peer : s.virtId, dstNode = s.capture ? s.virtId : s.peer;
        const uint32_t a = findPort(srcNode, true, !s.capture, pos, c);
        const uint32_t b = findPort(filterId, false, false, pos, c);
        const uint32_t x = findPort(filterId, true, false, pos, c);
        const uint32_t d = findPort(dstNode, false, false, pos, c);
        if (a == SPA_ID_INVALID || b == SPA_ID_INVALID || x == SPA_ID_INVALID || d == SPA_ID_INVALID) return;
        pairs.push_back({srcNode, a, filterId, b});
        pairs.push_back({filterId, x, dstNode, d});
    }
    for (const Pair& p : pairs) {
        pw_properties* lp = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(lp, PW_KEY_LINK_OUTPUT_NODE, "%u", p.outNode);
        pw_properties_setf(lp, PW_KEY_LINK_OUTPUT_PORT, "%u", p.outPort);
        pw_properties_setf(lp, PW_KEY_LINK_INPUT_NODE, "%u", p.inNode);
        pw_properties_setf(lp, PW_KEY_LINK_INPUT_PORT, "%u", p.inPort);
        auto* link = static_cast<pw_proxy*>(
            pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &lp->dict, 0));
        pw_properties_free(lp);
        if (link != nullptr) s.links.push_back(link);
    }
    s.linked = true;
    std::fprintf(stderr, "taviod: linked %zu ports\n", pairs.size());
}

void Host::destroyStream(uint32_t node) {
    const auto it = streams_.find(node);
    if (it == streams_.end()) return;
    Stream& s = *it->second;
    for (pw_proxy* l : s.links) pw_proxy_destroy(l);
    if (s.virt != nullptr) {
        spa_hook_remove(&s.virtListener);
        pw_proxy_destroy(s.virt);
    }
    if (s.filter != nullptr) {
        spa_hook_remove(&s.filterListener);
        pw_filter_destroy(s.filter);   // no process call after this returns
    }
    const std::string key = s.deviceKey;
    Device* device = s.device;
    streams_.erase(it);
    if (device != nullptr && --device->streams == 0) {
        devices_.erase(key);   // stops the device and withdraws its object
        if (options_.devicesChanged) options_.devicesChanged();
    }
}

void Host::destroyAll() {
    while (!streams_.empty()) destroyStream(streams_.begin()->first);
    for (auto& [id, b] : bound_) {
        spa_hook_remove(&b->listener);
        pw_proxy_destroy(b->proxy);
    }
    bound_.clear();
}

int Host::run() {
    mainLoop_ = pw_main_loop_new(nullptr);
    if (mainLoop_ == nullptr) throw HostError("cannot create the PipeWire main loop");
    pw_loop_add_signal(loop(), SIGINT, &Host::OnSignal, this);
    pw_loop_add_signal(loop(), SIGTERM, &Host::OnSignal, this);
    formatEvent_ = pw_loop_add_event(loop(), &Host::OnFormatEvent, this);
    context_ = pw_context_new(loop(), nullptr, 0);
    core_ = context_ != nullptr ? pw_context_connect(context_, nullptr, 0) : nullptr;
    if (core_ == nullptr) {
        if (context_ != nullptr) pw_context_destroy(context_);
        pw_main_loop_destroy(mainLoop_);
        throw HostError("cannot connect to PipeWire");
    }
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
    scheduleReconcile();

    pw_main_loop_run(mainLoop_);

    destroyAll();
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_main_loop_destroy(mainLoop_);
    return 0;
}

}  // namespace

int RunPipeWireHost(const PipeWireHostOptions& options) {
    pw_init(nullptr, nullptr);
    int code = 0;
    {
        Host host(options);
        code = host.run();
    }
    pw_deinit();
    return code;
}

}  // namespace tavio
