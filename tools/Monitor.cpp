/*
 * Shows live meter readings as text lines that refresh about ten times a second until a quit
 * signal arrives. The subscription's callback stores the newest reading for each entry and
 * direction in a map, and the loop in RunMonitor formats that map through MonitorLine; one mutex
 * guards the map between the two.
 */
#include "tools/Monitor.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dbus/DBusMeters.h"
#include "tools/Process.h"

namespace tavio {

namespace {

constexpr double kBarFloorDb = -60.0;   // the bars span -60 .. 0 dBFS

// A bar of `width` cells filled to `rmsDb`, the peak marked with '|'.
std::string Bar(double rmsDb, double peakDb, int width) {
    const auto cell = [width](double db) {
        const double x = (std::clamp(db, kBarFloorDb, 0.0) - kBarFloorDb) / -kBarFloorDb;
        return static_cast<int>(std::lround(x * width));
    };
    // With 20 cells, an RMS of -30 dB fills 10 and a peak of -15 dB marks the fifteenth, index 14.
    // A peak that falls inside the filled part is not drawn.
    const int fill = cell(rmsDb), peak = std::min(cell(peakDb), width) - 1;
    std::string bar(static_cast<size_t>(width), ' ');
    for (int i = 0; i < fill; ++i) bar[static_cast<size_t>(i)] = '#';
    if (peak >= 0 && peak >= fill) bar[static_cast<size_t>(peak)] = '|';
    return "[" + bar + "]";
}

std::string Db(double db) {
    char text[16];
    // Six characters like the numeric form, so the columns stay aligned.
    if (db <= -120.0) return "  -inf";
    std::snprintf(text, sizeof text, "%6.1f", db);
    return text;
}

}  // namespace

std::string MonitorLine(const std::string& label, const MeterReading& r, int width) {
    char noise[32];
    // Rounding comes before the sign is chosen, so a change of -0.4 dB prints as a plain 0. Floors
    // of -60.0 in and -74.2 out give 14 with a minus sign.
    const long diff = std::lround(r.outFloor - r.inFloor);
    // U+2212 MINUS SIGN for a reduction, as the window shows it.
    std::snprintf(noise, sizeof noise, "noise %s%ld dB", diff < 0 ? "\u2212" : (diff > 0 ? "+" : ""), std::labs(diff));
    return label + "  in " + Bar(r.inRms, r.inPeak, width) + Db(r.inRms) + " dB  out " + Bar(r.outRms, r.outPeak, width) +
           Db(r.outRms) + " dB  " + noise;
}

int RunMonitor(const RegistryClientOptions& options, std::FILE* out) {
    // Quit signals are taken by this thread only: block them before the
    // subscription's thread starts, then wait for them between refreshes.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    const std::vector<uint64_t> ids = PluginEntryIDs(options);   // throws ToolError without a host
    std::map<uint64_t, int> indexOf;
    for (size_t i = 0; i < ids.size(); ++i) indexOf[ids[i]] = options.device >= 0 ? options.device : static_cast<int>(i);

    std::mutex lock;
    // Declared before the subscription, whose callback refers to it, so it is destroyed after the
    // subscription, also when an exception leaves the function.
    std::map<std::pair<uint64_t, std::string>, MeterReading> latest;
    auto subscription = SubscribeMeters(
        [&](const MeterReading& r) {
            if (options.device >= 0 && indexOf.count(r.entryID) == 0) return;
            std::lock_guard<std::mutex> g(lock);
            latest[{r.entryID, r.direction}] = r;
        },
        options.systemBus ? DBusBus::System : DBusBus::Session, options.busName);

    const bool tty = isatty(fileno(out)) != 0;
    if (tty) std::fputs("\033[?25l", out);   // hide the cursor while lines refresh
    std::fprintf(out, "levels of %s (Ctrl-C ends)\n", options.device >= 0 ? ("device " + std::to_string(options.device)).c_str()
                                                                          : "every device");
    std::fflush(out);
    size_t drawn = 0;
    const timespec refresh{0, 100 * 1000 * 1000};
    // A timeout returns -1 and leads to a redraw; a caught signal returns its positive number and
    // ends the loop.
    while (sigtimedwait(&quit, nullptr, &refresh) < 0) {
        std::vector<std::string> lines;
        {
            // Lines are built under the lock but printed after it, so a slow terminal does not
            // hold up the callback.
            std::lock_guard<std::mutex> g(lock);
            for (const auto& [key, r] : latest) {
                const auto i = indexOf.find(key.first);
                const std::string device = i != indexOf.end() ? "device " + std::to_string(i->second)
                                                              : "entry " + std::to_string(key.first);
                char label[64];
                std::snprintf(label, sizeof label, "%-9s %-10s", device.c_str(), key.second.c_str());
                lines.push_back(MonitorLine(label, r));
            }
        }
        if (lines.empty()) continue;
        // The map never loses entries, so a new drawing covers all lines of the last one.
        if (tty && drawn > 0) std::fprintf(out, "\033[%zuA", drawn);   // back over the last drawing
        for (const std::string& l : lines) std::fprintf(out, tty ? "\r\033[K%s\n" : "%s\n", l.c_str());
        drawn = lines.size();
        std::fflush(out);
    }
    subscription.reset();   // unsubscribes
    if (tty) std::fputs("\033[?25h", out);
    std::fflush(out);
    return 0;
}

}  // namespace tavio
