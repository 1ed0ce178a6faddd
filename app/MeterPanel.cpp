/*
 * Shows incoming level readings as animated bars for one chosen device. Readings enter through
 * take(), which queues apply() on the panel's thread; apply() stores them per entry in m_devices,
 * and display() passes only the chosen entry's values to the bars. A repeating timer drives
 * frame(), which drops devices that went silent and lets the bars fall. Whenever the set of
 * devices changes, rebuildChooser() refills the chooser and decides whether it and the panel are
 * visible. In builds with D-Bus, a subscription feeds take() from its own thread.
 */
#include "app/MeterPanel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "platform/RegistryTransport.h"

#ifdef TAVIO_APP_HAVE_DBUS
#include "platform/dbus/DBusMeters.h"
#endif

namespace tavio::qt {

// The sign comes from the rounded difference, so floors of -60 and -60.4 give "noise 0 dB" without
// a minus, while -60 and -74.2 give 14 with the minus sign in front. labs() drops the number's own
// sign, which would otherwise appear twice.
QString NoiseText(double inFloorDb, double outFloorDb) {
    const long diff = std::lround(outFloorDb - inFloorDb);
    const QString sign = diff < 0 ? QStringLiteral("\u2212") : (diff > 0 ? QStringLiteral("+") : QString());
    return QStringLiteral("noise %1%2 dB").arg(sign).arg(std::labs(diff));
}

LevelBar::LevelBar() {
    setMinimumSize(120, 12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A lower level only moves m_target here; the visible fall happens in step().
void LevelBar::setTarget(double rmsDb, double peakDb) {
    m_target = rmsDb;
    m_shown = std::max(m_shown, rmsDb);   // rises at once
    // An equal peak also counts, so a steady level keeps restarting the hold time.
    if (peakDb >= m_peak) {
        m_peak = peakDb;
        m_peakAgeMs = 0;
    }
    update();
}

void LevelBar::step(int ms) {
    const double before = m_shown, peakBefore = m_peak;
    // One 33 ms frame lowers the bar by 24 * 33 / 1000 = 0.792 dB, and m_target is the floor it
    // stops at.
    m_shown = std::max(m_target, m_shown - kFallDbPerSecond * ms / 1000.0);
    m_peakAgeMs += ms;
    // The mark stays put until its age exceeds the hold time: at 33 ms a step that is the 46th
    // step (1518 ms). It then falls at the bar's rate but never drops below the bar.
    if (m_peakAgeMs > kPeakHoldMs) m_peak = std::max({m_shown, m_target, m_peak - kFallDbPerSecond * ms / 1000.0});
    // Repaints only on a visible change, so a resting bar costs no painting although the timer
    // keeps running.
    if (m_shown != before || m_peak != peakBefore) update();
}

void LevelBar::clear() {
    // -120 lies below kMinDb, so the bar is drawn empty and the peak mark is left out.
    m_target = m_shown = m_peak = -120;
    m_peakAgeMs = 0;
    update();
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The half-pixel inset puts the one-pixel frame on pixel centres and keeps it inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.fillRect(r, palette().color(QPalette::Base));
    // Maps dB linearly to a horizontal position: -18 dB lies at (-18 + 60) / 60 = 0.7 of the
    // width. Values outside the scale are pinned to its ends.
    const auto x = [&](double db) { return r.left() + r.width() * (std::clamp(db, kMinDb, 0.0) - kMinDb) / -kMinDb; };
    const double fill = x(m_shown);
    // Green up to -18 dBFS, amber to -6, red above.
    const struct {
        double fromDb, toDb;
        QColor colour;
    } zones[] = {{kMinDb, -18, QColor(70, 170, 80)}, {-18, -6, QColor(220, 170, 40)}, {-6, 0, QColor(210, 60, 50)}};
    for (const auto& z : zones) {
        // Each zone is cut off at the current level. At -12 dB green is full, amber runs from 0.7
        // to 0.8 of the width, and red has no width and is skipped.
        const double left = x(z.fromDb), right = std::min(x(z.toDb), fill);
        if (right > left) p.fillRect(QRectF(left, r.top(), right - left, r.height()), z.colour);
    }
    if (m_peak > kMinDb) {
        p.setPen(QPen(palette().color(QPalette::Text), 2));
        const double px = x(m_peak);
        p.drawLine(QPointF(px, r.top()), QPointF(px, r.bottom()));
    }
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(r);
}

namespace {

// The entry's "DeviceName" through the registry transport; empty without one.
QString DeviceName(uint64_t entryID) {
    const std::shared_ptr<RegistryTransport> registry = GetRegistryTransport();
    CFTypeRef v = registry ? registry->copyProperty(entryID, "DeviceName") : nullptr;
    QString name;
    // A property of another type, or a string that offers no direct UTF-8 pointer, leaves the name
    // empty; rebuildChooser() then uses a numbered label.
    if (v != nullptr && CFGetTypeID(v) == CFStringGetTypeID())
        if (const char* text = CFStringGetCStringPtr(v, kCFStringEncodingUTF8)) name = QString::fromUtf8(text);
    // Released only now because the text pointer belongs to v; fromUtf8() has already copied the
    // characters.
    if (v != nullptr) CFRelease(v);
    return name;
}

// Builds one row and returns its new bars and noise label through the reference parameters. The
// grid makes them children of the row, so the caller's pointers do not own them. Title and noise
// label span both bar lines.
QWidget* DirectionRow(const QString& title, LevelBar*& in, LevelBar*& out, QLabel*& noise) {
    auto* row = new QWidget;
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(3);
    in = new LevelBar;
    out = new LevelBar;
    noise = new QLabel(QStringLiteral("noise \u2014"));
    noise->setMinimumWidth(110);
    grid->addWidget(new QLabel(title), 0, 0, 2, 1, Qt::AlignVCenter);
    grid->addWidget(new QLabel(QStringLiteral("in")), 0, 1);
    grid->addWidget(in, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("out")), 1, 1);
    grid->addWidget(out, 1, 2);
    grid->addWidget(noise, 0, 3, 2, 1, Qt::AlignVCenter);
    grid->setColumnMinimumWidth(0, 80);
    grid->setColumnStretch(2, 1);
    return row;
}

}  // namespace

MeterPanel::MeterPanel() {
    setObjectName(QStringLiteral("meters"));
    chooser = new QComboBox;
    chooser->setObjectName(QStringLiteral("meterDevice"));
    micRow = DirectionRow(QStringLiteral("Microphone"), micIn, micOut, micNoise);
    speakersRow = DirectionRow(QStringLiteral("Speakers"), speakersIn, speakersOut, speakersNoise);
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(QStringLiteral("Levels")));
    head->addStretch(1);
    head->addWidget(chooser);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addLayout(head);
    layout->addWidget(micRow);
    layout->addWidget(speakersRow);
    // Both start hidden; rebuildChooser() shows the panel once a device is known and the chooser
    // once there are two.
    chooser->hide();
    QWidget::hide();
    QObject::connect(chooser, &QComboBox::currentIndexChanged, this, [this](int) {
        const auto it = m_devices.find(chosenEntry());
        // Cleared first so that the previous device's level and held peak do not linger on the new
        // device's bars.
        for (LevelBar* b : {micIn, micOut, speakersIn, speakersOut}) b->clear();
        if (it != m_devices.end()) display(it->second);
    });
    // Started before any reading can be applied, since lastSeenMs and the timeout check in frame()
    // both read this clock.
    m_clock.start();
    m_frame.setInterval(kFrameMs);
    QObject::connect(&m_frame, &QTimer::timeout, this, [this] { frame(); });
    m_frame.start();
}

void MeterPanel::take(const LevelReading& r) {
    // The reading is copied into the queued call, so the caller's object may go at once. With the
    // panel as context, calls still pending when it is destroyed are dropped.
    QMetaObject::invokeMethod(this, [this, r] { apply(r); }, Qt::QueuedConnection);
}

// Returns 0 when the chooser is empty, which rebuildChooser() relies on to notice the first device
// arriving and the last one leaving.
uint64_t MeterPanel::chosenEntry() const {
    return chooser->currentIndex() >= 0 ? chooser->currentData().toULongLong() : 0;
}

void MeterPanel::apply(const LevelReading& r) {
    // Must be looked up before operator[] below, which inserts the entry.
    const bool added = m_devices.find(r.entryID) == m_devices.end();
    Device& d = m_devices[r.entryID];
    (r.speakers ? d.speakers : d.mic) = r;
    (r.speakers ? d.hasSpeakers : d.hasMic) = true;
    // Either direction keeps the whole device alive; a row once seen stays until the device itself
    // times out.
    d.lastSeenMs = m_clock.elapsed();
    if (added) {
        // The name is read once per arrival, not per reading; a device that timed out and returns
        // is asked again.
        d.name = DeviceName(r.entryID);
        rebuildChooser();
    }
    if (r.entryID == chosenEntry()) display(d);
}

void MeterPanel::display(const Device& d) {
    micRow->setVisible(d.hasMic);
    speakersRow->setVisible(d.hasSpeakers);
    if (d.hasMic) {
        micIn->setTarget(d.mic.inRms, d.mic.inPeak);
        micOut->setTarget(d.mic.outRms, d.mic.outPeak);
        micNoise->setText(NoiseText(d.mic.inFloor, d.mic.outFloor));
    }
    if (d.hasSpeakers) {
        speakersIn->setTarget(d.speakers.inRms, d.speakers.inPeak);
        speakersOut->setTarget(d.speakers.outRms, d.speakers.outPeak);
        speakersNoise->setText(NoiseText(d.speakers.inFloor, d.speakers.outFloor));
    }
}

void MeterPanel::rebuildChooser() {
    // Remembered before clear() empties the list, so the same device can be selected again
    // afterwards.
    const uint64_t chosen = chosenEntry();
    {
        // clear() and addItem() change the current index; without the blocker the constructor's
        // handler would run halfway through and wipe the bars even when the choice ends up
        // unchanged.
        const QSignalBlocker quiet(chooser);
        chooser->clear();
        int n = 1;
        for (const auto& [id, d] : m_devices) {
            // The number is the position in entry order, counting named devices too: an unnamed
            // entry after one named device becomes "Device 2".
            const QString text = d.name.isEmpty() ? QStringLiteral("Device %1").arg(n) : d.name;
            chooser->addItem(text, QVariant::fromValue<qulonglong>(id));
            ++n;
        }
        const int at = chooser->findData(QVariant::fromValue<qulonglong>(chosen));
        chooser->setCurrentIndex(at >= 0 ? at : 0);
    }
    chooser->setVisible(m_devices.size() > 1);
    setVisible(!m_devices.empty());
    // The blocked handler could not react to a new choice, so its work is done here. With no
    // device left the bars are only cleared.
    if (chosenEntry() != chosen) {
        for (LevelBar* b : {micIn, micOut, speakersIn, speakersOut}) b->clear();
        const auto it = m_devices.find(chosenEntry());
        if (it != m_devices.end()) display(it->second);
    }
}

void MeterPanel::frame() {
    const qint64 now = m_clock.elapsed();
    bool gone = false;
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (now - it->second.lastSeenMs > kDeviceTimeoutMs) {
            // erase() returns the next valid iterator, which is why the loop header does not
            // advance it.
            it = m_devices.erase(it);
            gone = true;
        } else {
            ++it;
        }
    }
    // Done after the loop, once for all departures, because it walks m_devices itself.
    if (gone) rebuildChooser();
    for (LevelBar* b : {micIn, micOut, speakersIn, speakersOut}) b->step(kFrameMs);
}

