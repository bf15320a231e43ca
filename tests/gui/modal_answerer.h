#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>

class QMessageBox;

// Answers the modal boxes and popup menus a test provokes, so that no test waits on a person.
// Every 20 ms it looks for a popup or a modal widget it has not met yet; a message box is
// recorded ("caption|text") and handed to the box handler, anything else to the other handler.
// A widget with no handler for its kind is closed, so that an unexpected box fails the test's
// checks instead of hanging it. A handler must not open a further modal widget itself (defer
// such work with a zero timer), since the answerer does not run again while a handler runs.
class CModalAnswerer : public QObject {
    Q_OBJECT

  public:
    using BoxHandler = std::function<void(QMessageBox&)>;
    using WidgetHandler = std::function<void(QWidget&)>;

    CModalAnswerer();

    void OnMessageBox(BoxHandler handler) { m_boxHandler = std::move(handler); }
    // Modal widgets other than message boxes (the About box) and popup menus.
    void OnOtherWidget(WidgetHandler handler) { m_otherHandler = std::move(handler); }

    const QStringList& Boxes() const { return m_boxes; }

  private:
    void Look();

    QTimer m_timer;
    BoxHandler m_boxHandler;
    WidgetHandler m_otherHandler;
    QStringList m_boxes;
    QList<QPointer<QWidget>> m_met;
    bool m_bBusy = false;
};
