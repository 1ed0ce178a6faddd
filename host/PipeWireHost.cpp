/*
 * Runs one worker: a PipeWire filter that interleaves its input ports into a scratch buffer, lets
 * a HostDevice process it and writes the result to its output ports. run() sets up the device, the
 * main loop and the connection, then tears them down once the loop quits. Registry events collect
 * ports and request a core round trip, whose completion tries to link the filter between the
 * device's node and the processed node. The same loop takes setting and latency lines from the
 * control socket and sends rate and level lines back. A new graph rate passes from the data thread
 * to the loop through two atomics and an event.
 */
#include "host/PipeWireHost.h"

#include <pipewire/pipewire.h>
#include <pipewire/filter.h>
#include <spa/param/latency-utils.h>
#include <spa/utils/result.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "host/HostDevice.h"
#include "host/HostSettings.h"
#include "host/PwProps.h"

namespace tavio {

namespace {

constexpr uint32_t kMaxQuantum = 8192;   // frames; the largest quantum PipeWire schedules
// Sizes the per-channel pointer arrays, which are indexed up to the stream's channel count, so
// that count has to stay within it.
constexpr uint32_t kMaxChannels = 8;
// Only a starting assumption until the first buffer shows the graph's rate. At 48000 Hz no
// reformat takes place and no "rate" line is sent.
constexpr uint32_t kDefaultRate = 48000;
constexpr long kMeterSendHz = 15;   // the meters' publish rate

// Its address is the user data of every callback registered in run(), so the object must stay in
// place until the teardown there is complete. OnProcess runs on the data thread, the other
// callbacks on the main loop.
class Worker {
public:
    explicit Worker(const PipeWireWorkerOptions& options) : options_(options), s_(options.stream) {}
    int run();

    static void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props);
    static void OnGlobalRemove(void* data, uint32_t id);
    static void OnCoreDone(void* data, uint32_t id, int seq);
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnProcess(void* data, spa_io_position* position);
    static void OnFormatEvent(void* data, uint64_t count);
    static void OnSignal(void* data, int signal);
    static void OnControl(void* data, int fd, uint32_t mask);
    static void OnMeterTick(void* data, uint64_t expirations);

private:
    pw_loop* loop() const { return pw_main_loop_get_loop(mainLoop_); }
    // Only asks the loop to stop; run() then does the teardown and returns the stored code. A
    // second call before the loop ends overwrites the first code.
    void quit(int code) {
        code_ = code;
        pw_main_loop_quit(mainLoop_);
    }
    void scheduleLink();
    void createNodes();
    void tryLink();
    void handleLine(const std::string& line);
    void declareLatency(uint32_t frames);
    void sendLine(const std::string& line);
    uint32_t findPort(uint32_t node, bool output, bool monitor, const std::string& channel, uint32_t index) const;

    // Both are references, s_ pointing into options_, so the caller's options must outlive the
    // worker.
    const PipeWireWorkerOptions& options_;
    const WorkerStream& s_;
    std::unique_ptr<HostDevice> device_;
    pw_main_loop* mainLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    // PipeWire links these hooks into its listener lists by address; run() removes each one before
    // destroying the object it listens to.
    spa_hook coreListener_{}, registryListener_{}, filterListener_{};
    spa_source* formatEvent_ = nullptr;
    spa_source* meterTick_ = nullptr;
    // Input block count at the last "levels" line; an equal count on the next tick means that no
    // audio was processed in between.
    uint64_t meterBlocksSent_ = 0;
    spa_source* control_ = nullptr;
    // Holds the unfinished tail of the control stream between reads.
    std::string controlBuffer_;
    int syncSeq_ = -1;
    bool syncPending_ = false;
    int code_ = 0;

