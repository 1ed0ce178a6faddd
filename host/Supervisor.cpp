// The supervisor side of the live host (see PipeWireHost.h).
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "host/DeviceEntry.h"
#include "host/HostDevice.h"
#include "host/HostSettings.h"
#include "host/PipeWireHost.h"
#include "host/ProcessingDelay.h"
#include "host/PwProps.h"
#include "platform/IORegistry.h"

namespace tavio {

namespace {

// The processed prefix begins with this one, so OnGlobal() has to test for processed nodes before
// it drops everything that carries the own prefix.
constexpr const char* kOwnPrefix = "tavio.";
constexpr const char* kProcessedPrefix = "tavio.processed.";
constexpr uint32_t kMaxChannels = 8;
// Assumed for a new worker until it reports its real rate in a "rate" line.
constexpr uint32_t kDefaultRate = 48000;
constexpr int kMaxRestarts = 5;                    // per worker, within kRestartWindow
constexpr auto kRestartWindow = std::chrono::seconds(60);
constexpr auto kReplugGrace = std::chrono::seconds(3);   // a processed node outlives its headset

using Clock = std::chrono::steady_clock;

class Supervisor;

// A bound node or device, for its full properties.
struct Bound {
    // The info callbacks receive only the Bound, and reach the supervisor through this pointer.
    Supervisor* host = nullptr;
    uint32_t id = 0;
    bool isNode = false;
    pw_proxy* proxy = nullptr;
    // Linked into the proxy's listener list, so a Bound must keep its address while bound and must
    // be unhooked before it is freed.
    spa_hook listener{};
    Props props;
    // Set by the first info event. Until then reconcile() passes over the node, because the
    // registry announces only part of its properties.
    bool haveInfo = false;
};

// One device: its registry entry and the nodes it has.
struct Entry {
    std::unique_ptr<HostDevice> device;
    std::string name;
    // A headset with a source and a sink has both ids here and shares one entry. removeNode()
    // drops the entry with its last id.
    std::set<uint32_t> nodes;
};

// One worker process and the stream it processes.
struct WorkerProc {
    Supervisor* host = nullptr;
    WorkerStream stream;
    // Key into entries_: "device 42", or "node 57" for a node that names no device.
    std::string deviceKey;
    // -1 while no process runs, between an exit and the restart or after the restarts are used up.
    pid_t pid = -1;
    int fd = -1;
    spa_source* io = nullptr;
    // Received bytes that do not make a whole line yet.
    std::string input;
    uint32_t rate = kDefaultRate;
    // The latency last sent to this process. UINT32_MAX stands for none, so that a latency of 0 is
    // still sent once.
    uint32_t declared = UINT32_MAX;
    // Start times, the first start included; reap() counts them against kMaxRestarts.
    std::vector<Clock::time_point> starts;
    // Set by reap() and acted on by the next OnTick().
    bool restartDue = false;
};

// A processed node applications use, kept by the supervisor so that it
// survives its worker and, for kReplugGrace, its headset.
struct ProcessedNode {
    pw_proxy* proxy = nullptr;
    bool capture = true;
    uint32_t channels = 0;
    bool inUse = true;                  // a node of the headset is present
    // Meaningful only while inUse is false.
    Clock::time_point orphanedAt{};
};

// Default routing of one direction.
struct Route {
    // The first key holds the default in effect, the second the one that was asked for. Only the
    // second is written here.
    const char* defaultKey;
    const char* configuredKey;
    bool capture;
    bool active = false;
    std::optional<std::string> saved;   // the configured value before ours (nullopt: none)
    std::string ours;                   // the processed node we configured
};

// Works on one thread, inside the PipeWire main loop. Registry and info events fill bound_;
// reconcile() turns bound nodes of the right vendor into an entry per device, a processed node and
// a worker process per node; evaluateRoutes() then points the defaults at processed nodes.
// Settings travel from an entry's plug-in through the forward queue to its workers, and rates and
// levels come back over each worker's socket. Only the forward queue is locked, because only it is
// filled from other threads.
class Supervisor {
public:
    explicit Supervisor(const PipeWireHostOptions& options) : options_(options) {}
    int run();

    // The data pointer is the Supervisor, except for OnNodeInfo() and OnDeviceInfo(), which get a
    // Bound, and OnWorkerInput(), which gets a WorkerProc.
    static void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props);
    static void OnGlobalRemove(void* data, uint32_t id);
    static void OnCoreDone(void* data, uint32_t id, int seq);
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnNodeInfo(void* data, const pw_node_info* info);
    static void OnDeviceInfo(void* data, const pw_device_info* info);
    static int OnMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
    static void OnSignal(void* data, int signal);
    static void OnTick(void* data, uint64_t expirations);
    static void OnConnectTimer(void* data, uint64_t expirations);
    static void OnLost(void* data, uint64_t count);
    static void OnForward(void* data, uint64_t count);
    static void OnWorkerInput(void* data, int fd, uint32_t mask);
    static void OnSettingsFile(void* data, int fd, uint32_t mask);

private:
    pw_loop* loop() const { return pw_main_loop_get_loop(mainLoop_); }
    void connect();
    void disconnect();
    void scheduleReconcile();
    void reconcile();
    Entry* ensureEntry(const std::string& key, const Props& node, uint16_t model);
    void startWorker(uint32_t node, const Props& props, const std::string& deviceKey, uint16_t model);
    void offerProcessed(const WorkerStream& s, int priority);
    void releaseProcessed(const std::string& peerName);
    void dropOrphans(bool all);
    bool spawn(WorkerProc& w);
    void stopWorker(uint32_t node);
    void closeWorker(WorkerProc& w);
    void reap();
    void removeNode(uint32_t node);
    void updateNames(Entry& e);
    void forward(uint64_t entryID, const std::vector<Setting>& settings);
    void sendLine(WorkerProc& w, const std::string& line);
    void updateLatency(WorkerProc& w);
    // Pushes the latency mode in force again, after the window's latency file changed.
    void loadLatencyMode();
    void levels(const WorkerProc& w, const MeterSnapshot& in, const MeterSnapshot& out);
    void watchSettings();
    void loadSettings(bool changed);
    void pushSettings(Entry& e, bool onlyChanged);
    void evaluateRoutes();
    void evaluate(Route& r);
    void setConfigured(Route& r, const std::optional<std::string>& value);
    void restoreRoutes();
    void roundtrip();
    void stopAllWorkers();

    // Kept by reference: the options must outlive the supervisor.
    const PipeWireHostOptions& options_;
    pw_main_loop* mainLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{}, registryListener_{};
    spa_source *tick_ = nullptr, *connectTimer_ = nullptr, *lostEvent_ = nullptr, *forwardEvent_ = nullptr;
    spa_source* inotifySource_ = nullptr;
    // After watchSettings() at most one of the two watches is set: the folder's, or the parent's
    // while the folder is missing.
    int inotifyFd_ = -1, folderWatch_ = -1, parentWatch_ = -1;
    int syncSeq_ = -1;
    // At most one reconcile sync is under way; info events that arrive meanwhile are covered by
    // it.
    bool syncPending_ = false;
    int roundtripSeq_ = -1;
    bool roundtripDone_ = false;
    bool waitingLogged_ = false, connectedOnce_ = false;
    // Wait before the next connection attempt, doubled after each failure up to 2000 ms.
    int backoffMs_ = 250;

