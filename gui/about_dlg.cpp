/*
 * Builds a fixed-size box whose geometry is given in dialog units and converted to pixels with the
 * metrics of the dialog's font. The constructor first places the two labels and the button by the
 * template, then measures the texts and widens, shifts or enlarges where the template is too
 * narrow.
 */
#include "gui/about_dlg.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

namespace {

// Dialog units to pixels with the metrics of the dialog's font.
QRect Units(const QFontMetrics& metrics, int x, int y, int width, int height) {
    // Multiplying before dividing keeps the fraction: with an average width of 7, x = 178 gives
    // 1246 / 4 = 311, while 7 / 4 first would give 178.
    const int cx = metrics.averageCharWidth();
    const int cy = metrics.height();
    return QRect(x * cx / 4, y * cy / 8, width * cx / 4, height * cy / 8);
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Velkor");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);
    const QFontMetrics metrics(font());

    m_titleLine = new QLabel("Morvane Bootloader Application V1.0", this);
    m_titleLine->setTextFormat(Qt::PlainText);
    m_titleLine->setGeometry(Units(metrics, 40, 10, 119, 8));

    m_purposeLine = new QLabel("QZ417 firmware updater for Linux", this);
    m_purposeLine->setTextFormat(Qt::PlainText);
    m_purposeLine->setGeometry(Units(metrics, 40, 25, 119, 8));

    m_okButton = new QPushButton("OK", this);
    m_okButton->setGeometry(Units(metrics, 178, 7, 50, 16));
    m_okButton->setDefault(true);
    connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);

    // Labels of a font wider than the template's are not cut: the box grows with them.
    const QRect box = Units(metrics, 0, 0, 235, 55);
    // The right edge of the longer text, from the labels' shared left edge at 40 units: 70 + 240 =
    // 310 for a 240 pixel text at width 7.
    const int textRight = 40 * metrics.averageCharWidth() / 4 +
                          std::max(metrics.horizontalAdvance(m_titleLine->text()),
                                   metrics.horizontalAdvance(m_purposeLine->text()));
    m_titleLine->resize(std::max(m_titleLine->width(), textRight - m_titleLine->x()),
                        std::max(m_titleLine->height(), metrics.height()));
    m_purposeLine->resize(std::max(m_purposeLine->width(), textRight - m_purposeLine->x()),
                          std::max(m_purposeLine->height(), metrics.height()));
    // Keeps 8 pixels between text and button: 310 + 8 = 318 is past 311, so the button moves to
    // 318.
    if (textRight + 8 > m_okButton->x()) {
        m_okButton->move(textRight + 8, m_okButton->y());
    }
    // QRect::right() is the last pixel inside, hence the + 1 before the margin.
    setFixedSize(std::max(box.width(), m_okButton->geometry().right() + 1 + 8), box.height());
    m_okButton->setFocus();
}
