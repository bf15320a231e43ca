#include "gui/velkor_dlg.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <utility>

#include "gui/about_dlg.h"
#include "gui/elided_fields.h"

// The compiled-in resources live in a static library: register them before the first use.
static void InitVelkorResources() {
    Q_INIT_RESOURCE(velkor);
}

namespace {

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
void ShowModalMessage(QWidget* owner, const std::string& text, const std::string& boxCaption,
                      MessageIcon icon) {
    QString caption = FromUtf8(boxCaption);
    if (caption.isEmpty()) {
        caption = QCoreApplication::applicationName();
    }
    if (caption.isEmpty()) {
        caption = "velkor";
    }
    QMessageBox box(BoxIcon(icon), caption, FromUtf8(text), QMessageBox::Ok, owner);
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

    m_progressTimer = new QTimer(this);
    connect(m_progressTimer, &QTimer::timeout, this, [this] { m_controller.OnTimer(); });
    StartDeviceMonitor();
}

CVelkorDlg::~CVelkorDlg() {
    // No notice may be queued for a window that is going: the link stops first.
    m_controller.Abort(Outcome::Interrupted);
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
    // The window opens serial ports only. Without udev a port unplugged mid-request still shows
    // as removed when the link hears its hang-up; only an idle link then learns of it later.
    if (!m_deviceMonitor.Start({"tty"}) || m_deviceMonitor.Fd() < 0) {
        return;
    }
    m_deviceNotifier = new QSocketNotifier(m_deviceMonitor.Fd(), QSocketNotifier::Read, this);
    connect(m_deviceNotifier, &QSocketNotifier::activated, this, [this] { OnDeviceEvents(); });
}

void CVelkorDlg::OnDeviceEvents() {
    while (std::optional<DeviceEvent> event = m_deviceMonitor.ReadEvent()) {
        if (event->action == "remove" && !event->devnode.empty()) {
            m_controller.OnDeviceRemoved(event->devnode);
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
    if (const std::optional<ExitQuestion> question = m_controller.ExitQuestionFor(ask)) {
        QMessageBox box(QMessageBox::Question, FromUtf8(question->caption),
                        FromUtf8(question->text), QMessageBox::Yes | QMessageBox::No, this);
        box.setInformativeText(FromUtf8(question->detail));
        box.setDefaultButton(question->defaultYes ? QMessageBox::Yes : QMessageBox::No);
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
    std::optional<ChannelTarget> target;
    const int selected = m_portList->currentIndex();
    if (selected >= 0 && static_cast<size_t>(selected) < m_ports.size()) {
        target.emplace();
        target->kind = CHANNEL_SERIAL;
        target->serialPath = m_ports[static_cast<size_t>(selected)].path;
        // The list index is the serial channel's baud index.
        target->baudIndex = static_cast<uint32_t>(m_baudList->currentIndex());
        ShowProgressTone(Tone::None);
    }
    m_controller.ConnectFromPortList(m_ports.size(), target);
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
    ShowModalMessage(this, text, caption, icon);
}

void CVelkorDlg::ShowProgress(const ProgressInfo& progress) {
    if (progress.image) {
        // Programming: the bar in percent of the image's bytes, the words on the status line
        // and for a screen reader.
        const int percent = static_cast<int>(progress.image->Percent());
        m_progress->setRange(0, 100);
        m_progress->setValue(percent);
        m_progress->setFormat(QString("%1%").arg(percent));
        m_progress->setTextVisible(true);
        m_progress->setAccessibleDescription(FromUtf8(progress.text));
        m_statusLine->Show(Tone::None, FromUtf8(progress.text));
        return;
    }
    m_progress->setTextVisible(false);
    m_progress->setAccessibleDescription(QString());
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

void CVelkorDlg::Post(LoaderNotice notice) {
    QMetaObject::invokeMethod(
        this, [this, notice = std::move(notice)] { m_controller.OnNotice(notice); },
        Qt::QueuedConnection);
}