    // The pane's settings last read, also given to headsets that are plugged in later.
    tagFilterPrefs prefs_ = DefaultFilterPrefs();
    ProcessingDelayTable delays_;

    // Held by pointer because the PipeWire listeners keep the address of the Bound.
    std::map<uint32_t, std::unique_ptr<Bound>> bound_;
    // Nodes already judged as not ours or not usable, so that each is reported once and not tried
    // at every reconcile.
    std::set<uint32_t> ignored_;
    std::map<std::string, Entry> entries_;
    // Held by pointer because the loop's I/O source keeps the address of the WorkerProc. An item
    // stays here even when its process has ended for good.
    std::map<uint32_t, std::unique_ptr<WorkerProc>> workers_;   // by node
    std::map<pid_t, std::string> retired_;                       // stopped workers not yet reaped
    std::map<uint32_t, std::string> processed_;                  // processed nodes in the graph, by id
    std::map<std::string, ProcessedNode> offered_;               // our processed nodes, by headset node name

    pw_proxy* metadata_ = nullptr;
    uint32_t metadataId_ = SPA_ID_INVALID;
    spa_hook metadataListener_{};
    std::map<std::string, std::string> defaults_;   // subject 0 of the "default" metadata
    Route routes_[2] = {{"default.audio.source", "default.configured.audio.source", true},
                        {"default.audio.sink", "default.configured.audio.sink", false}};

    // Settings taken by entries on other threads, for the main loop to forward.
    std::mutex forwardLock_;
    std::deque<std::pair<uint64_t, std::vector<Setting>>> forwardQueue_;
};

// Events without a handler stay null, which PipeWire skips.
pw_registry_events RegistryEvents() {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Supervisor::OnGlobal;
    e.global_remove = &Supervisor::OnGlobalRemove;
    return e;
}
pw_core_events CoreEvents() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Supervisor::OnCoreDone;
    e.error = &Supervisor::OnCoreError;
    return e;
}
pw_node_events NodeEvents() {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = &Supervisor::OnNodeInfo;
    return e;
}
pw_device_events DeviceEvents() {
    pw_device_events e{};
    e.version = PW_VERSION_DEVICE_EVENTS;
    e.info = &Supervisor::OnDeviceInfo;
    return e;
}
pw_metadata_events MetadataEvents() {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = &Supervisor::OnMetadataProperty;
    return e;
}
// PipeWire keeps a pointer to these tables and does not copy them, so they have to live as long as
// any listener.
const pw_registry_events kRegistryEvents = RegistryEvents();
const pw_core_events kCoreEvents = CoreEvents();
const pw_node_events kNodeEvents = NodeEvents();
const pw_device_events kDeviceEvents = DeviceEvents();
const pw_metadata_events kMetadataEvents = MetadataEvents();

// The "name" of a default-node value such as { "name": "alsa_input.usb" }.
std::string NameOf(const std::string& json) {
    // A plain text search. A value without the key or without a closing quote gives an empty
    // string, which evaluate() takes as no name.
    const size_t key = json.find("\"name\"");
    if (key == std::string::npos) return {};
    // Looking only after the colon keeps the quotes of the key itself from being taken for those
    // of the value.
    const size_t open = json.find('"', json.find(':', key) + 1);
    if (open == std::string::npos) return {};
    const size_t close = json.find('"', open + 1);
    return close == std::string::npos ? std::string() : json.substr(open + 1, close - open - 1);
}

void Supervisor::OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict) {
    auto* h = static_cast<Supervisor*>(data);
    const Props props = ToMap(dict);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        // Other metadata objects, and a second one of this name, are left alone.
        if (Get(props, PW_KEY_METADATA_NAME) != "default" || h->metadata_ != nullptr) return;
        h->metadata_ = static_cast<pw_proxy*>(pw_registry_bind(h->registry_, id, type, PW_VERSION_METADATA, 0));
        if (h->metadata_ == nullptr) return;
        h->metadataId_ = id;
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(h->metadata_), &h->metadataListener_, &kMetadataEvents, h);
        return;
    }
    const bool node = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
    const bool device = std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0;
    if (!node && !device) return;
    if (node) {
        const std::string name = Get(props, PW_KEY_NODE_NAME);
        // Processed nodes are only noted, not bound. They come into the graph some time after
        // offerProcessed() asked for them, and a route can switch to one only now, hence the
        // evaluation.
        if (name.rfind(kProcessedPrefix, 0) == 0) {
            h->processed_[id] = name;
            h->evaluateRoutes();
            return;
        }
        const std::string cls = Get(props, PW_KEY_MEDIA_CLASS);
        // The exact comparison also keeps out application streams and virtual sources.
        if (cls != "Audio/Source" && cls != "Audio/Sink") return;
        // Without this a node of our own could get a worker itself.
        if (name.rfind(kOwnPrefix, 0) == 0) return;
    }
    auto b = std::make_unique<Bound>();
    b->host = h;
    b->id = id;
    b->isNode = node;
    // A first, partial set of properties; the info event adds the rest.
    b->props = props;
    b->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(h->registry_, id, type, node ? PW_VERSION_NODE : PW_VERSION_DEVICE, 0));
    if (b->proxy == nullptr) return;
    if (node)
        pw_node_add_listener(reinterpret_cast<pw_node*>(b->proxy), &b->listener, &kNodeEvents, b.get());
    else
        pw_device_add_listener(reinterpret_cast<pw_device*>(b->proxy), &b->listener, &kDeviceEvents, b.get());
    // Moving the pointer into the map leaves the Bound where it is, so the address given to the
    // listener stays valid.
    h->bound_[id] = std::move(b);
}

void Supervisor::OnGlobalRemove(void* data, uint32_t id) {
    auto* h = static_cast<Supervisor*>(data);
    // While no metadata is bound the id is SPA_ID_INVALID, which no global has. Routes keep their
    // state here, since evaluate() does nothing until a new metadata object is bound.
    if (id == h->metadataId_) {
        spa_hook_remove(&h->metadataListener_);
        pw_proxy_destroy(h->metadata_);
        h->metadata_ = nullptr;
        h->metadataId_ = SPA_ID_INVALID;
        h->defaults_.clear();
        return;
    }
    // The node that went may be the configured default, which evaluate() then replaces by the
    // saved choice.
    if (h->processed_.erase(id) != 0) {
        h->evaluateRoutes();
        return;
    }
    // PipeWire uses ids again, so a later node with this id has to be judged afresh.
    h->ignored_.erase(id);
    if (h->workers_.count(id) != 0) h->removeNode(id);
    const auto it = h->bound_.find(id);
    if (it != h->bound_.end()) {
        // The hook lies inside the Bound and has to be unlinked before the Bound is freed.
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        h->bound_.erase(it);
    }
}

