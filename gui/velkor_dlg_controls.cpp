// The main window's controls: how they are made, labelled, laid out and filled.

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <iterator>

#include "channels/serial_channel.h"
#include "gui/elided_fields.h"
#include "gui/status_line.h"
#include "gui/velkor_dlg.h"
#include "link/channel_target.h"

namespace {

// The window's least size and the columns of its controls, in dialog units.
constexpr int WINDOW_WIDTH = 391;
constexpr int WINDOW_HEIGHT = 190;
constexpr int MARGIN_X = 7;
constexpr int LEFT_COLUMN_WIDTH = 187;
constexpr int RIGHT_COLUMN_X = 207;
// The port box is never narrower than this many characters, whatever its entries.
constexpr int PORT_BOX_MIN_CHARACTERS = 8;

}  // namespace

QRect CVelkorDlg::DialogUnitsToPixels(int x, int y, int width, int height) const {
    const QFontMetrics metrics(font());
    const int cx = metrics.averageCharWidth();
    const int cy = metrics.height();
    return QRect(x * cx / 4, y * cy / 8, width * cx / 4, height * cy / 8);
}

QGroupBox* CVelkorDlg::CreateSerialGroup() {
    auto* group = new QGroupBox("Serial Port", this);
    group->setObjectName("SerialPortGroup");

    m_portLabel = new QLabel("Port", group);
    m_portLabel->setObjectName("IDC_PORT_LABEL");
    m_portList = new CMiddleElidedComboBox(group);
    m_portList->setObjectName("IDC_PORT_LIST");
    m_portList->setAccessibleName("Port");
    // The box takes the group's width, not that of its longest entry: a longer one is shortened
    // in the middle.
    m_portList->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_portList->setMinimumContentsLength(PORT_BOX_MIN_CHARACTERS);
    m_portList->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_portLabel->setBuddy(m_portList);

    m_baudLabel = new QLabel("Baud Rate", group);
    m_baudLabel->setObjectName("IDC_BAUD_LABEL");
    m_baudList = new QComboBox(group);
    m_baudList->setObjectName("IDC_BAUD_LIST");
    m_baudList->setAccessibleName("Baud Rate");
    m_baudLabel->setBuddy(m_baudList);

    m_serialEnableButton = new QCheckBox("Enable", group);
    m_serialEnableButton->setObjectName("IDC_SERIAL_ENABLE");
    m_serialEnableButton->setChecked(true);
    // The serial channel is the only one the window offers: the box shows it and stays off.
    m_serialEnableButton->setEnabled(false);

    // A layout inside the frame keeps the title clear of the controls whatever the style.
    auto* grid = new QGridLayout(group);
    grid->addWidget(m_portLabel, 0, 0);
    grid->addWidget(m_portList, 0, 1, 1, 2);
    grid->addWidget(m_baudLabel, 1, 0);
    grid->addWidget(m_baudList, 1, 1);
    grid->addWidget(m_serialEnableButton, 1, 2, Qt::AlignLeft);
    grid->setColumnStretch(2, 1);
    return group;
}

