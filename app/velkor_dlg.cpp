#include "app/velkor_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <iterator>
#include <utility>

#include "app/about_dlg.h"
#include "app/elided_fields.h"

// The compiled-in resources live in a static library: register them before the first use.
static void InitVelkorResources() {
    Q_INIT_RESOURCE(velkor);
}

namespace {

// The device notice for "removal complete": the same code whatever the system calls it.
constexpr uint32_t DEVICE_REMOVE_COMPLETE = 0x8004;

// The window's least size and the columns of its controls, in dialog units.
constexpr int WINDOW_WIDTH = 391;
constexpr int WINDOW_HEIGHT = 190;
constexpr int MARGIN_X = 7;
constexpr int LEFT_COLUMN_WIDTH = 187;
constexpr int RIGHT_COLUMN_X = 207;
// The port box is never narrower than this many characters, whatever its entries.
constexpr int PORT_BOX_MIN_CHARACTERS = 8;

// The file name ending of Intel HEX files that the file dialog offers and a drop takes.
const char* const HEX_FILE_SUFFIX = "hex";

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), text.size());
}

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Question:
            return QMessageBox::Question;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// A modal box with an OK button; an empty caption takes the application's name.
void ShowModalMessage(QWidget* owner, const MessageBoxRequest& request) {
    QString caption = FromUtf8(request.caption);
    if (caption.isEmpty()) {
        caption = QCoreApplication::applicationName();
    }
    if (caption.isEmpty()) {
        caption = "velkor";
    }
    QMessageBox box(BoxIcon(request.icon), caption, FromUtf8(request.text), QMessageBox::Ok, owner);
    if (!request.detail.empty()) {
        box.setInformativeText(FromUtf8(request.detail));
    }
    box.exec();
}

}  // namespace

CVelkorDlg::CVelkorDlg(std::vector<PortEntry> ports, QWidget* parent)
    : QDialog(parent), m_ports(std::move(ports)), m_controller(*this, *this) {
    InitVelkorResources();
    setWindowTitle("QZ417 Firmware Manager V1.0");
    // A dialog with a title and a close box, no minimise or maximise box; it may be made larger
    // so that long log lines show whole.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256}) {
        icon.addFile(QString(":/icons/velkor-gui-%1.png").arg(size), QSize(size, size));
    }
    setWindowIcon(icon);
    setAcceptDrops(true);

    CreateControls();
    FillLists();
    m_controller.InitControls();
    m_loadButton->setFocus();

    // Failures the channels report (a port that will not open) appear as boxes over this window.
    // They come on the window's thread; one from elsewhere is queued rather than shown there.
    m_previousSink = SetMessageSink([this](const MessageBoxRequest& request) {
        if (QThread::currentThread() == thread()) {
            ShowModalMessage(this, request);
        } else {
            QMetaObject::invokeMethod(
                this, [this, request] { ShowModalMessage(this, request); }, Qt::QueuedConnection);
        }
    });

    m_progressTimer = new QTimer(this);
    connect(m_progressTimer, &QTimer::timeout, this, [this] { m_controller.OnTimer(); });
    StartDeviceMonitor();
}

CVelkorDlg::~CVelkorDlg() {
    // No notice may be queued for a window that is going: the link stops first.
    m_controller.Abort(Outcome::Interrupted);
    SetMessageSink(std::move(m_previousSink));
}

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
        m_portList->addItem(QString("COM%1 (%2)").arg(port.number).arg(FromUtf8(port.path)));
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
    for (const char* rate : {"9600", "19200", "38400", "57600", "115200"}) {
        m_baudList->addItem(rate);
    }
    m_baudList->setCurrentIndex(3);
}