void Supervisor::OnNodeInfo(void* data, const pw_node_info* info) {
    auto* b = static_cast<Bound*>(data);
    // Info events also report changes of state or parameters, which do not matter here. The first
    // event is taken whatever its mask says, so that haveInfo gets set.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0 && b->haveInfo) return;
    // Merged rather than replaced, which keeps properties that only the registry announced.
    for (const auto& [k, v] : ToMap(info->props)) b->props[k] = v;
    b->haveInfo = true;
    // Deferred through a sync, so that the info of the node's device can arrive before the node is
    // judged.
    b->host->scheduleReconcile();
}

void Supervisor::OnDeviceInfo(void* data, const pw_device_info* info) {
    auto* b = static_cast<Bound*>(data);
    if ((info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) == 0 && b->haveInfo) return;
    for (const auto& [k, v] : ToMap(info->props)) b->props[k] = v;
    b->haveInfo = true;
    // A node that reconcile() passed over for want of its device's ids gets its next chance here.
    b->host->scheduleReconcile();
}

int Supervisor::OnMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* h = static_cast<Supervisor*>(data);
    // Other subjects carry properties of single nodes or streams, not the defaults.
    if (subject != PW_ID_CORE) return 0;
    // By PipeWire's convention a null key clears the subject, and a null value removes one key.
    if (key == nullptr)
        h->defaults_.clear();
    else if (value == nullptr)
        h->defaults_.erase(key);
    else
        h->defaults_[key] = value;
    // Runs for our own writes too: setConfigured() leaves defaults_ alone, and the new value gets
    // there only when the server reports it back.
    h->evaluateRoutes();
    return 0;
}

void Supervisor::OnCoreDone(void* data, uint32_t id, int seq) {
    auto* h = static_cast<Supervisor*>(data);
    if (id != PW_ID_CORE) return;
    // Two kinds of sync end here, told apart by their sequence numbers: the wait in roundtrip()
    // and the pending reconcile.
    if (seq == h->roundtripSeq_) h->roundtripDone_ = true;
    if (!h->syncPending_ || seq != h->syncSeq_) return;
    h->syncPending_ = false;
    // The server answers in order, so whatever it sent before this answer has been handled by now.
    h->reconcile();
}

void Supervisor::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* h = static_cast<Supervisor*>(data);
    std::fprintf(stderr, "taviod: PipeWire error on object %u: %s (%s)\n", id, message, spa_strerror(res));
    // EPIPE on the core means the connection is lost. The core must not be torn down inside its
    // own callback, so the event leaves that to OnLost().
    if (id == PW_ID_CORE && res == -EPIPE) pw_loop_signal_event(h->loop(), h->lostEvent_);
}

// Only ends pw_main_loop_run(); run() does the orderly shutdown afterwards.
void Supervisor::OnSignal(void* data, int) { pw_main_loop_quit(static_cast<Supervisor*>(data)->mainLoop_); }

void Supervisor::OnTick(void* data, uint64_t) {
    auto* h = static_cast<Supervisor*>(data);
    // Restarts wait one tick after the exit was seen: a worker that ended
    // because PipeWire went away is dropped by the disconnect in between.
    for (auto& [node, w] : h->workers_)
        if (w->restartDue && w->pid < 0 && h->spawn(*w))
            std::fprintf(stderr, "taviod: worker for %s restarted (pid %d)\n", w->stream.peerName.c_str(), w->pid);
    // Stays below the restart loop: a worker reaped first would be restarted in the same tick,
    // without the wait.
    h->reap();
    h->dropOrphans(false);
}

void Supervisor::OnConnectTimer(void* data, uint64_t) { static_cast<Supervisor*>(data)->connect(); }

void Supervisor::OnLost(void* data, uint64_t) {
    auto* h = static_cast<Supervisor*>(data);
    // The connection may already be down when the event is delivered.
    if (h->core_ == nullptr) return;
    std::fprintf(stderr, "taviod: PipeWire went away; reconnecting\n");
    h->disconnect();
    h->backoffMs_ = 250;
    timespec value{0, 250 * 1000 * 1000};
    // Without an interval the timer fires once, and connect() sets it again if it fails.
    pw_loop_update_timer(h->loop(), h->connectTimer_, &value, nullptr, false);
}

void Supervisor::OnForward(void* data, uint64_t) {
    auto* h = static_cast<Supervisor*>(data);
    std::deque<std::pair<uint64_t, std::vector<Setting>>> queue;
    {
        // The lock covers only the swap. forward() may measure a delay, and other threads must not
        // wait for that to hand in their settings.
        std::lock_guard<std::mutex> g(h->forwardLock_);
        queue.swap(h->forwardQueue_);
    }
    for (const auto& [entryID, settings] : queue) h->forward(entryID, settings);
}

// Reads one portion of a worker's output, handles each finished line and notices when the worker
// closes its end.
void Supervisor::OnWorkerInput(void* data, int fd, uint32_t mask) {
    auto* w = static_cast<WorkerProc*>(data);
    if ((mask & SPA_IO_IN) != 0) {
        char buf[512];
        // The socket itself is blocking, so this flag is what keeps the main loop from stalling.
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            w->input.append(buf, static_cast<size_t>(n));
            size_t eol;
            // A stream socket does not keep lines together. After "rate 48" and then "000\nlev",
            // the loop handles "rate 48000" and leaves "lev" for the next read.
            while ((eol = w->input.find('\n')) != std::string::npos) {
                const std::string line = w->input.substr(0, eol);
                w->input.erase(0, eol + 1);
                unsigned rate = 0;
                if (std::sscanf(line.c_str(), "rate %u", &rate) == 1 && rate > 0) {
                    // The path's delay depends on the rate, so the latency is worked out again. A
                    // rate of 0 or an unreadable one changes nothing.
                    w->rate = rate;
                    w->host->updateLatency(*w);
                }
                MeterSnapshot in, out;
                // Counts only with all six numbers, first the three of the input, then those of
                // the output.
                if (std::sscanf(line.c_str(), "levels %f %f %f %f %f %f", &in.rmsDb, &in.peakDb, &in.floorDb,
                                &out.rmsDb, &out.peakDb, &out.floorDb) == 6)
                    w->host->levels(*w, in, out);
            }
            // Limits what a line that never ends can pile up.
            if (w->input.size() > 4096) w->input.clear();
            // If the worker hung up with data still unread, the source reports again, and a later
            // read of 0 bytes leads to the code below.
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    }
    // The worker closed its end: it is exiting; reap() takes it.
    pw_loop_destroy_source(w->host->loop(), w->io);
    // Null tells closeWorker() that the source is already gone. The descriptor stays open until
    // then.
    w->io = nullptr;
}

