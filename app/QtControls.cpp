/*
 * Adapters that carry the pane's calls to Qt widgets and read the widgets' state back. The pane's
 * own changes to the slider and the pop-up are made with the widget's signals blocked, so they
 * don't come back looking like user input. The slider adapter keeps its own value in dB beside the
 * knob's coarser position; the other adapters read from the widget each time.
 */
#include "app/QtControls.h"

#include <QSignalBlocker>

#include <cmath>

namespace tavio::qt {

QtButton::QtButton(QAbstractButton* button) : WidgetControl(button), m_button(button) {}

// A widget that is gone reads as off.
int QtButton::state() const { return m_button && m_button->isChecked() ? kOnState : kOffState; }

void QtButton::setState(int state) {
    if (m_button) m_button->setChecked(state != kOffState);  // setChecked never emits clicked()
}

void QtButton::setTitle(const std::string& title) {
    // A title is shown as it stands: '&' would otherwise mark a keyboard shortcut.
    if (m_button) m_button->setText(QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&")));
}

QtSlider::QtSlider(QSlider* slider, long tag) : WidgetControl(slider), m_slider(slider), m_tag(tag) {
    // Starts from the knob's position, so floatValue() agrees with the widget before the first
    // setFloatValue().
    if (m_slider) m_value = static_cast<float>(static_cast<double>(m_slider->value()) / 10.0);
}

int QtSlider::PositionForValue(float valueDb, int minimum, int maximum) {
    // NaN becomes 0 dB, or the nearer end of a range without 0. It would fail both comparisons
    // below and reach the int cast, which is undefined for it.
    if (std::isnan(valueDb)) return 0 < minimum ? minimum : (0 > maximum ? maximum : 0);
    // With a range of -120 to 120, 3.14 dB gives 31 and 15 dB is held at 120. Comparing as double
    // keeps infinities and huge values away from the cast.
    const double tenths = std::round(static_cast<double>(valueDb) * 10.0);
    if (tenths <= minimum) return minimum;
    if (tenths >= maximum) return maximum;
    return static_cast<int>(tenths);
}

void QtSlider::setFloatValue(float value) {
    // Stored unrounded and before the widget check: after 3.14 the knob stands at 31, yet
    // floatValue() still returns 3.14.
    m_value = value;
    if (!m_slider) return;
    const QSignalBlocker blocker(m_slider.data());
    m_slider->setValue(PositionForValue(value, m_slider->minimum(), m_slider->maximum()));
}

void QtSlider::setToolTip(const std::string& text) {
    if (m_slider) m_slider->setToolTip(QString::fromStdString(text));
}

void QtSlider::takeUserPosition(int tenths) { m_value = static_cast<float>(static_cast<double>(tenths) / 10.0); }

QtPopUpButton::QtPopUpButton(QComboBox* combo) : WidgetControl(combo), m_combo(combo) {}

void QtPopUpButton::removeAllItems() {
    if (!m_combo) return;
    const QSignalBlocker blocker(m_combo.data());
    m_combo->clear();
}

void QtPopUpButton::addItemWithTitle(const std::string& title) {
    if (!m_combo) return;
    // The first item added to an empty combo box becomes the current one, which would otherwise
    // emit an index change.
    const QSignalBlocker blocker(m_combo.data());
    m_combo->addItem(QString::fromStdString(title));
}

// -1 stands for both no selection and a combo box that is gone.
long QtPopUpButton::indexOfSelectedItem() const { return m_combo ? m_combo->currentIndex() : -1; }

std::optional<std::string> QtPopUpButton::itemTitleAtIndex(long index) const {
    if (!m_combo || index < 0 || index >= m_combo->count()) return std::nullopt;
    return m_combo->itemText(static_cast<int>(index)).toStdString();
}

QtTextField::QtTextField(QLabel* label) : WidgetControl(label), m_label(label) {
    if (m_label) m_label->setTextFormat(Qt::PlainText);  // texts are never markup
}

void QtTextField::setStringValue(const std::string& text) {
    if (m_label) m_label->setText(QString::fromStdString(text));
}

}  // namespace tavio::qt
