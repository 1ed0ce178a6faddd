#include "app/PaneApplication.h"

namespace tavio::qt {

PaneApplication::PaneApplication() : m_pane(m_host, m_loader) { m_window.connectTo(m_pane); }

PaneApplication::~PaneApplication() {
    // The window's controls and its hide event must not reach the pane once it is going.
    m_window.detach();
}

}  // namespace tavio::qt
