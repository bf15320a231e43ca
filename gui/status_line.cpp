/*
 * Shows one message as an icon beside a text, both styled by the tone. Every change, clearing
 * included, goes through Show, which sets icon, accessible name, text, tip and colour together, so
 * nothing of an earlier message is left behind.
 */
#include "gui/status_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>

QColor ToneColor(Tone tone) {
    switch (tone) {
        case Tone::Good:
            return QColor(0x2e, 0x7d, 0x32);
        case Tone::Attention:
            return QColor(0xb2, 0x6a, 0x00);
        case Tone::Failed:
            return QColor(0xc6, 0x28, 0x28);
        case Tone::None:
            break;
    }
    return QColor();
}

CStatusLine::CStatusLine(QWidget* parent) : QWidget(parent) {
    setAccessibleName("Status");
    m_icon = new QLabel(this);
    m_text = new QLabel(this);
    // A message containing markup characters is shown literally instead of being read as rich
    // text.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_icon);
    layout->addWidget(m_text, 1);
    // Show dereferences both labels, so this has to come after they are created.
    Clear();
}

QString CStatusLine::Text() const {
    return m_text->text();
}

void CStatusLine::Show(Tone tone, const QString& text) {
    m_tone = tone;
    // These starting values serve Good; for None they are set too but not used below.
    QStyle::StandardPixmap icon = QStyle::SP_DialogApplyButton;
    QString toneName = "Succeeded";
    switch (tone) {
        case Tone::Attention:
            icon = QStyle::SP_MessageBoxWarning;
            toneName = "Needs attention";
            break;
        case Tone::Failed:
            icon = QStyle::SP_MessageBoxCritical;
            toneName = "Failed";
            break;
        case Tone::Good:
        case Tone::None:
            break;
    }
    const int size = m_text->fontMetrics().height();
    m_icon->setPixmap(tone == Tone::None ? QPixmap() : style()->standardIcon(icon).pixmap(size));
    // The icon keeps its square even when it is empty, so the text does not shift sideways between
    // tones.
    m_icon->setFixedSize(size, size);
    m_icon->setAccessibleName(tone == Tone::None ? QString() : toneName);
    m_text->setText(text);
    m_text->setToolTip(text);
    QPalette palette = m_text->palette();
    // For None the colour comes from this widget's palette, because the label's own may still hold
    // the previous tone's colour.
    palette.setColor(QPalette::WindowText, tone == Tone::None
                                               ? this->palette().color(QPalette::WindowText)
                                               : ToneColor(tone));
    m_text->setPalette(palette);
}
