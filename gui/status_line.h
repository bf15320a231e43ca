#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "controller/result_tone.h"

class QLabel;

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