    // Ports of all nodes by global id, including the filter's own. They are kept unfiltered
    // because a port can be announced before the node it belongs to has been recognised.
    std::map<uint32_t, Props> ports_;
    pw_filter* filter_ = nullptr;
    void* inPorts_[kMaxChannels] = {};
    void* outPorts_[kMaxChannels] = {};
    uint32_t processedId_ = SPA_ID_INVALID;   // the supervisor's processed node
    std::vector<pw_proxy*> links_;
    // Set once and not cleared, so a worker links a single time; losing either end node makes it
    // quit rather than link again.
    bool linked_ = false;
    std::vector<float> scratch_;                 // kMaxQuantum frames, interleaved
    std::atomic<uint32_t> requestedRate_{0};     // data thread -> main loop
    // True from the signalling of formatEvent_ until its handler starts, so repeated rate changes
    // share one wake-up.
    std::atomic<bool> formatPending_{false};
};

pw_registry_events RegistryEvents() {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Worker::OnGlobal;
    e.global_remove = &Worker::OnGlobalRemove;
    return e;
}
pw_core_events CoreEvents() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Worker::OnCoreDone;
    e.error = &Worker::OnCoreError;
    return e;
}
pw_filter_events FilterEvents() {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = &Worker::OnProcess;
    return e;
}
// PipeWire keeps pointers to these tables rather than copies, so they have static lifetime.
// Callbacks left null by the zero initialisation are not called.
const pw_registry_events kRegistryEvents = RegistryEvents();
const pw_core_events kCoreEvents = CoreEvents();
const pw_filter_events kFilterEvents = FilterEvents();

void Worker::OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict) {
    auto* w = static_cast<Worker*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* name = spa_dict_lookup(dict, PW_KEY_NODE_NAME);
        // The processed node is recognised by name because its id is not among the worker's
        // options, unlike the device's node, which is given as s_.peer.
        if (name == nullptr || ProcessedNodeName(w->s_.peerName) != name) return;
        w->processedId_ = id;
        w->scheduleLink();
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) != 0) return;
    w->ports_[id] = ToMap(dict);
    w->scheduleLink();
}

void Worker::OnGlobalRemove(void* data, uint32_t id) {
    auto* w = static_cast<Worker*>(data);
    // Nodes and ports share one id space, so erasing the id of something that is not a port does
    // nothing.
    w->ports_.erase(id);
    if (id == w->s_.peer || id == w->processedId_) w->quit(0);   // the device's node or the processed node went away
}

void Worker::OnCoreDone(void* data, uint32_t id, int seq) {
    auto* w = static_cast<Worker*>(data);
    // The sequence number ties the reply to the latest sync. The server answers in order, so
    // registry events sent before the reply have already been handled and ports_ is up to date
    // when tryLink runs.
    if (id != PW_ID_CORE || !w->syncPending_ || seq != w->syncSeq_) return;
    w->syncPending_ = false;
    w->tryLink();
}

void Worker::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* w = static_cast<Worker*>(data);
    std::fprintf(stderr, "taviod: %s: PipeWire error on object %u: %s (%s)\n", w->s_.peerName.c_str(), id, message,
                 spa_strerror(res));
    // A broken pipe on the core means the connection itself is lost, which ends the worker with
    // code 1; other errors are only logged.
    if (id == PW_ID_CORE && res == -EPIPE) w->quit(1);
}

void Worker::OnFormatEvent(void* data, uint64_t) {
    auto* w = static_cast<Worker*>(data);
    // Cleared before the rate is read. The data thread stores the rate first and sets the flag
    // second, so a change arriving after this line signals a new event, and one arriving earlier
    // is seen by the load below. Reading first could lose a rate.
    w->formatPending_.store(false, std::memory_order_release);
    const uint32_t rate = w->requestedRate_.load(std::memory_order_acquire);
    // Zero means no rate was requested; an equal rate needs no reformat and no message.
    if (rate == 0 || rate == w->device_->formatRate()) return;
    w->device_->setFormat(rate, w->s_.channels);
    std::fprintf(stderr, "taviod: %s: format %u Hz, %u channels\n", w->s_.peerName.c_str(), rate, w->s_.channels);
    w->sendLine("rate " + std::to_string(rate) + "\n");
}

void Worker::OnSignal(void* data, int) { static_cast<Worker*>(data)->quit(0); }

// The stream's levels to the supervisor at the publish rate, while they move.
void Worker::OnMeterTick(void* data, uint64_t) {
    auto* w = static_cast<Worker*>(data);
    // A worker handles one direction only, so the other direction's levels are not reported.
    const HostDevice::DirectionLevels l = w->s_.capture ? w->device_->captureLevels() : w->device_->renderLevels();
    if (l.in.blocks == w->meterBlocksSent_) return;
    w->meterBlocksSent_ = l.in.blocks;
    char line[160];
    std::snprintf(line, sizeof line, "levels %.2f %.2f %.2f %.2f %.2f %.2f\n", static_cast<double>(l.in.rmsDb),
                  static_cast<double>(l.in.peakDb), static_cast<double>(l.in.floorDb), static_cast<double>(l.out.rmsDb),
                  static_cast<double>(l.out.peakDb), static_cast<double>(l.out.floorDb));
    w->sendLine(line);
}