void Supervisor::OnSettingsFile(void* data, int fd, uint32_t) {
    auto* h = static_cast<Supervisor*>(data);
    // Events are read in place, so the buffer needs their alignment.
    alignas(inotify_event) char buf[4096];
    bool changed = false, latencyChanged = false, rewatch = false;
    ssize_t n;
    // The descriptor is non-blocking: the loop drains what is queued and ends when read() fails.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            // Events about the watched folder itself carry no name.
            const std::string name = ev->len > 0 ? ev->name : "";
            if (ev->wd == h->folderWatch_ && name == kSettingsFileName) changed = true;
            if (ev->wd == h->folderWatch_ && name == kLatencyFileName) latencyChanged = true;
            // Removing a watch also queues IN_IGNORED, but with the old number. After
            // watchSettings() has set a new watch that event no longer matches, so it does not
            // cause another round.
            if (ev->wd == h->folderWatch_ && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) rewatch = true;
            // Something appeared in the parent folder, perhaps the settings folder;
            // watchSettings() finds out by trying.
            if (ev->wd == h->parentWatch_) rewatch = true;
            // Records vary in length: the fixed part plus the padded name.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    if (rewatch) {
        const int before = h->folderWatch_;
        h->watchSettings();
        // A settings file may have been written before the new watch was in place, so no event
        // would tell of it. Reading it now covers that.
        if (h->folderWatch_ >= 0 && h->folderWatch_ != before) changed = true;
    }
    if (changed) h->loadSettings(true);
    if (latencyChanged) h->loadLatencyMode();
}

void Supervisor::scheduleReconcile() {
    if (syncPending_ || core_ == nullptr) return;
    syncPending_ = true;
    // The answer comes after the events already on their way, so a burst of info events leads to
    // one reconcile().
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void Supervisor::reconcile() {
    for (auto& [id, b] : bound_) {
        // A node with a worker or one that was ignored has been decided on; the others are looked
        // at again each time.
        if (!b->isNode || !b->haveInfo || workers_.count(id) != 0 || ignored_.count(id) != 0) continue;
        const Props& p = b->props;
        // The node's own ids come first, and those of its device only fill the gaps.
        std::string vendorText = Get(p, "device.vendor.id"), modelText = Get(p, "device.product.id");
        const std::string deviceId = Get(p, PW_KEY_DEVICE_ID);
        if (!deviceId.empty()) {
            const auto d = bound_.find(static_cast<uint32_t>(std::strtoul(deviceId.c_str(), nullptr, 10)));
            if (d != bound_.end() && !d->second->isNode) {
                // Not put in ignored_, so the node is tried again once OnDeviceInfo() schedules
                // another reconcile.
                if (!d->second->haveInfo && vendorText.empty()) continue;   // wait for the device's properties
                if (vendorText.empty()) vendorText = Get(d->second->props, "device.vendor.id");
                if (modelText.empty()) modelText = Get(d->second->props, "device.product.id");
            }
        }
        const long vendor = ParseIdText(vendorText);
        if (vendor != options_.vendor) {
            // Holds until the node is removed or the connection is lost.
            ignored_.insert(id);
            if (vendor < 0)
                std::fprintf(stderr, "taviod: node %s ignored (no USB vendor)\n", Get(p, PW_KEY_NODE_NAME).c_str());
            else
                std::fprintf(stderr, "taviod: node %s ignored (vendor 0x%04lx not supported)\n",
                             Get(p, PW_KEY_NODE_NAME).c_str(), vendor);
            continue;
        }
        const long model = ParseIdText(modelText);
        // Nodes of one device get the same key and so share an entry, while a node without a
        // device gets an entry of its own. An unknown model becomes 0.
        startWorker(id, p, deviceId.empty() ? "node " + std::to_string(id) : "device " + deviceId,
                    static_cast<uint16_t>(model < 0 ? 0 : model));
    }
}

// Returns the device's entry, or makes it on the first of its nodes. Null means the device could
// not be set up. The pointer stays valid until the entry is erased, as map elements do not move.
Entry* Supervisor::ensureEntry(const std::string& key, const Props& node, uint16_t model) {
    const auto found = entries_.find(key);
    if (found != entries_.end()) return &found->second;
    Entry e;
    try {
        OSPtr<com_Korvane_driver_TavioUSBAudioPlugin> object(OSPtr<DeviceEntryPlugin>::adopt(
            new DeviceEntryPlugin([this](uint64_t entryID, const std::vector<Setting>& settings) {
                {
                    // This callback can run on any thread, so it only queues a copy under the lock
                    // and touches nothing else of the supervisor.
                    std::lock_guard<std::mutex> g(forwardLock_);
                    forwardQueue_.emplace_back(entryID, settings);
                }
                // Signalling an event is allowed from other threads and wakes the main loop for
                // OnForward().
                pw_loop_signal_event(loop(), forwardEvent_);
            })));
        e.device = std::make_unique<HostDevice>(options_.vendor, model, options_.config.forModel(model), std::move(object));
    } catch (const HostError& err) {
        std::fprintf(stderr, "taviod: %s\n", err.what());
        return nullptr;
    }
    e.device->start();
    e.device->pushLatencyMode(LatencyMode(options_.config));
    // The name is the first that is not empty of: the device's own description, the node's copy of
    // it, the node's description, the node's name.
    std::string name = Get(node, "device.description");
    const std::string deviceId = Get(node, PW_KEY_DEVICE_ID);
    if (!deviceId.empty()) {
        const auto d = bound_.find(static_cast<uint32_t>(std::strtoul(deviceId.c_str(), nullptr, 10)));
        if (d != bound_.end() && !d->second->isNode && !Get(d->second->props, "device.description").empty())
            name = Get(d->second->props, "device.description");
    }
    if (name.empty()) name = Get(node, PW_KEY_NODE_DESCRIPTION);
    if (name.empty()) name = Get(node, PW_KEY_NODE_NAME);
    e.name = name;
    Entry& entry = entries_.emplace(key, std::move(e)).first->second;
    // A new entry gets all the pane's settings, whatever it starts with.
    pushSettings(entry, false);
    std::fprintf(stderr, "taviod: %s \"%s\" (model 0x%04x) found: plug-in entry %llu\n", key.c_str(), name.c_str(), model,
                 static_cast<unsigned long long>(entry.device->entryID()));
    return &entry;
}

void Supervisor::startWorker(uint32_t node, const Props& props, const std::string& deviceKey, uint16_t model) {
    Entry* entry = ensureEntry(deviceKey, props, model);
    if (entry == nullptr) {
        // Keeps reconcile() from trying the same failing device again at every event.
        ignored_.insert(node);
        return;
    }
    auto w = std::make_unique<WorkerProc>();
    w->host = this;
    w->deviceKey = deviceKey;
    WorkerStream& s = w->stream;
    s.peer = node;
    s.peerName = Get(props, PW_KEY_NODE_NAME);
    s.description = Get(props, PW_KEY_NODE_DESCRIPTION).empty() ? s.peerName : Get(props, PW_KEY_NODE_DESCRIPTION);
    s.capture = Get(props, PW_KEY_MEDIA_CLASS) == "Audio/Source";
    s.positions = ParsePositions(Get(props, "audio.position"));
    // An absent or unreadable count becomes 0 and is then replaced by the number of positions, or
    // by 2 if there are none either.
    long channels = std::strtol(Get(props, "audio.channels").c_str(), nullptr, 10);
    if (channels <= 0) channels = s.positions.empty() ? 2 : static_cast<long>(s.positions.size());
    s.channels = static_cast<uint32_t>(std::min<long>(channels, kMaxChannels));
    // Cuts surplus positions and pads missing ones with empty names, which the loop fills. Four
    // channels with "[ FL FR ]" give FL, FR, AUX2, AUX3.
    s.positions.resize(s.channels);
    for (uint32_t c = 0; c < s.channels; ++c)
        if (s.positions[c].empty()) s.positions[c] = "AUX" + std::to_string(c);
    s.model = model;
    // Without a session priority the value is 0, and the processed node gets 1.
    offerProcessed(s, static_cast<int>(std::strtol(Get(props, PW_KEY_PRIORITY_SESSION).c_str(), nullptr, 10)));
    entry->nodes.insert(node);
    // Taken before the move, which leaves w empty.
    WorkerProc& ref = *w;
    workers_[node] = std::move(w);
    // Has to follow the insertion into workers_, because updateNames() leaves out nodes without a
    // worker.
    updateNames(*entry);
    // If the start fails the WorkerProc stays in workers_ without a process, so reconcile() does
    // not pick the node again.
    if (spawn(ref))
        std::fprintf(stderr, "taviod: worker for %s %s started (pid %d)\n", s.capture ? "source" : "sink",
                     s.peerName.c_str(), ref.pid);
    if (options_.devicesChanged) options_.devicesChanged();
}

// The processed node of a headset node: kept from an earlier plug of the same
// node name if it has the same direction and channel count, otherwise new.
// Its priority is one above the headset's own node.
void Supervisor::offerProcessed(const WorkerStream& s, int priority) {
    const auto found = offered_.find(s.peerName);
    if (found != offered_.end()) {
        ProcessedNode& p = found->second;
        if (p.capture == s.capture && p.channels == s.channels) {
            // Applications that are connected to the node keep it across the replug.
            p.inUse = true;
            return;
        }
        // Direction and channel count are fixed when the node is created, so a different one needs
        // a new node.
        pw_proxy_destroy(p.proxy);
        offered_.erase(found);
    }
    std::string positions;
    for (const auto& pos : s.positions) positions += (positions.empty() ? "" : ",") + pos;
    // With a source class the same factory gives a virtual source in place of a sink.
    pw_properties* vp = pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS,
                                          s.capture ? "Audio/Source/Virtual" : "Audio/Sink", "audio.position",
                                          positions.c_str(), nullptr);
    pw_properties_set(vp, PW_KEY_NODE_NAME, ProcessedNodeName(s.peerName).c_str());
    pw_properties_setf(vp, PW_KEY_NODE_DESCRIPTION, "%s (processed)", s.description.c_str());
    pw_properties_setf(vp, "audio.channels", "%u", s.channels);
    pw_properties_setf(vp, PW_KEY_PRIORITY_SESSION, "%d", priority + 1);
    // The proxy is returned at once, but the node exists only when the server has made it and
    // OnGlobal() has seen it. Destroying the proxy removes the node again.
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &vp->dict, 0));
    pw_properties_free(vp);
    // Nothing is stored, so the next plug of this node name tries again.
    if (proxy == nullptr) {
        std::fprintf(stderr, "taviod: cannot create %s\n", ProcessedNodeName(s.peerName).c_str());
        return;
    }
    ProcessedNode& p = offered_[s.peerName];
    p.proxy = proxy;
    p.capture = s.capture;
    p.channels = s.channels;
}

