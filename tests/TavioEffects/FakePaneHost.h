// Test double of the pane's host and toolkit: every call on a control, the timer, the sheets,
// the bundle and address opening is appended to one shared event log, and a test can click,
// slide, choose, fire the timers and end a sheet. FakeView builds the pane's view the way the
// interface file would: every outlet connected, every control's action bound to the pane.
#pragma once

#include "TavioEffects/PaneHost.h"
#include "TavioEffects/TavioEffectsPref.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavio::test {

struct EventLog {
    std::vector<std::string> events;
    void add(std::string e) { events.push_back(std::move(e)); }
    void clear() { events.clear(); }
    // Events that start with prefix, in order.
    std::vector<std::string> matching(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
        return out;
    }
    // Index of the first event starting with prefix, or -1.
    long indexOf(const std::string& prefix) const {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
        return -1;
    }
    long lastIndexOf(const std::string& prefix) const {
        for (size_t i = events.size(); i-- > 0;)
            if (events[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
        return -1;
    }
};

class FakeViewObject : public ViewObject {
public:
    FakeViewObject(std::string n, EventLog& l) : name(std::move(n)), log(l) {}
    std::string name;
    EventLog& log;
};

template <typename Base>
class FakeControl : public Base {
public:
    FakeControl(std::string n, EventLog& l) : name(std::move(n)), log(l) {}
    void setEnabled(bool e) override { enabled = e; log.add(name + ".setEnabled(" + std::to_string(e) + ")"); }
    void setHidden(bool h) override { hidden = h; log.add(name + ".setHidden(" + std::to_string(h) + ")"); }
    std::string name;
    EventLog& log;
    bool enabled = true;
    bool hidden = true;  // the interface file hides the feature controls until devices are counted
};

class FakeButton : public FakeControl<Button> {
public:
    using FakeControl::FakeControl;
    int state() const override { log.add(name + ".state"); return m_state; }
    void setState(int s) override { m_state = s; log.add(name + ".setState(" + std::to_string(s) + ")"); }
    void setTitle(const std::string& t) override { title = t; log.add(name + ".setTitle(" + t + ")"); }
    // A user click: the check box toggles, then its action runs.
    void click() {
        m_state = m_state == kOffState ? kOnState : kOffState;
        log.add(name + ".click");
        if (action) action(this);
    }
    int currentState() const { return m_state; }
    std::function<void(FakeButton*)> action;
    std::string title;

private:
    int m_state = kOffState;
};

class FakeSlider : public FakeControl<Slider> {
public:
    FakeSlider(std::string n, EventLog& l, long tag) : FakeControl(std::move(n), l), m_tag(tag) {}
    float floatValue() const override { return value; }
    void setFloatValue(float v) override { value = v; log.add(name + ".setFloatValue(" + std::to_string(v) + ")"); }
    long tag() const override { return m_tag; }
    void setToolTip(const std::string& t) override { toolTip = t; log.add(name + ".setToolTip(" + t + ")"); }
    // The user drags the slider to v.
    void slide(float v) {
        value = v;
        log.add(name + ".slide");
        if (action) action(this);
    }
    std::function<void(FakeSlider*)> action;
    float value = 0.0f;
    std::string toolTip;

private:
    long m_tag;
};

class FakePopUp : public FakeControl<PopUpButton> {
public:
    using FakeControl::FakeControl;
    void removeAllItems() override { items.clear(); selected = -1; log.add(name + ".removeAllItems"); }
    void addItemWithTitle(const std::string& t) override {
        items.push_back(t);
        if (selected < 0) selected = 0;
        log.add(name + ".addItem(" + t + ")");
    }
    long indexOfSelectedItem() const override { return selected; }
    std::optional<std::string> itemTitleAtIndex(long i) const override {
        if (i < 0 || i >= static_cast<long>(items.size())) return std::nullopt;
        return items[static_cast<size_t>(i)];
    }
    // The user picks item i.
    void choose(long i) {
        selected = i;
        log.add(name + ".choose(" + std::to_string(i) + ")");
        if (action) action(this);
    }
    std::function<void(FakePopUp*)> action;
    std::vector<std::string> items;
    long selected = -1;
};

class FakeTextField : public FakeControl<TextField> {
public:
    using FakeControl::FakeControl;
    void setStringValue(const std::string& t) override { text = t; log.add(name + ".setStringValue(" + t + ")"); }
    std::string text;
};

class FakeBundle : public Bundle {
public:
    std::optional<std::string> infoValue(const std::string& key) const override { return Find(info, key); }
    std::optional<std::string> localizedInfoValue(const std::string& key) const override { return Find(localized, key); }
    std::map<std::string, std::string> info, localized;

private:
    static std::optional<std::string> Find(const std::map<std::string, std::string>& m, const std::string& key) {
        auto it = m.find(key);
        return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

class FakePaneHost : public PaneHost {
public:
    explicit FakePaneHost(EventLog& l) : log(l) {}

    // A scheduled timer; like a run loop, the host keeps it until it is invalidated, even when
    // its owner drops the handle.
    struct TimerState {
        double interval;
        std::function<void()> action;
        bool valid = true;
    };
    struct FakeTimer : Timer {
        FakeTimer(EventLog& l, std::shared_ptr<TimerState> s) : log(l), state(std::move(s)) {}
        void invalidate() override { state->valid = false; log.add("timer.invalidate"); }
        EventLog& log;
        std::shared_ptr<TimerState> state;
    };
    struct Sheet {
        Alert alert;
        Control* window;
        std::function<void(int)> didEnd;
    };

    std::unique_ptr<Timer> scheduledTimer(double interval, std::function<void()> action) override {
        log.add("timer.schedule(" + std::to_string(interval) + ")");
        auto state = std::make_shared<TimerState>(TimerState{interval, std::move(action)});
        timers.push_back(state);
        return std::make_unique<FakeTimer>(log, state);
    }
    void beginSheet(const Alert& alert, Control& onWindowOf, std::function<void(int)> didEnd) override {
        log.add("sheet(" + alert.informativeText + ")");
        sheets.push_back({alert, &onWindowOf, std::move(didEnd)});
    }
    std::shared_ptr<const Bundle> bundleWithIdentifier(const std::string& id) override {
        log.add("bundle(" + id + ")");
        auto it = bundles.find(id);
        return it == bundles.end() ? nullptr : it->second;
    }
    void openURL(const std::string& address) override {
        log.add("openURL(" + address + ")");
        opened.push_back(address);
    }

    // Runs the action of every valid timer once: one firing of each, as after one interval.
    int tick() {
        int fired = 0;
        for (size_t i = 0; i < timers.size(); ++i)
            if (timers[i]->valid) { timers[i]->action(); ++fired; }
        return fired;
    }
    int validTimers() const {
        int n = 0;
        for (const auto& t : timers) n += t->valid ? 1 : 0;
        return n;
    }
    // Ends the oldest open sheet with the given button.
    void endSheet(int returnCode) {
        Sheet s = std::move(sheets.front());
        sheets.erase(sheets.begin());
        s.didEnd(returnCode);
    }

    EventLog& log;
    std::vector<std::shared_ptr<TimerState>> timers;
    std::vector<Sheet> sheets;
    std::map<std::string, std::shared_ptr<FakeBundle>> bundles;
    std::vector<std::string> opened;
};

// Every outlet of the pane, connected to it, with the actions bound as the interface file does.
struct FakeView {
    explicit FakeView(EventLog& log);
    void connect(TavioEffectsPref& pane);

    std::shared_ptr<FakeButton> buttonNoiseCancellation, buttonLumoraAggressive, buttonANC, buttonBeamForming,
        buttonBeamFormingAggressive, buttonNoiseCancellationRender, buttonLumoraAggressiveRender, buttonEQEnabled,
        buttonCheckForUpdates, buttonLowLatency, buttonConstantLatency;
    std::shared_ptr<FakeTextField> textDevices, textPresetName, textVersion, textCopyright, text12dB, text0dB,
        textn12dB;
    std::shared_ptr<FakeTextField> bandLabels[10];
    std::shared_ptr<FakeSlider> sliders[10];
    std::shared_ptr<FakePopUp> popupPresets;
    std::shared_ptr<FakeViewObject> tabView, tabSpeakers;
};

}  // namespace tavio::test