bool CVelkorDlg::SelectPort(uint32_t number) {
    for (size_t i = 0; i < m_ports.size(); ++i) {
        if (m_ports[i].number == number) {
            m_portList->setCurrentIndex(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

void CVelkorDlg::StartDeviceMonitor() {
    if (!m_deviceMonitor.Start() || m_deviceMonitor.Fd() < 0) {
        return;  // no udev here: an unplugged HID device then shows as time-outs
    }
    m_deviceNotifier = new QSocketNotifier(m_deviceMonitor.Fd(), QSocketNotifier::Read, this);
    connect(m_deviceNotifier, &QSocketNotifier::activated, this, [this] { OnDeviceEvents(); });
}

void CVelkorDlg::OnDeviceEvents() {
    while (std::optional<DeviceEvent> event = m_deviceMonitor.ReadEvent()) {
        if (event->action == "remove" && !event->devnode.empty()) {
            m_controller.OnDeviceChange(DEVICE_REMOVE_COMPLETE, event->devnode.c_str());
        }
    }
}

void CVelkorDlg::SetHexFileChooser(HexFileChooser chooser) {
    m_chooser = std::move(chooser);
}

void CVelkorDlg::ShowAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CVelkorDlg::reject() {
    if (MayClose(true)) {
        QDialog::reject();
    }
}

bool CVelkorDlg::MayClose(bool ask) {
    const bool linkOpen = m_controller.Busy() || m_controller.LinkOpen();
    if (ask || linkOpen) {
        QMessageBox box(QMessageBox::Question, "Exit", "Confirm Exit?",
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::Yes);
        if (linkOpen) {
            box.setInformativeText(
                "Closing now stops the link to the device without starting its application.");
            // A stray Enter keeps the update running.
            box.setDefaultButton(QMessageBox::No);
        }
        if (box.exec() != QMessageBox::Yes) {
            return false;
        }
    }
    // The worker is joined and the port released before the window goes; the log and the
    // status line say what the device was left doing.
    m_controller.Abort(Outcome::Interrupted);
    return true;
}

void CVelkorDlg::keyPressEvent(QKeyEvent* event) {
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Enter presses the button that has the focus; on any other control it ends the dialog,
        // as a dialog without a default button does: at once while no link is open, else only
        // after the operator confirmed.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled()) {
                button->click();
            }
        } else if (MayClose(false)) {
            accept();
        }
        return;
    }
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        ShowAbout();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CVelkorDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction("&About Velkor...", this, [this] { ShowAbout(); });
    menu.exec(event->globalPos());
}

std::optional<std::string> CVelkorDlg::DroppedHexFile(const QMimeData* mime) const {
    if (mime == nullptr || !m_loadButton->isEnabled() || mime->urls().size() != 1) {
        return std::nullopt;
    }
    const QUrl url = mime->urls().first();
    const QString path = url.toLocalFile();
    if (!url.isLocalFile() ||
        QFileInfo(path).suffix().compare(HEX_FILE_SUFFIX, Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    return path.toStdString();
}

void CVelkorDlg::dragEnterEvent(QDragEnterEvent* event) {
    if (DroppedHexFile(event->mimeData())) {
        event->acceptProposedAction();
    }
}

void CVelkorDlg::dropEvent(QDropEvent* event) {
    const std::optional<std::string> path = DroppedHexFile(event->mimeData());
    if (!path) {
        return;
    }
    event->acceptProposedAction();
    // Loaded once the drop is over: the boxes a load may show must not hold the dragging
    // program waiting for the end of its drop.
    QTimer::singleShot(0, this, [this, file = *path] {
        if (m_loadButton->isEnabled()) {
            OpenHexFile(file);
        }
    });
}

void CVelkorDlg::OnBnClickedConnect() {
    if (m_controller.DeviceConnected()) {
        m_controller.Disconnect(true);
        return;
    }
    if (m_ports.empty()) {
        ShowMessageBox("No COM Port avaliable...", "Error", MessageIcon::None);
        return;
    }
    const int selected = m_portList->currentIndex();
    if (selected < 0 || static_cast<size_t>(selected) >= m_ports.size()) {
        ShowMessageBox("No COM Port selected...", "Error", MessageIcon::None);
        return;
    }
    ChannelTarget target;
    target.kind = CHANNEL_SERIAL;
    target.serialPath = m_ports[static_cast<size_t>(selected)].path;
    // The list index is the serial channel's baud index.
    target.baudIndex = static_cast<uint32_t>(m_baudList->currentIndex());
    ShowProgressTone(Tone::None);
    m_controller.Connect(target);
}

void CVelkorDlg::OnBnClickedLoadFile() {
    if (const std::optional<std::string> path = ChooseHexFile()) {
        OpenHexFile(*path);
    } else {
        m_controller.LoadCancelled();
    }
}

void CVelkorDlg::OpenHexFile(const std::string& path) {
    const FileVerdict verdict = m_controller.LoadHexFile(path);
    // The status line speaks of the file now loaded: a refused one names its line and reason.
    if (verdict.Usable()) {
        m_statusLine->Clear();
    } else {
        m_statusLine->Show(Tone::Failed, FromUtf8(verdict.Message()));
    }
}

void CVelkorDlg::OnBnClickedProgram() {
    ShowProgressTone(Tone::None);
    m_controller.Program(true);
}

void CVelkorDlg::AppendLogLine(const std::string& line, LogLevel level) {
    QTextCharFormat format;
    if (level != LogLevel::Normal) {
        format.setForeground(
            ToneColor(level == LogLevel::Problem ? Tone::Failed : Tone::Attention));
    }
    QTextCursor cursor(m_logView->document());
    cursor.movePosition(QTextCursor::End);
    if (!m_logView->document()->isEmpty()) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    cursor.insertText(FromUtf8(line), format);
    // The caret at the end, the last entry in view from its start.
    m_logView->moveCursor(QTextCursor::End);
    m_logView->verticalScrollBar()->setValue(m_logView->verticalScrollBar()->maximum());
    m_logView->horizontalScrollBar()->setValue(0);
}

void CVelkorDlg::ClearLog() {
    m_logView->clear();
}

void CVelkorDlg::ShowControls(const ControlStates& states) {
    const std::pair<QWidget*, bool> switched[] = {{m_loadButton, states.loadFile},
                                                  {m_connectButton, states.connect},
                                                  {m_programButton, states.program},
                                                  {m_portList, states.portList},
                                                  {m_baudList, states.baudList}};
    for (const auto& [control, enabled] : switched) {
        // A control that goes off hands the focus to the log, where the run shows, rather than
        // to the next control of the chain (the path box, where Enter would end the dialog).
        if (!enabled && focusWidget() == control) {
            m_logView->setFocus();
        }
        control->setEnabled(enabled);
    }
    m_connectButton->setText(FromUtf8(states.connectCaption));
}

void CVelkorDlg::SetFilePath(const std::string& path) {
    m_filePathEdit->SetPath(FromUtf8(path));
}

void CVelkorDlg::ShowMessageBox(const std::string& text, const std::string& caption,
                                MessageIcon icon) {
    MessageBoxRequest request;
    request.text = text;
    request.caption = caption;
    request.icon = icon;
    ShowModalMessage(this, request);
}

void CVelkorDlg::ShowProgress(const ProgressInfo& progress) {
    // The bar takes the whole range, also past 65535 lines; an empty range shows an empty bar
    // rather than the busy animation.
    const int upper = static_cast<int>(std::clamp<uint32_t>(progress.range, 1, INT32_MAX));
    const int value =
        static_cast<int>(std::min<uint32_t>(progress.position, static_cast<uint32_t>(upper)));
    m_progress->setRange(0, upper);
    m_progress->setValue(progress.range == 0 ? 0 : value);
}

void CVelkorDlg::ShowProgressTone(Tone tone) {
    QPalette palette = m_progress->palette();
    palette.setColor(QPalette::Highlight, tone == Tone::None
                                              ? this->palette().color(QPalette::Highlight)
                                              : ToneColor(tone));
    m_progress->setPalette(palette);
}

void CVelkorDlg::StartProgressTimer(uint32_t periodMs) {
    m_progressTimer->start(static_cast<int>(periodMs));
}

void CVelkorDlg::OnResult(const OperationResult& result) {
    const Tone tone = ToneOf(result);
    m_statusLine->Show(tone, FromUtf8(result.text));
    ShowProgressTone(tone);
}

std::optional<std::string> CVelkorDlg::ChooseHexFile() {
    if (m_chooser) {
        return m_chooser();
    }
    const QString path = QFileDialog::getOpenFileName(
        this, "Open", QString(), QString("Hex File (*.%1)").arg(HEX_FILE_SUFFIX));
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

void CVelkorDlg::PostLoaderResponse(uint8_t code, std::vector<uint8_t> reply) {
    QMetaObject::invokeMethod(
        this,
        [this, code, reply = std::move(reply)] { m_controller.OnLoaderResponse(code, reply); },
        Qt::QueuedConnection);
}

void CVelkorDlg::PostLoaderTimeout(uint8_t code) {
    QMetaObject::invokeMethod(
        this, [this, code] { m_controller.OnLoaderTimeout(code); }, Qt::QueuedConnection);
}