void Supervisor::releaseProcessed(const std::string& peerName) {
    const auto found = offered_.find(peerName);
    if (found == offered_.end()) return;
    // The node itself stays in the graph; only its grace time starts here.
    found->second.inUse = false;
    found->second.orphanedAt = Clock::now();
    evaluateRoutes();   // another headset may take over the default
}

// Withdraws the processed nodes whose headset stayed away for kReplugGrace
// (or all of them).
void Supervisor::dropOrphans(bool all) {
    const auto now = Clock::now();
    std::erase_if(offered_, [&](const auto& item) {
        const ProcessedNode& p = item.second;
        // Checked at every 200 ms tick, so an orphan goes up to about one tick after its three
        // seconds are over. With `all`, nodes in use go too.
        if (!all && (p.inUse || now - p.orphanedAt < kReplugGrace)) return false;
        pw_proxy_destroy(p.proxy);
        return true;
    });
}

bool Supervisor::spawn(WorkerProc& w) {
    // Cleared before anything can fail, so a start that fails is not repeated by the next tick.
    w.restartDue = false;
    int sv[2];
    // Close-on-exec keeps both ends out of the other workers. A copy left open in one of them
    // would hide the end of this connection.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        std::fprintf(stderr, "taviod: cannot create a socket for the worker of %s: %s\n", w.stream.peerName.c_str(),
                     std::strerror(errno));
        return false;
    }
    // The descriptor number the worker is told in its arguments; the child puts its end of the
    // socket there.
    constexpr int kChildFd = 3;
    std::vector<std::string> args = WorkerArguments(w.stream, kChildFd, options_.configPath, options_.vendor);
    args.insert(args.begin(), "taviod");
    std::vector<char*> argv;
    // The argument list is complete before the fork, because the child must not allocate. It
    // points into args, which therefore has to stay unchanged until then.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        sigset_t none;
        // The signal mask survives exec. The main loop blocks SIGINT and SIGTERM to receive them
        // as events, and a worker that inherited this would not react to the SIGTERM of
        // stopWorker().
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // dup2() onto the same number does nothing and would leave close-on-exec set, so the flag
        // is cleared by hand. A real copy starts without the flag.
        if (sv[1] == kChildFd)
            fcntl(kChildFd, F_SETFD, 0);
        else
            dup2(sv[1], kChildFd);
        // Runs this same program again, in its worker role.
        execv("/proc/self/exe", argv.data());
        // Reached only if exec failed. _exit() skips the exit handlers and stream buffers copied
        // from the supervisor.
        _exit(127);
    }
    // With this copy open the supervisor would never see the worker's end close.
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        std::fprintf(stderr, "taviod: cannot start the worker of %s: %s\n", w.stream.peerName.c_str(), std::strerror(errno));
        return false;
    }
    w.pid = pid;
    w.fd = sv[0];
    // Leftovers of the previous process must not reach the new one. Resetting the declared latency
    // makes updateLatency() send it again even if it is unchanged.
    w.input.clear();
    w.rate = kDefaultRate;
    w.declared = UINT32_MAX;
    w.starts.push_back(Clock::now());
    // The `false` leaves closing the descriptor to closeWorker().
    w.io = pw_loop_add_io(loop(), w.fd, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false, &Supervisor::OnWorkerInput, &w);
    // The device entry's whole state, in the pane's order, then the path's delay.
    const auto e = entries_.find(w.deviceKey);
    if (e != entries_.end()) {
        for (const Setting& s : PublishedSettings(e->second.device->plugin())) sendLine(w, EncodeSetting(s));
        for (const Setting& s : LatencySettings(e->second.device->plugin())) sendLine(w, EncodeSetting(s));
    }
    // Uses the assumed rate for now, and is repeated when the worker reports its own.
    updateLatency(w);
    return true;
}

