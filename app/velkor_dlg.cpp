#include "app/velkor_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "app/about_dlg.h"

// The compiled-in resources live in a static library: register them before the first use.
static void InitVelkorResources() {
    Q_INIT_RESOURCE(velkor);
}

namespace {

// The device notice for "removal complete": the same code whatever the system calls it.
constexpr uint32_t DEVICE_REMOVE_COMPLETE = 0x8004;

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
    // A fixed dialog: a title, a close box, no minimise or maximise box, no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256}) {
        icon.addFile(QString(":/icons/velkor-gui-%1.png").arg(size), QSize(size, size));
    }
    setWindowIcon(icon);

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

void CVelkorDlg::CreateControls() {
    const QFontMetrics metrics(font());
    // A label as wide as its text, at least as wide as the template has it.
    auto placeLabel = [this, &metrics](QLabel* label, int x, int y, int width, int height) {
        QRect area = DialogUnitsToPixels(x, y, width, height);
        area.setWidth(std::max(area.width(), metrics.horizontalAdvance(label->text()) + 2));
        area.setHeight(std::max(area.height(), metrics.height()));
        label->setGeometry(area);
    };
    auto makeButton = [this](const char* text, int x, int y, int width, int height) {
        auto* button = new QPushButton(text, this);
        button->setGeometry(DialogUnitsToPixels(x, y, width, height));
        // No button answers Enter on behalf of another control.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    };
    auto placeCombo = [this](QComboBox* combo, int x, int y, int width) {
        QRect area = DialogUnitsToPixels(x, y, width, 12);
        area.setHeight(std::max(area.height(), combo->sizeHint().height()));
        combo->setGeometry(area);
    };

    // Created in the template's order, which is also the tab order.
    m_loadButton = makeButton("Load Hex File", 7, 57, 60, 14);
    m_loadButton->setObjectName("IDC_LOAD_FILE");

    m_progress = new QProgressBar(this);
    m_progress->setObjectName("IDC_PROGRESS_BAR");
    m_progress->setGeometry(DialogUnitsToPixels(207, 8, 175, 8));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    m_logView = new QPlainTextEdit(this);
    m_logView->setObjectName("IDC_LOG_VIEW");
    m_logView->setGeometry(DialogUnitsToPixels(207, 20, 175, 149));
    m_logView->setReadOnly(true);
    m_logView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_logView->setLineWrapMode(QPlainTextEdit::WidgetWidth);

    m_portList = new QComboBox(this);
    m_portList->setObjectName("IDC_PORT_LIST");
    placeCombo(m_portList, 16, 23, 54);

    m_baudList = new QComboBox(this);
    m_baudList->setObjectName("IDC_BAUD_LIST");
    placeCombo(m_baudList, 84, 23, 54);

    m_baudLabel = new QLabel("Baud Rate", this);
    m_baudLabel->setObjectName("IDC_BAUD_LABEL");
    placeLabel(m_baudLabel, 83, 13, 34, 8);

    m_connectButton = makeButton("Connect", 72, 57, 60, 14);
    m_connectButton->setObjectName("IDC_CONNECT");
    m_programButton = makeButton("Program", 138, 57, 57, 14);
    m_programButton->setObjectName("IDC_PROGRAM");

    m_serialGroup = new QGroupBox("Serial Port", this);
    m_serialGroup->setGeometry(DialogUnitsToPixels(7, 4, 187, 40));

    m_portLabel = new QLabel("Port", this);
    m_portLabel->setObjectName("IDC_PORT_LABEL");
    placeLabel(m_portLabel, 16, 14, 14, 8);

    m_serialEnableButton = new QCheckBox("Enable", this);
    m_serialEnableButton->setObjectName("IDC_SERIAL_ENABLE");
    m_serialEnableButton->setGeometry(DialogUnitsToPixels(149, 26, 37, 10));
    m_serialEnableButton->setMinimumHeight(m_serialEnableButton->sizeHint().height());
    m_serialEnableButton->resize(
        std::max(m_serialEnableButton->width(), m_serialEnableButton->sizeHint().width()),
        std::max(m_serialEnableButton->height(), m_serialEnableButton->sizeHint().height()));
    m_serialEnableButton->setChecked(true);
    // The serial channel is the only one the window offers: the box shows it and stays off.
    m_serialEnableButton->setEnabled(false);

    m_filePathEdit = new QLineEdit(this);
    m_filePathEdit->setObjectName("IDC_FILE_PATH");
    m_filePathEdit->setGeometry(DialogUnitsToPixels(7, 75, 188, 14));
    m_filePathEdit->setReadOnly(true);

    m_logo = new QLabel(this);
    m_logo->setGeometry(DialogUnitsToPixels(7, 100, 187, 68));
    m_logo->setFrameShape(QFrame::Box);
    m_logo->setLineWidth(1);
    m_logo->setAlignment(Qt::AlignCenter);
    const QPixmap logo(":/icons/velkor-logo.png");
    const QSize room = m_logo->contentsRect().size();
    m_logo->setPixmap(logo.width() > room.width() || logo.height() > room.height()
                          ? logo.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                          : logo);

    // The group box is drawn behind the controls it frames, so that it takes none of their
    // clicks; the focus chain keeps the creation order.
    m_serialGroup->lower();

    connect(m_loadButton, &QPushButton::clicked, this, [this] { OnBnClickedLoadFile(); });
    connect(m_connectButton, &QPushButton::clicked, this, [this] { OnBnClickedConnect(); });
    connect(m_programButton, &QPushButton::clicked, this, [this] { OnBnClickedProgram(); });
    // The serial channel is the window's only one: the box stays checked.
    connect(m_serialEnableButton, &QCheckBox::clicked, this,
            [this] { m_serialEnableButton->setChecked(true); });

    setFixedSize(DialogUnitsToPixels(0, 0, 391, 176).size());
}

void CVelkorDlg::FillLists() {
    for (const PortEntry& port : m_ports) {
        m_portList->addItem(QString("COM%1 (%2)").arg(port.number).arg(FromUtf8(port.path)));
    }
    m_portList->setCurrentIndex(m_ports.empty() ? -1 : 0);
    // The box is as narrow as the template has it; the path shows in full in the drop-down list
    // and as the tip of the box.
    const QFontMetrics metrics(m_portList->font());
    int widest = 0;
    for (int i = 0; i < m_portList->count(); ++i) {
        widest = std::max(widest, metrics.horizontalAdvance(m_portList->itemText(i)));
    }
    m_portList->view()->setMinimumWidth(widest + 3 * metrics.averageCharWidth());
    auto showTip = [this] { m_portList->setToolTip(m_portList->currentText()); };
    connect(m_portList, &QComboBox::currentIndexChanged, this, showTip);
    showTip();
    // The list index is the serial channel's baud index.
    for (const char* rate : {"9600", "19200", "38400", "57600", "115200"}) {
        m_baudList->addItem(rate);
    }
    m_baudList->setCurrentIndex(3);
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
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, "Exit", "Confirm Exit?", QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        QDialog::reject();
    }
}

