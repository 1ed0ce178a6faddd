// The pane's controls on Qt widgets: check boxes and push buttons (QAbstractButton), vertical
// sliders (QSlider), the presets pop-up (QComboBox), text fields (QLabel) and plain view objects
// (the tab view and its tabs). Each adapter refers to its widget through a QPointer, so a call
// after the widget is gone does nothing. Main thread only, like every widget.
#pragma once

#include "TavioEffects/PaneHost.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QWidget>

namespace tavio::qt {

// What the host needs to find the window that carries a control's sheets.
class WidgetHolder {
public:
    virtual ~WidgetHolder() = default;
    virtual QWidget* widget() const = 0;
};

// Enabled and hidden on any widget.
template <typename Base>
class WidgetControl : public Base, public WidgetHolder {
public:
    explicit WidgetControl(QWidget* w) : m_widget(w) {}
    void setEnabled(bool enabled) override { if (m_widget) m_widget->setEnabled(enabled); }
    void setHidden(bool hidden) override { if (m_widget) m_widget->setHidden(hidden); }
    QWidget* widget() const override { return m_widget; }

private:
    QPointer<QWidget> m_widget;
};

// A check box or push button; checked counts as on. Setting the state emits no click.
class QtButton : public WidgetControl<Button> {
public:
    explicit QtButton(QAbstractButton* button);
    int state() const override;
    void setState(int state) override;
    void setTitle(const std::string& title) override;

private:
    QPointer<QAbstractButton> m_button;
};

// An equalizer slider. The QSlider works in tenths of a dB; the adapter holds the value in dB as
// the pane set it, so a value passes unchanged from setFloatValue to floatValue. A position the
// user chose reads as position / 10.0 (double precision, then single), the way the pane converts
// a stored band gain for its slider.
class QtSlider : public WidgetControl<Slider> {
public:
    QtSlider(QSlider* slider, long tag);
    float floatValue() const override { return m_value; }
    void setFloatValue(float value) override;  // moves the knob without emitting a change
    long tag() const override { return m_tag; }
    void setToolTip(const std::string& text) override;

    // Takes the position the user moved the knob to (tenths of a dB).
    void takeUserPosition(int tenths);
    // The knob position for a value in dB: rounded to tenths, held inside the slider's range.
    static int PositionForValue(float valueDb, int minimum, int maximum);

private:
    QPointer<QSlider> m_slider;
    long m_tag;
    float m_value = 0.0f;
};

// The presets pop-up. Changing the items emits no choice.
class QtPopUpButton : public WidgetControl<PopUpButton> {
public:
    explicit QtPopUpButton(QComboBox* combo);
    void removeAllItems() override;
    void addItemWithTitle(const std::string& title) override;
    long indexOfSelectedItem() const override;
    std::optional<std::string> itemTitleAtIndex(long index) const override;

private:
    QPointer<QComboBox> m_combo;
};

class QtTextField : public WidgetControl<TextField> {
public:
    explicit QtTextField(QLabel* label);
    void setStringValue(const std::string& text) override;

private:
    QPointer<QLabel> m_label;
};

// The tab view and its tabs: held by the pane, never changed by it.
class QtViewObject : public ViewObject, public WidgetHolder {
public:
    explicit QtViewObject(QWidget* w) : m_widget(w) {}
    QWidget* widget() const override { return m_widget; }

private:
    QPointer<QWidget> m_widget;
};

}  // namespace tavio::qt