#ifdef TAVIO_APP_HAVE_DBUS
namespace {
class DBusMeterSource final : public MeterSource {
public:
    explicit DBusMeterSource(MeterPanel& panel) {
        // The panel outlives this source, whose destruction joins the subscription's thread.
        MeterPanel* target = &panel;
        // The callback only repacks the values and calls take(), the entry point meant for other
        // threads; it must not touch widgets or m_devices directly.
        m_subscription = SubscribeMeters([target](const MeterReading& m) {
            LevelReading r;
            r.entryID = m.entryID;
            r.speakers = m.direction == dbus::kSpeakers;
            r.inRms = m.inRms;
            r.inPeak = m.inPeak;
            r.inFloor = m.inFloor;
            r.outRms = m.outRms;
            r.outPeak = m.outPeak;
            r.outFloor = m.outFloor;
            target->take(r);
        });
    }

private:
    std::unique_ptr<MeterSubscription> m_subscription;
};
}  // namespace

std::unique_ptr<MeterSource> MakeDBusMeterSource(MeterPanel& panel) {
    try {
        return std::make_unique<DBusMeterSource>(panel);
    } catch (const std::exception&) {
        return nullptr;   // no session bus: the meters stay hidden
    }
}
#else
// Same result as a failed subscription above, so callers have a single case to handle.
std::unique_ptr<MeterSource> MakeDBusMeterSource(MeterPanel&) { return nullptr; }
#endif

}  // namespace tavio::qt