void CVelkorDlg::keyPressEvent(QKeyEvent* event) {
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Enter presses the button that has the focus; on any other control it ends the dialog
        // without asking, as a dialog without a default button does.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled()) {
                button->click();
            }
        } else {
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
    m_controller.Connect(target);
}

void CVelkorDlg::OnBnClickedLoadFile() {
    if (const std::optional<std::string> path = ChooseHexFile()) {
        m_controller.LoadHexFile(*path);
    } else {
        m_controller.LoadCancelled();
    }
}

void CVelkorDlg::OnBnClickedProgram() {
    m_controller.Program(true);
}

void CVelkorDlg::AppendLogLine(const std::string& line, LogLevel /*level*/) {
    m_logView->appendPlainText(FromUtf8(line));
    m_logView->moveCursor(QTextCursor::End);
    m_logView->verticalScrollBar()->setValue(m_logView->verticalScrollBar()->maximum());
}

void CVelkorDlg::ClearLog() {
    m_logView->clear();
}

void CVelkorDlg::ShowControls(const ControlStates& states) {
    m_loadButton->setEnabled(states.loadFile);
    m_connectButton->setEnabled(states.connect);
    m_connectButton->setText(FromUtf8(states.connectCaption));
    m_programButton->setEnabled(states.program);
    m_portList->setEnabled(states.portList);
    m_baudList->setEnabled(states.baudList);
}

void CVelkorDlg::SetFilePath(const std::string& path) {
    m_filePathEdit->setText(FromUtf8(path));
    m_filePathEdit->setCursorPosition(0);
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

void CVelkorDlg::StartProgressTimer(uint32_t periodMs) {
    m_progressTimer->start(static_cast<int>(periodMs));
}

std::optional<std::string> CVelkorDlg::ChooseHexFile() {
    if (m_chooser) {
        return m_chooser();
    }
    const QString path = QFileDialog::getOpenFileName(this, "Open", QString(), "Hex File (*.hex)");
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