void Supervisor::sendLine(WorkerProc& w, const std::string& line) {
    // MSG_NOSIGNAL turns a write to a worker that has gone into an ignored error instead of a
    // SIGPIPE. Lines for a worker without a process are dropped, since spawn() sends the whole
    // state anyway.
    if (w.fd >= 0) (void)!send(w.fd, line.data(), line.size(), MSG_NOSIGNAL);
}

void Supervisor::levels(const WorkerProc& w, const MeterSnapshot& in, const MeterSnapshot& out) {
    const auto e = entries_.find(w.deviceKey);
    // Levels are passed on only if the options carry a callback for them.
    if (e == entries_.end() || !options_.levels) return;
    options_.levels(e->second.device->entryID(), w.stream.capture, in, out);
}

// Works out the delay of the worker's path from the entry's present settings and tells the worker
// if it changed. A path not measured before is measured right here, on the main loop.
void Supervisor::updateLatency(WorkerProc& w) {
    const auto e = entries_.find(w.deviceKey);
    if (e == entries_.end() || w.fd < 0) return;
    std::vector<Setting> settings = PublishedSettings(e->second.device->plugin());
    for (const Setting& s : LatencySettings(e->second.device->plugin())) settings.push_back(s);
    const uint32_t frames = delays_.delay(w.stream.capture, w.rate, w.stream.channels, settings);
    // Most settings do not change the path, so usually nothing has to be sent.
    if (frames == w.declared) return;
    w.declared = frames;
    sendLine(w, "latency " + std::to_string(frames) + "\n");
    std::fprintf(stderr, "taviod: %s: declared latency %u frames at %u Hz\n", w.stream.peerName.c_str(), frames, w.rate);
}

// Can be called twice. The source goes before the descriptor, so the loop never polls a number
// that is closed or already belongs to something else.
void Supervisor::closeWorker(WorkerProc& w) {
    if (w.io != nullptr) pw_loop_destroy_source(loop(), w.io);
    w.io = nullptr;
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
}

void Supervisor::stopWorker(uint32_t node) {
    const auto it = workers_.find(node);
    if (it == workers_.end()) return;
    WorkerProc& w = *it->second;
    closeWorker(w);
    if (w.pid > 0) {
        // Only asks the worker to end; reap() or the wait in run() collects it.
        kill(w.pid, SIGTERM);
        // Marks the coming exit as intended, so reap() does not treat it as a crash.
        retired_[w.pid] = w.stream.peerName;
    }
    // Frees the WorkerProc, so w must not be used after this.
    workers_.erase(it);
}

void Supervisor::reap() {
    int status = 0;
    pid_t pid;
    // Several workers may have ended since the last tick; the loop takes them all without waiting
    // for those still running.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (retired_.erase(pid) != 0) continue;
        for (auto& [node, w] : workers_) {
            if (w->pid != pid) continue;
            closeWorker(*w);
            // OnTick() restarts only workers without a pid.
            w->pid = -1;
            const auto now = Clock::now();
            // Only starts within the last 60 seconds count, so a worker that fails now and then is
            // always restarted.
            std::erase_if(w->starts, [&](Clock::time_point t) { return now - t > kRestartWindow; });
            // The first start counts as well: a worker that keeps ending at once has 1 to 5 starts
            // at its first five exits and is restarted, and at the sixth exit it has 6 and is not.
            if (core_ != nullptr && static_cast<int>(w->starts.size()) <= kMaxRestarts) {
                w->restartDue = true;
                std::fprintf(stderr, "taviod: worker for %s ended (%s); restarting\n", w->stream.peerName.c_str(), how.c_str());
            } else {
                std::fprintf(stderr, "taviod: worker for %s ended (%s); not restarted\n", w->stream.peerName.c_str(),
                             how.c_str());
            }
        }
    }
}

void Supervisor::removeNode(uint32_t node) {
    const auto it = workers_.find(node);
    if (it == workers_.end()) return;
    // Copies, because stopWorker() frees the object that holds them.
    const std::string key = it->second->deviceKey, name = it->second->stream.peerName;
    stopWorker(node);
    // Must follow stopWorker(): the routes are evaluated in there, and a worker still listed would
    // count as a plugged-in headset.
    releaseProcessed(name);
    std::fprintf(stderr, "taviod: %s removed\n", name.c_str());
    const auto e = entries_.find(key);
    if (e == entries_.end()) return;
    e->second.nodes.erase(node);
    // The device still has another node, so its entry stays.
    if (!e->second.nodes.empty()) {
        updateNames(e->second);
        return;
    }
    std::fprintf(stderr, "taviod: %s \"%s\" removed: plug-in entry %llu\n", key.c_str(), e->second.name.c_str(),
                 static_cast<unsigned long long>(e->second.device->entryID()));
    entries_.erase(e);   // stops the device and withdraws its object
    if (options_.devicesChanged) options_.devicesChanged();
}

void Supervisor::updateNames(Entry& e) {
    OSPtr<OSArray> nodes = OSArray::withCapacity(static_cast<unsigned>(e.nodes.size()));
    OSPtr<OSArray> processed = OSArray::withCapacity(static_cast<unsigned>(e.nodes.size()));
    for (uint32_t id : e.nodes) {
        const auto w = workers_.find(id);
        if (w == workers_.end()) continue;
        // Both arrays grow together, so the same index means the same headset node in each.
        nodes->setObject(OSString::withString(w->second->stream.peerName).get());
        processed->setObject(OSString::withString(ProcessedNodeName(w->second->stream.peerName)).get());
    }
    auto& plugin = e.device->plugin();
    plugin.setProperty("DeviceName", e.name.c_str());
    plugin.setProperty("Nodes", nodes.get());
    plugin.setProperty("ProcessedNodes", processed.get());
    if (options_.entryChanged) options_.entryChanged(e.device->entryID());
}

