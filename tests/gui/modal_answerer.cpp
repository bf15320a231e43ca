/*
 * A repeating timer polls for the active popup or modal widget, since each runs its own event loop
 * in which timers still fire; every new one goes to its handler or is closed.
 */
#include "modal_answerer.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

CModalAnswerer::CModalAnswerer() {
    connect(&m_timer, &QTimer::timeout, this, &CModalAnswerer::Look);
    m_timer.start(20);
}

void CModalAnswerer::Look() {
    if (m_bBusy) {
        return;
    }
    QWidget* widget = QApplication::activePopupWidget();
    if (widget == nullptr) {
        widget = QApplication::activeModalWidget();
    }
    if (widget == nullptr || !widget->isVisible() || m_met.contains(widget)) {
        return;
    }
    // Pointers to deleted widgets have turned null, so this drops them.
    m_met.removeAll(nullptr);
    m_met << widget;
    // Blocks timer ticks while a handler spins an event loop.
    m_bBusy = true;
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr) {
        m_boxes << box->windowTitle() + "|" + box->text();
    }
    if (box != nullptr && m_boxHandler) {
        m_boxHandler(*box);
    } else if (box == nullptr && m_otherHandler) {
        m_otherHandler(*widget);
    } else if (auto* dialog = qobject_cast<QDialog*>(widget)) {
        dialog->reject();
    } else {
        widget->close();
    }
    m_bBusy = false;
}