void Worker::OnControl(void* data, int fd, uint32_t mask) {
    auto* w = static_cast<Worker*>(data);
    if ((mask & SPA_IO_IN) != 0) {
        char buf[4096];
        // Pending input is read even when a hang-up is flagged with it, so lines sent just before
        // the supervisor closed its end are still applied. A return of 0, the end of the stream,
        // falls through to quit.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            w->controlBuffer_.append(buf, static_cast<size_t>(n));
            size_t eol;
            // One read can carry several lines or part of one: after "set ANC 1\nset EQ" the first
            // line is applied and "set EQ" waits for the next read.
            while ((eol = w->controlBuffer_.find('\n')) != std::string::npos) {
                const std::string line = w->controlBuffer_.substr(0, eol);
                w->controlBuffer_.erase(0, eol + 1);
                w->handleLine(line);
            }
            if (w->controlBuffer_.size() > 65536) w->controlBuffer_.clear();   // no line is this long
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    }
    w->quit(0);   // the supervisor went away
}

void Worker::handleLine(const std::string& line) {
    if (line.rfind("latency ", 0) == 0) {
        char* end = nullptr;
        const unsigned long frames = std::strtoul(line.c_str() + 8, &end, 10);
        // Requires at least one digit, nothing after the number and at most 1048576 frames.
        // "latency 480" is declared, while "latency 48x" is dropped without a message.
        if (end != line.c_str() + 8 && *end == '\0' && frames <= 1u << 20) declareLatency(static_cast<uint32_t>(frames));
        return;
    }
    // Lines that do not decode are ignored, so an unknown command does not stop the worker.
    if (const auto s = DecodeSetting(line)) ApplySetting(device_->plugin(), *s);
}

void Worker::declareLatency(uint32_t frames) {
    uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_process_latency_info info{};
    // Only the frame count at the graph's rate is filled in; the quantum and nanosecond parts stay
    // zero, so the declared delay does not grow with the buffer size. The null port argument below
    // makes it a parameter of the whole filter.
    info.rate = frames;
    const spa_pod* params[1] = {spa_process_latency_build(&b, SPA_PARAM_ProcessLatency, &info)};
    pw_filter_update_params(filter_, nullptr, params, 1);
}