void Supervisor::forward(uint64_t entryID, const std::vector<Setting>& settings) {
    for (auto& [key, e] : entries_) {
        // An entry removed since the settings were queued matches nothing, and they are dropped.
        if (e.device->entryID() != entryID) continue;
        for (uint32_t node : e.nodes) {
            const auto w = workers_.find(node);
            if (w == workers_.end()) continue;
            for (const Setting& s : settings) sendLine(*w->second, EncodeSetting(s));
            // After the settings, as one of them may have switched the path and with it the delay.
            updateLatency(*w->second);
        }
    }
}

// The pane's settings to one entry: all of them (a new entry), or those that
// differ from what the entry has (the file changed).
void Supervisor::pushSettings(Entry& e, bool onlyChanged) {
    const std::vector<Setting> have = PublishedSettings(e.device->plugin());
    const uint64_t id = e.device->entryID();
    int pushed = 0;
    for (const Setting& s : PaneSettings(prefs_)) {
        // Leaves out settings the entry already has, so values that did not change are not sent
        // again.
        if (onlyChanged && std::find(have.begin(), have.end(), s) != have.end()) continue;
        // Takes the registry's way by entry id, not a direct call on the plug-in object.
        IORegistry::instance().setProperties(id, SettingRequest(s).get());
        ++pushed;
    }
    // One notice for the whole batch, and none if nothing was pushed.
    if (pushed > 0 && options_.entryChanged) options_.entryChanged(id);
}

void Supervisor::watchSettings() {
    const std::string folder = SettingsFolder();
    if (inotifyFd_ < 0 || folder.empty()) return;
    if (folderWatch_ >= 0) inotify_rm_watch(inotifyFd_, folderWatch_);
    // The folder is watched rather than the file, because a file replaced by a rename would take
    // its watch with it. IN_CLOSE_WRITE covers writing in place, IN_MOVED_TO the rename.
    folderWatch_ = inotify_add_watch(inotifyFd_, folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (parentWatch_ >= 0) {
        inotify_rm_watch(inotifyFd_, parentWatch_);
        // Removed even when the folder is still missing; the parent's watch is then set anew
        // below.
        parentWatch_ = -1;
    }
    if (folderWatch_ < 0) {
        // The folder does not exist yet: watch for it to appear.
        const std::string parent = folder.substr(0, folder.find_last_of('/'));
        // The parent is empty when the folder lies directly under the root.
        parentWatch_ = inotify_add_watch(inotifyFd_, parent.empty() ? "/" : parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    }
}

void Supervisor::loadSettings(bool changed) {
    const std::string path = SettingsPath();
    const std::optional<tagFilterPrefs> read = ReadPaneSettings(path);
    if (!read && changed) return;   // removed or unreadable: keep what the entries have
    if (!read) std::fprintf(stderr, "taviod: no settings file at %s: the pane's defaults\n", path.empty() ? "(no folder)" : path.c_str());
    // Only the call at startup can get here without a file; entries made later take their settings
    // from prefs_.
    prefs_ = read ? *read : DefaultFilterPrefs();
    if (changed) {
        std::fprintf(stderr, "taviod: settings file changed\n");
        // Only the differing settings go out, so a rewritten file with the same content reaches no
        // entry.
        for (auto& [key, e] : entries_) pushSettings(e, true);
    }
}

void Supervisor::loadLatencyMode() {
    std::fprintf(stderr, "taviod: latency file changed\n");
    // Read once, so all entries get the same mode.
    const LatencyPrefs mode = LatencyMode(options_.config);
    for (auto& [key, e] : entries_) {
        e.device->pushLatencyMode(mode);
        if (options_.entryChanged) options_.entryChanged(e.device->entryID());
    }
}

void Supervisor::evaluateRoutes() {
    for (Route& r : routes_) evaluate(r);
}

// Sends the configured default to the server. No value removes the property, which is how "none
// was configured" is restored.
void Supervisor::setConfigured(Route& r, const std::optional<std::string>& value) {
    if (metadata_ == nullptr) return;
    auto* m = reinterpret_cast<pw_metadata*>(metadata_);
    if (value)
        pw_metadata_set_property(m, PW_ID_CORE, r.configuredKey, "Spa:String:JSON", value->c_str());
    else
        pw_metadata_set_property(m, PW_ID_CORE, r.configuredKey, nullptr, nullptr);
}

// While a supported device's own node (or its processed node) is the default
// of its direction and its processed node exists, the processed node is the
// configured default; the value it replaced comes back when the processed node
// goes. While the headset is away (the processed node's grace time) another
// plugged-in headset of the same direction takes over at once.
void Supervisor::evaluate(Route& r) {
    if (metadata_ == nullptr) return;
    const auto cfg = defaults_.find(r.configuredKey);
    // Keeps "no configured value" apart from an empty one, because it may become the saved choice.
    const std::optional<std::string> configured = cfg == defaults_.end() ? std::nullopt : std::optional(cfg->second);
    // Goes by the nodes seen in the graph, not by those that were asked for, so a route never
    // names a node the server has not made yet.
    auto present = [&](const std::string& name) {
        for (const auto& [id, n] : processed_)
            if (n == name) return true;
        return false;
    };
    // The processed node of a plugged-in headset named `name` (its own node or
    // its processed node; any headset for an empty name), or empty.
    auto plugged = [&](const std::string& name) {
        // Only headsets that are plugged in have a worker here. One in its grace time is in
        // offered_ alone and is not found.
        for (const auto& [node, w] : workers_) {
            if (w->stream.capture != r.capture) continue;
            const std::string processed = ProcessedNodeName(w->stream.peerName);
            if ((name.empty() || name == w->stream.peerName || name == processed) && present(processed)) return processed;
        }
        return std::string();
    };
    // Does not touch r.saved: the caller decides whether the value being replaced is the user's
    // choice or one of ours.
    auto choose = [&](const std::string& processed) {
        r.ours = processed;
        r.active = true;
        setConfigured(r, "{ \"name\": \"" + processed + "\" }");
        std::fprintf(stderr, "taviod: default %s: %s\n", r.capture ? "source" : "sink", processed.c_str());
    };
    if (r.active) {
        // The default is still ours, so only the state of our node matters.
        if (configured && NameOf(*configured) == r.ours) {
            if (!present(r.ours)) {
                std::fprintf(stderr, "taviod: default %s: %s gone, restoring the previous choice\n",
                             r.capture ? "source" : "sink", r.ours.c_str());
                setConfigured(r, r.saved);
                r.active = false;
                return;
            }
            // The processed node is still in the graph, but its headset is unplugged.
            const bool away = std::any_of(offered_.begin(), offered_.end(), [&](const auto& o) {
                return !o.second.inUse && ProcessedNodeName(o.first) == r.ours;
            });
            // With no other headset to take over, the route stays on the waiting node, and a
            // replug within the grace time changes nothing.
            const std::string next = away ? plugged("") : std::string();
            if (!next.empty()) choose(next);   // keeps the saved choice
            return;
        }
        r.active = false;   // someone else chose since
    }
    const auto def = defaults_.find(r.defaultKey);
    // The default in effect is tried before the configured one, which may name a device that is
    // not there.
    const std::string candidates[2] = {def == defaults_.end() ? std::string() : NameOf(def->second),
                                       configured ? NameOf(*configured) : std::string()};
    for (const std::string& name : candidates) {
        // An empty name would make plugged() accept any headset, although none was chosen.
        if (name.empty()) continue;
        const std::string processed = plugged(name);
        if (processed.empty()) continue;
        // The complete value is kept, not just the name, so that it can be written back exactly.
        r.saved = configured;
        choose(processed);
        return;
    }
}

void Supervisor::restoreRoutes() {
    bool any = false;
    for (Route& r : routes_) {
        if (!r.active) continue;
        const auto cfg = defaults_.find(r.configuredKey);
        // A choice somebody else made in the meantime is left as it is.
        if (cfg != defaults_.end() && NameOf(cfg->second) == r.ours) {
            setConfigured(r, r.saved);
            any = true;
        }
        r.active = false;
    }
    // The shutdown goes on to disconnect; waiting makes sure the server has taken the restored
    // values first.
    if (any) roundtrip();
}

// Waits (at most 1 s) until the server has handled what was sent.
void Supervisor::roundtrip() {
    if (core_ == nullptr) return;
    roundtripDone_ = false;
    // By the time restoreRoutes() calls this the main loop has returned, so the events are driven
    // by hand until OnCoreDone() sees this number. The connection may be lost meanwhile, which is
    // why core_ is tested again.
    roundtripSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!roundtripDone_ && core_ != nullptr && Clock::now() < deadline) pw_loop_iterate(loop(), 50);
}

// Takes the first one until none is left, since stopWorker() erases from the map.
void Supervisor::stopAllWorkers() {
    while (!workers_.empty()) stopWorker(workers_.begin()->first);
}

void Supervisor::connect() {
    if (core_ != nullptr) return;
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        if (!waitingLogged_) std::fprintf(stderr, "taviod: waiting for PipeWire\n");
        waitingLogged_ = true;
        // The waits are 250, 500, 1000 and then 2000 ms, split into seconds and nanoseconds for
        // the timer.
        timespec value{backoffMs_ / 1000, (backoffMs_ % 1000) * 1000000L};
        pw_loop_update_timer(loop(), connectTimer_, &value, nullptr, false);
        backoffMs_ = std::min(backoffMs_ * 2, 2000);
        return;
    }
    if (waitingLogged_ || connectedOnce_) std::fprintf(stderr, "taviod: connected to PipeWire\n");
    waitingLogged_ = false;
    connectedOnce_ = true;
    backoffMs_ = 250;
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    // The server now announces all existing objects, so nodes present before the start arrive
    // through OnGlobal() like new ones.
    pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
    scheduleReconcile();
}

