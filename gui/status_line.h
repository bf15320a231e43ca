#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "controller/operation_view.h"

class QLabel;

// How the end of an operation looks at a glance.
enum class Tone {
    None,       // nothing to show
    Good,       // it succeeded and the device is in a sound state
    Attention,  // stopped short, or the device was left half-way (partly programmed, unverified)
    Failed,     // it failed
};

// The tone of `result`: from its outcome, and from the device state it reports.
Tone ToneOf(const OperationResult& result);
// The colour that marks `tone` (the progress bar's chunk, the status text); invalid for None.
QColor ToneColor(Tone tone);

// The status line: an icon and the one sentence of the last operation's end ("Verified: CRC
// 0x3835", "Verification failed: device CRC ..., file CRC ..."), coloured by its tone.
class CStatusLine final : public QWidget {
    Q_OBJECT

  public:
    explicit CStatusLine(QWidget* parent = nullptr);

    void Show(Tone tone, const QString& text);
    void Clear() { Show(Tone::None, QString()); }

    QString Text() const;
    Tone CurrentTone() const { return m_tone; }

  private:
    Tone m_tone = Tone::None;
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
};