void CVelkorDlg::CreateControls() {
    auto makeButton = [this](const char* text) {
        auto* button = new QPushButton(text, this);
        // No button answers Enter on behalf of another control.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    };

    m_loadButton = makeButton("Load Hex File");
    m_loadButton->setObjectName("IDC_LOAD_FILE");

    m_progress = new QProgressBar(this);
    m_progress->setObjectName("IDC_PROGRESS_BAR");
    m_progress->setAccessibleName("Progress");
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    m_logView = new QPlainTextEdit(this);
    m_logView->setObjectName("IDC_LOG_VIEW");
    m_logView->setAccessibleName("Console log");
    m_logView->setReadOnly(true);
    m_logView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // One entry is one line: a long one scrolls sideways rather than looking like two entries.
    m_logView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_logView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    m_serialGroup = CreateSerialGroup();
    m_connectButton = makeButton("Connect");
    m_connectButton->setObjectName("IDC_CONNECT");
    m_programButton = makeButton("Program");
    m_programButton->setObjectName("IDC_PROGRAM");

    m_filePathEdit = new CPathEdit(this);
    m_filePathEdit->setObjectName("IDC_FILE_PATH");
    m_filePathEdit->setAccessibleName("Hex file");

    m_logo = new QLabel(this);
    m_logo->setObjectName("IDC_LOGO");
    m_logo->setAccessibleName("Velkor logo");
    m_logo->setFrameShape(QFrame::Box);
    m_logo->setLineWidth(1);
    m_logo->setAlignment(Qt::AlignCenter);

    m_statusLine = new CStatusLine(this);
    m_statusLine->setObjectName("StatusLine");

    // The left column from the top; each row below the one above it, so that a taller group
    // (a larger font) pushes the rest down instead of overlapping it.
    const QRect groupArea = DialogUnitsToPixels(MARGIN_X, 4, LEFT_COLUMN_WIDTH, 0);
    m_serialGroup->setGeometry(groupArea.x(), groupArea.y(), groupArea.width(),
                               m_serialGroup->sizeHint().height());
    const int buttonHeight =
        std::max(DialogUnitsToPixels(0, 0, 0, 14).height(), m_loadButton->sizeHint().height());
    const int buttonsY =
        m_serialGroup->geometry().bottom() + 1 + DialogUnitsToPixels(0, 6, 0, 0).y();
    auto placeButton = [&](QPushButton* button, int x, int width) {
        const QRect area = DialogUnitsToPixels(x, 0, width, 0);
        button->setGeometry(area.x(), buttonsY, area.width(), buttonHeight);
    };
    placeButton(m_loadButton, 7, 60);
    placeButton(m_connectButton, 72, 60);
    placeButton(m_programButton, 138, 57);
    const QRect pathArea = DialogUnitsToPixels(MARGIN_X, 0, LEFT_COLUMN_WIDTH + 1, 14);
    m_filePathEdit->setGeometry(
        pathArea.x(), buttonsY + buttonHeight + DialogUnitsToPixels(0, 4, 0, 0).y(),
        pathArea.width(), std::max(pathArea.height(), m_filePathEdit->sizeHint().height()));

    const QSize least = DialogUnitsToPixels(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT).size();
    setMinimumSize(least);
    resize(least);
    LayOutGrowingControls();

    // The logo fills the column down to the log's bottom at the window's least size.
    const int logoY = m_filePathEdit->geometry().bottom() + 1 + DialogUnitsToPixels(0, 8, 0, 0).y();
    const QRect logoArea = DialogUnitsToPixels(MARGIN_X, 0, LEFT_COLUMN_WIDTH, 0);
    m_logo->setGeometry(logoArea.x(), logoY, logoArea.width(),
                        m_logView->geometry().bottom() + 1 - logoY);
    const QPixmap logo(":/icons/velkor-logo.png");
    const QSize room = m_logo->contentsRect().size();
    m_logo->setPixmap(logo.width() > room.width() || logo.height() > room.height()
                          ? logo.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                          : logo);

    SetTabOrder();
    connect(m_loadButton, &QPushButton::clicked, this, [this] { OnBnClickedLoadFile(); });
    connect(m_connectButton, &QPushButton::clicked, this, [this] { OnBnClickedConnect(); });
    connect(m_programButton, &QPushButton::clicked, this, [this] { OnBnClickedProgram(); });
    // The serial channel is the window's only one: the box stays checked.
    connect(m_serialEnableButton, &QCheckBox::clicked, this,
            [this] { m_serialEnableButton->setChecked(true); });
}

void CVelkorDlg::SetTabOrder() {
    // The order of the controls in the window's template, whatever their parent.
    QWidget* const order[] = {m_loadButton,         m_logView,       m_portList,
                              m_baudList,           m_connectButton, m_programButton,
                              m_serialEnableButton, m_filePathEdit};
    for (size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
}

void CVelkorDlg::LayOutGrowingControls() {
    const QRect inner = rect();
    const int right = inner.width() - DialogUnitsToPixels(MARGIN_X + 2, 0, 0, 0).x();
    const QRect progress = DialogUnitsToPixels(RIGHT_COLUMN_X, 8, 0, 8);
    m_progress->setGeometry(progress.x(), progress.y(), right - progress.x(), progress.height());

    const QRect margin = DialogUnitsToPixels(MARGIN_X, 4, 0, 5);
    const int statusHeight =
        std::max(DialogUnitsToPixels(0, 0, 0, 10).height(), m_statusLine->sizeHint().height());
    const int statusY = inner.height() - margin.y() - statusHeight;
    m_statusLine->setGeometry(margin.x(), statusY, right - margin.x(), statusHeight);

    const QRect log = DialogUnitsToPixels(RIGHT_COLUMN_X, 20, 0, 0);
    m_logView->setGeometry(log.x(), log.y(), right - log.x(), statusY - margin.height() - log.y());
}

void CVelkorDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayOutGrowingControls();
}

void CVelkorDlg::FillLists() {
    for (const PortEntry& port : m_ports) {
        m_portList->addItem(
            QString("COM%1 (%2)").arg(port.number).arg(QString::fromStdString(port.path)));
    }
    m_portList->setCurrentIndex(m_ports.empty() ? -1 : 0);
    // The drop-down list is as wide as its longest entry.
    const QFontMetrics metrics(m_portList->font());
    int widest = 0;
    for (int i = 0; i < m_portList->count(); ++i) {
        widest = std::max(widest, metrics.horizontalAdvance(m_portList->itemText(i)));
    }
    m_portList->view()->setMinimumWidth(widest + 3 * metrics.averageCharWidth());
    // The list index is the serial channel's baud index.
    for (uint32_t index = 0; index < CSerialChannel::BAUD_COUNT; ++index) {
        m_baudList->addItem(QString::number(CSerialChannel::BaudRate(index)));
    }
    m_baudList->setCurrentIndex(static_cast<int>(DEFAULT_BAUD_INDEX));
}