// Drops all that belongs to the connection. The same object can connect again afterwards: settings
// and measured delays are kept.
void Supervisor::disconnect() {
    if (core_ == nullptr) return;
    stopAllWorkers();
    // Proxies belong to the core and have to be destroyed before it is disconnected below.
    dropOrphans(true);
    // Only forgotten, not restored: after a lost connection there is no server to tell, and run()
    // has called restoreRoutes() before it comes here.
    for (auto& r : routes_) r.active = false;
    const bool hadEntries = !entries_.empty();
    entries_.clear();
    if (hadEntries && options_.devicesChanged) options_.devicesChanged();
    for (auto& [id, b] : bound_) {
        spa_hook_remove(&b->listener);
        pw_proxy_destroy(b->proxy);
    }
    bound_.clear();
    ignored_.clear();
    processed_.clear();
    if (metadata_ != nullptr) {
        spa_hook_remove(&metadataListener_);
        pw_proxy_destroy(metadata_);
        metadata_ = nullptr;
        metadataId_ = SPA_ID_INVALID;
    }
    defaults_.clear();
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    // The answer to a sync still under way will never come. Left set, the flag would stop every
    // reconcile after the next connect.
    syncPending_ = false;
}

int Supervisor::run() {
    mainLoop_ = pw_main_loop_new(nullptr);
    if (mainLoop_ == nullptr) throw HostError("cannot create the PipeWire main loop");
    pw_loop_add_signal(loop(), SIGINT, &Supervisor::OnSignal, this);
    pw_loop_add_signal(loop(), SIGTERM, &Supervisor::OnSignal, this);
    lostEvent_ = pw_loop_add_event(loop(), &Supervisor::OnLost, this);
    forwardEvent_ = pw_loop_add_event(loop(), &Supervisor::OnForward, this);
    tick_ = pw_loop_add_timer(loop(), &Supervisor::OnTick, this);
    // First expiry and interval are both 200 ms.
    timespec period{0, 200 * 1000 * 1000};
    pw_loop_update_timer(loop(), tick_, &period, &period, false);
    connectTimer_ = pw_loop_add_timer(loop(), &Supervisor::OnConnectTimer, this);
    // Non-blocking, because OnSettingsFile() reads until nothing is left.
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ >= 0) {
        // Watching starts before the file is read, so a change made in between is still reported.
        watchSettings();
        inotifySource_ = pw_loop_add_io(loop(), inotifyFd_, SPA_IO_IN, false, &Supervisor::OnSettingsFile, this);
    }
    // Comes before connect(), as the first entries take their settings from prefs_.
    loadSettings(false);
    context_ = pw_context_new(loop(), nullptr, 0);
    if (context_ == nullptr) throw HostError("cannot create the PipeWire context");
    connect();

    pw_main_loop_run(mainLoop_);

    // Needs the connection, and comes while the processed nodes still exist.
    restoreRoutes();
    stopAllWorkers();
    // Give the workers a moment to leave the graph on their own.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    // The main loop no longer runs, so no tick reaps the workers and they are collected here.
    while (!retired_.empty() && Clock::now() < deadline) {
        int status;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            retired_.erase(pid);
        else if (pid < 0)
            break;
        else
            usleep(20000);
    }
    // Whoever has not ended within the three seconds is killed.
    for (const auto& [pid, name] : retired_) kill(pid, SIGKILL);
    // After the workers, so that the processed nodes are withdrawn only once nothing uses them
    // from our side.
    disconnect();
    if (inotifySource_ != nullptr) pw_loop_destroy_source(loop(), inotifySource_);
    if (inotifyFd_ >= 0) close(inotifyFd_);
    // Follows disconnect(), since the core lives in the context, and the context in the loop.
    pw_context_destroy(context_);
    pw_main_loop_destroy(mainLoop_);
    return 0;
}

}  // namespace

int RunPipeWireHost(const PipeWireHostOptions& options) {
    pw_init(nullptr, nullptr);
    int code = 0;
    {
        // The inner block destroys the supervisor before pw_deinit() runs.
        Supervisor host(options);
        code = host.run();
    }
    pw_deinit();
    return code;
}

}  // namespace tavio
