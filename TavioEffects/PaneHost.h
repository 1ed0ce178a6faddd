// What the settings pane needs of its host and widget toolkit, as abstract operations on
// named controls. The Qt front end implements them on real widgets; the tests use a double.
// Every call here is made, and every callback delivered, on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavio {

// Check box states; any state other than off counts as on.
constexpr int kOffState = 0;
constexpr int kOnState = 1;

// Return code of an alert sheet's default button.
constexpr int kAlertDefaultReturn = 1;
constexpr int kAlertAlternateReturn = 0;
constexpr int kAlertOtherReturn = -1;

// Anything the view holds: a control, a tab view, a tab.
class ViewObject {
public:
    virtual ~ViewObject() = default;
};

class Control : public ViewObject {
public:
    virtual void setEnabled(bool enabled) = 0;
    virtual void setHidden(bool hidden) = 0;
};

// Check boxes and push buttons.
class Button : public Control {
public:
    virtual int state() const = 0;
    virtual void setState(int state) = 0;
    virtual void setTitle(const std::string& title) = 0;
};

class Slider : public Control {
public:
    virtual float floatValue() const = 0;
    virtual void setFloatValue(float value) = 0;
    virtual long tag() const = 0;  // slider n of the equalizer carries tag n
    virtual void setToolTip(const std::string& text) = 0;
};

// Items keep the order in which they were added.
class PopUpButton : public Control {
public:
    virtual void removeAllItems() = 0;
    virtual void addItemWithTitle(const std::string& title) = 0;
    virtual long indexOfSelectedItem() const = 0;  // -1 when nothing is selected
    virtual std::optional<std::string> itemTitleAtIndex(long index) const = 0;
};

class TextField : public Control {
public:
    virtual void setStringValue(const std::string& text) = 0;
};

// A repeating timer on the main loop; its action runs until it is invalidated.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
};

struct Alert {
    std::string messageText;
    std::string defaultButton;
    std::string alternateButton;  // empty: none
    std::string otherButton;      // empty: none
    std::string informativeText;
};

// The pane's bundle information (its Info and localized Info dictionaries).
class Bundle {
public:
    virtual ~Bundle() = default;
    virtual std::optional<std::string> infoValue(const std::string& key) const = 0;
    virtual std::optional<std::string> localizedInfoValue(const std::string& key) const = 0;
};

class PaneHost {
public:
    virtual ~PaneHost() = default;

    // Repeating timer every intervalSeconds calling action on the main thread.
    virtual std::unique_ptr<Timer> scheduledTimer(double intervalSeconds, std::function<void()> action) = 0;

    // Shows alert as a sheet on the window that holds `onWindowOf`; didEnd receives the return code
    // (kAlertDefaultReturn for the default button) on the main thread.
    virtual void beginSheet(const Alert& alert, Control& onWindowOf, std::function<void(int returnCode)> didEnd) = 0;

    // The bundle with the given identifier, or none.
    virtual std::shared_ptr<const Bundle> bundleWithIdentifier(const std::string& identifier) = 0;

    // Opens an address with the user's default application for it.
    virtual void openURL(const std::string& address) = 0;

    // printf-style formatting of the pane's own fixed formats with one argument; "%@" in
    // formatText stands for the text. The defaults use the C library.
    virtual std::string formatInteger(const std::string& format, int value);
    virtual std::string formatDouble(const std::string& format, double value);
    virtual std::string formatText(const std::string& format, const std::string& text);
};

}  // namespace tavio