void Worker::sendLine(const std::string& line) {
    // MSG_NOSIGNAL turns a closed socket into an error return instead of a SIGPIPE that would kill
    // the process. The result can be dropped because OnControl notices the loss of the supervisor.
    if (options_.controlFd >= 0) (void)!send(options_.controlFd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Data thread: interleave, process, de-interleave. No allocation, lock or
// system call, except the one wake-up of the main loop when the graph's rate
// differs from the device's format.
void Worker::OnProcess(void* data, spa_io_position* position) {
    auto* w = static_cast<Worker*>(data);
    if (position == nullptr) return;
    const auto n = static_cast<uint32_t>(position->clock.duration);
    const uint32_t rate = position->clock.rate.denom;
    const uint32_t ch = w->s_.channels;
    float* in[kMaxChannels];
    float* out[kMaxChannels];
    for (uint32_t c = 0; c < ch; ++c) {
        // Either pointer can be null when a port has no buffer in this cycle, so each later use
        // checks it.
        in[c] = static_cast<float*>(pw_filter_get_dsp_buffer(w->inPorts_[c], n));
        out[c] = static_cast<float*>(pw_filter_get_dsp_buffer(w->outPorts_[c], n));
    }
    // A block larger than the scratch memory bypasses the device and is copied port to port, with
    // silence where an input is missing.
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
    float* x = w->scratch_.data();
    // Sample f of channel c lands at f * ch + c: in stereo, frame 3 of the second channel goes to
    // index 7. A missing input becomes silence, so the channel layout stays intact.
    for (uint32_t c = 0; c < ch; ++c)
        for (uint32_t f = 0; f < n; ++f) x[f * ch + c] = in[c] != nullptr ? in[c][f] : 0.0f;
    // The device runs only when its format matches the graph. Otherwise x keeps the input samples
    // and the copy below passes them through until the main loop has reformatted the device.
    if (rate == w->device_->formatRate()) {
        if (w->s_.capture)
            w->device_->processCapture(x, n, ch);
        else
            w->device_->processRender(x, n, ch);
    } else if (w->requestedRate_.exchange(rate, std::memory_order_acq_rel) != rate) {
        // Reached only when the requested rate differs from the last one asked for, so a lasting
        // mismatch does not signal in every cycle.
        if (!w->formatPending_.exchange(true, std::memory_order_acq_rel)) pw_loop_signal_event(w->loop(), w->formatEvent_);
    }
    for (uint32_t c = 0; c < ch; ++c)
        if (out[c] != nullptr)
            for (uint32_t f = 0; f < n; ++f) out[c][f] = x[f * ch + c];
}

void Worker::scheduleLink() {
    // A burst of new ports shares one round trip, since further calls return while a reply is
    // outstanding. Ports announced after the reply start another one.
    if (syncPending_ || linked_) return;
    syncPending_ = true;
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void Worker::createNodes() {
    const std::string& peerName = s_.peerName;
    const std::string description = s_.description.empty() ? peerName : s_.description;
    // Must precede pw_filter_connect, after which OnProcess may run and write here. A stereo
    // stream needs 8192 * 2 = 16384 floats.
    scratch_.assign(static_cast<std::size_t>(kMaxQuantum) * s_.channels, 0.0f);

    pw_properties* fp = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter",
                                          PW_KEY_MEDIA_ROLE, "DSP", nullptr);
    pw_properties_setf(fp, PW_KEY_NODE_NAME, "tavio.filter.%s", peerName.c_str());
    pw_properties_setf(fp, PW_KEY_NODE_DESCRIPTION, "%s (filter)", description.c_str());
    // The filter takes ownership of fp, as pw_filter_add_port does of each pp, so neither is freed
    // here.
    filter_ = pw_filter_new(core_, "tavio-filter", fp);
    pw_filter_add_listener(filter_, &filterListener_, &kFilterEvents, this);
    for (uint32_t c = 0; c < s_.channels; ++c) {
        for (const bool input : {true, false}) {
            pw_properties* pp = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_AUDIO_CHANNEL,
                                                  s_.positions[c].c_str(), nullptr);
            // Gives names such as "in_FL" and "out_FL"; linking goes by the audio channel property
            // set above, not by these names.
            pw_properties_setf(pp, PW_KEY_PORT_NAME, "%s_%s", input ? "in" : "out", s_.positions[c].c_str());
            void* port = pw_filter_add_port(filter_, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, pp, nullptr, 0);
            if (port == nullptr) throw HostError("cannot add the filter ports for " + peerName);
            (input ? inPorts_ : outPorts_)[c] = port;
        }
    }
    // RT_PROCESS makes PipeWire call OnProcess on its data thread, so the port arrays have to be
    // complete by now.
    if (pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
        std::fprintf(stderr, "taviod: cannot connect the filter for %s\n", peerName.c_str());

    std::fprintf(stderr, "taviod: processing %s %s (%u channels) as tavio.processed.%s\n",
                 s_.capture ? "source" : "sink", peerName.c_str(), s_.channels, peerName.c_str());
}

// Picks the port of a node that carries the given channel, or else the index-th port of matching
// direction and monitor kind. The map is ordered, so that fallback counts in ascending id: if a
// node labels its ports AUX0 and AUX1, a search for FR with index 1 returns the second.
uint32_t Worker::findPort(uint32_t node, bool output, bool monitor, const std::string& channel, uint32_t index) const {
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

void Worker::tryLink() {
    if (linked_ || processedId_ == SPA_ID_INVALID) return;
    // The id is invalid until the server has created the node. Returning is enough, because the
    // filter's ports appear in the registry later and schedule another attempt.
    const uint32_t filterId = pw_filter_get_node_id(filter_);
    if (filterId == SPA_ID_INVALID) return;
    struct Pair { uint32_t outNode, outPort, inNode, inPort; };
    std::vector<Pair> pairs;
    for (uint32_t c = 0; c < s_.channels; ++c) {
        const std::string& pos = s_.positions[c];
        // Capture flows from the device through the filter to the processed node, render the
        // opposite way.
        const uint32_t srcNode = s_.capture ? s_.peer : processedId_, dstNode = s_.capture ? processedId_ : s_.peer;
        // In render the source is the processed sink, whose audio is available on its monitor
        // ports; in capture the device's ordinary outputs are wanted and monitors are excluded.
        const uint32_t a = findPort(srcNode, true, !s_.capture, pos, c);
        const uint32_t b = findPort(filterId, false, false, pos, c);
        const uint32_t x = findPort(filterId, true, false, pos, c);
        const uint32_t d = findPort(dstNode, false, false, pos, c);
        // All or nothing: no link is created until every channel has its four ports, so a partly
        // announced node does not end up with some channels connected. The next port event leads
        // to a retry.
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
        // Unlike the filter calls, pw_core_create_object only reads the dictionary, so the
        // properties are released here.
        pw_properties_free(lp);
        if (link != nullptr) links_.push_back(link);
    }
    linked_ = true;
    std::fprintf(stderr, "taviod: %s: linked %zu ports\n", s_.peerName.c_str(), pairs.size());
}

int Worker::run() {
    // The device is formatted and started before any PipeWire object exists, so the first process
    // call and the first control line find it ready.
    device_ = std::make_unique<HostDevice>(options_.vendor, s_.model, options_.config.forModel(s_.model));
    device_->setFormat(kDefaultRate, s_.channels);
    device_->start();

    mainLoop_ = pw_main_loop_new(nullptr);
    if (mainLoop_ == nullptr) throw HostError("cannot create the PipeWire main loop");
    // Signals arrive as loop events, so SIGINT and SIGTERM go through the same teardown as any
    // other exit.
    pw_loop_add_signal(loop(), SIGINT, &Worker::OnSignal, this);
    pw_loop_add_signal(loop(), SIGTERM, &Worker::OnSignal, this);
    formatEvent_ = pw_loop_add_event(loop(), &Worker::OnFormatEvent, this);
    if (options_.controlFd >= 0) {
        meterTick_ = pw_loop_add_timer(loop(), &Worker::OnMeterTick, this);
        // 1000000000 / 15 gives a period of 66666666 ns, used for both the first expiry and the
        // interval.
        timespec period{0, 1000 * 1000 * 1000 / kMeterSendHz};
        pw_loop_update_timer(loop(), meterTick_, &period, &period, false);
    }
    // Registered early, but nothing is dispatched before pw_main_loop_run, so handleLine does not
    // run until filter_ exists.
    if (options_.controlFd >= 0)
        control_ = pw_loop_add_io(loop(), options_.controlFd, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                                  &Worker::OnControl, this);
    context_ = pw_context_new(loop(), nullptr, 0);
    core_ = context_ != nullptr ? pw_context_connect(context_, nullptr, 0) : nullptr;
    if (core_ == nullptr) {
        std::fprintf(stderr, "taviod: %s: cannot connect to PipeWire\n", s_.peerName.c_str());
        if (context_ != nullptr) pw_context_destroy(context_);
        pw_main_loop_destroy(mainLoop_);
        return 1;
    }
    // Listening starts before the registry is requested, so errors and sync replies for later
    // calls reach this worker.
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
    createNodes();
    scheduleLink();

    pw_main_loop_run(mainLoop_);

    // Teardown runs against the order of creation: links, filter, registry, core, context, then
    // the loop they all run on. The device goes last because the data thread uses it until the
    // filter is destroyed.
    for (pw_proxy* l : links_) pw_proxy_destroy(l);
    if (filter_ != nullptr) {
        spa_hook_remove(&filterListener_);
        pw_filter_destroy(filter_);   // no process call after this returns
    }
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_main_loop_destroy(mainLoop_);
    device_.reset();
    return code_;
}

// For example, FL and FR become "FL,FR", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

}  // namespace

std::vector<std::string> WorkerArguments(const WorkerStream& s, int controlFd, const std::string& configPath,
                                         uint16_t vendor) {
    char vendorText[16];
    std::snprintf(vendorText, sizeof vendorText, "0x%04x", vendor);
    // Each option is followed by its value as a separate argument, so names with spaces need no
    // quoting. The control socket is passed as a number, which is meaningful only if the worker
    // inherits that descriptor.
    return {"--worker",         std::to_string(controlFd),
            "--config",         configPath,
            "--vendor",         vendorText,
            "--model",          std::to_string(s.model),
            "--node",           std::to_string(s.peer),
            "--node-name",      s.peerName,
            "--node-description", s.description,
            "--direction",      s.capture ? "capture" : "render",
            "--channels",       std::to_string(s.channels),
            "--positions",      Joined(s.positions)};
}

int RunPipeWireWorker(const PipeWireWorkerOptions& options) {
    pw_init(nullptr, nullptr);
    int code = 0;
    {
        // The inner scope destroys the worker before pw_deinit shuts the library down.
        Worker worker(options);
        code = worker.run();
    }
    pw_deinit();
    return code;
}

}  // namespace tavio
