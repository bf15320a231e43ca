#include "gui/elided_fields.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace {

// The styles draw a combo box's label this many pixels inside each side of its field.
constexpr int COMBO_LABEL_INSET = 1;

}  // namespace

CMiddleElidedComboBox::CMiddleElidedComboBox(QWidget* parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentIndexChanged, this, &CMiddleElidedComboBox::ShowFullTextAsTip);
}

void CMiddleElidedComboBox::ShowFullTextAsTip() {
    setToolTip(currentText());
}

QString CMiddleElidedComboBox::ShownText() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle,
                                    field.width() - 2 * COMBO_LABEL_INSET);
}

void CMiddleElidedComboBox::paintEvent(QPaintEvent* /*event*/) {
    // The closed box as QComboBox paints it, with the label shortened to its field.
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = ShownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

CPathEdit::CPathEdit(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
}

void CPathEdit::SetPath(const QString& path) {
    m_path = path;
    setToolTip(path);
    setAccessibleDescription(path);
    ShowEnd();
}

void CPathEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    ShowEnd();
}

void CPathEdit::ShowEnd() {
    // The box holds the whole path, so that copying it or a screen reader gets the path itself;
    // the cursor at its end keeps the file name in view when the path is wider than the box.
    if (text() != m_path) {
        setText(m_path);
    }
    setCursorPosition(static_cast<int>(m_path.size()));
}
