#include "gui/elided_fields.h"

#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStylePainter>

namespace {

// QLineEdit keeps this many pixels free on each side of its text.
constexpr int LINE_EDIT_TEXT_MARGIN = 2;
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
    ShowElided();
}

void CPathEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    ShowElided();
}

void CPathEdit::ShowElided() {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    const QMargins margins = textMargins();
    const int room =
        contents.width() - margins.left() - margins.right() - 2 * LINE_EDIT_TEXT_MARGIN;
    setText(fontMetrics().elidedText(m_path, Qt::ElideLeft, room));
    setCursorPosition(0);
}
