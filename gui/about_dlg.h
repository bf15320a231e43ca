#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// The About box: the application's name and version line, one line about what it is for, and
// an OK button (the default button). Modal over the main window; OK, Enter and Esc close it and
// nothing changes.
class CAboutDlg final : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    QLabel* m_titleLine = nullptr;
    QLabel* m_purposeLine = nullptr;
    QPushButton* m_okButton = nullptr;
};
