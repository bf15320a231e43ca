// The main window against velkor-sim on a pseudo-terminal: a full update and what it shows, a
// failed verification and the next device on another port, a silent device, a device that
// vanishes mid-programming, a refused file, and closing the window while the link is open.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <mutex>

#include "gui/elided_fields.h"
#include "gui/status_line.h"
#include "gui_test_support.h"
#include "modal_answerer.h"
#include "tests/support/frames.h"
#include "tests/support/hex_builder.h"
#include "tests/support/temp_file.h"

namespace {

// True when no process holds the port: the serial channel takes an exclusive lock on it.
bool PortLockFree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Every byte the window's link writes, gathered from the worker's thread.
class CWrittenBytes {
  public:
    void Watch(CVelkorDlg& window) {
        window.Controller().SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t n) {
            if (outgoing) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_bytes.insert(m_bytes.end(), bytes, bytes + n);
            }
        });
    }
    // True when the run request went out: a request is framed as a reply is.
    bool SentRunRequest() const {
        const std::vector<uint8_t> run = ReplyFrame({CMD_RUN});
        std::lock_guard<std::mutex> lock(m_lock);
        return std::search(m_bytes.begin(), m_bytes.end(), run.begin(), run.end()) != m_bytes.end();
    }

  private:
    mutable std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
};

// Each log entry is one line on the screen, and a line too wide for the view scrolls sideways.
void ExpectOneLinePerEntry(const CVelkorDlg& window) {
    QCOMPARE(window.m_logView->lineWrapMode(), QPlainTextEdit::NoWrap);
    const QFontMetrics metrics(window.m_logView->font());
    int widest = 0;
    for (QTextBlock block = window.m_logView->document()->begin(); block.isValid();
         block = block.next()) {
        QCOMPARE(block.layout()->lineCount(), 1);
        widest = std::max(widest, metrics.horizontalAdvance(block.text()));
    }
    QCOMPARE(window.m_logView->document()->blockCount(), LogLines(window).size());
    QCOMPARE(window.m_logView->horizontalScrollBar()->maximum() > 0,
             widest > window.m_logView->viewport()->width());
}

// The status line and the progress bar show how the last operation ended.
void ExpectOutcome(const CVelkorDlg& window, Tone tone, const QString& text) {
    QCOMPARE(window.m_statusLine->Text(), text);
    QCOMPARE(window.m_statusLine->CurrentTone(), tone);
    QCOMPARE(window.m_progress->palette().color(QPalette::Highlight), ToneColor(tone));
}

// Widens the window until its longest log line shows whole, as an operator would.
void WidenForTheLog(CVelkorDlg& window) {
    const QFontMetrics metrics(window.m_logView->font());
    int widest = 0;
    for (const QString& line : LogLines(window)) {
        widest = std::max(widest, metrics.horizontalAdvance(line));
    }
    const int missing =
        widest + 4 * metrics.averageCharWidth() - window.m_logView->viewport()->width();
    if (missing > 0) {
        window.resize(window.width() + missing, window.height());
        QTRY_COMPARE(window.m_logView->horizontalScrollBar()->maximum(), 0);
    }
}

QString Hex16(uint16_t value) {
    return QString("0x%1").arg(value, 4, 16, QChar('0')).toUpper().replace("0X", "0x");
}

}  // namespace

class TestVelkorDlgDevice : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void fullUpdate();
    void progressInWordsWhileProgramming();
    void failedVerificationShowsAtAGlance();
    void nextDeviceOnAnotherPortIsStarted();
    void silentDeviceTimesOut();
    void vanishedDeviceIsNotToldToRun();
    void refusedFileNeverErases();
    void closeWhileTheLinkIsOpen_data();
    void closeWhileTheLinkIsOpen();
    void keyboardConnectKeepsEnterFromClosing();
};

void TestVelkorDlgDevice::initTestCase() {
    QVERIFY2(QFileInfo(SIM_PATH).isExecutable(), SIM_PATH);
    QVERIFY2(QFileInfo(SAMPLE_HEX).isReadable(), SAMPLE_HEX);
}

void TestVelkorDlgDevice::fullUpdate() {
    CSimProcess sim;
    QVERIFY(!sim.SlavePath().empty());
    auto window = MakeWindow(sim.SlavePath(), SAMPLE_HEX);
    CWrittenBytes written;
    written.Watch(*window);
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    window->m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).contains("Device connected"), 15000);
    QCOMPARE(window->m_connectButton->text(), QString("Disconnect"));
    QVERIFY(window->m_connectButton->isEnabled());
    QVERIFY(!window->m_portList->isEnabled());
    QVERIFY(!window->m_programButton->isEnabled());
    ExpectOutcome(*window, Tone::Good, "Connected: bootloader version 1.0");

    // Loading while connected enables Program at once.
    window->m_loadButton->click();
    QCOMPARE(window->m_filePathEdit->Path(), QString(SAMPLE_HEX));
    QVERIFY(window->m_programButton->isEnabled());

    window->m_programButton->click();
    QVERIFY(!window->m_loadButton->isEnabled());
    QVERIFY(!window->m_connectButton->isEnabled());
    QVERIFY(!window->m_programButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).contains("Device disconnected"), 60000);

    const QStringList expected = {"Device connected",
                                  "Bootloader Firmware Version: 1.0",
                                  "Hex file loaded successfully",
                                  "Flash Erased",
                                  "Programming...",
                                  "Programming completed",
                                  "Verification successfull",
                                  "Running application",
                                  "Device disconnected"};
    QCOMPARE(LogLines(*window), expected);
    QVERIFY(window->m_loadButton->isEnabled());
    QVERIFY(window->m_connectButton->isEnabled());
    QCOMPARE(window->m_connectButton->text(), QString("Connect"));
    QVERIFY(!window->m_programButton->isEnabled());
    QVERIFY(window->m_portList->isEnabled());
    QVERIFY(!window->m_baudList->isEnabled());
    QVERIFY(written.SentRunRequest());
    // The lasting line of a run that programmed the file: how much, how fast, verified.
    const QRegularExpression programmed(
        "^Programmed [0-9.]+ KiB in [0-9]+\\.[0-9] s( \\([0-9.]+ (B|KiB)/s\\))?, verified CRC " +
        QRegularExpression::escape(Hex16(window->Controller().File()->Plan().crc)) + "$");
    QVERIFY2(programmed.match(window->m_statusLine->Text()).hasMatch(),
             qPrintable(window->m_statusLine->Text()));
    QCOMPARE(window->m_statusLine->CurrentTone(), Tone::Good);
    // The progress timer runs from the Connect on and shows the last request's tries.
    QTRY_VERIFY_WITH_TIMEOUT(window->m_progress->value() > 0, 3000);
    QVERIFY(answerer.Boxes().isEmpty());
    ExpectOneLinePerEntry(*window);
    QVERIFY(SaveScreenshot(*window, "screenshot.png"));
}

// The device's CRC differs: the log keeps its line, and the status line and the progress bar
// show the controller's sentence with both CRCs.
void TestVelkorDlgDevice::failedVerificationShowsAtAGlance() {
    CSimProcess sim({"--wrong-crc"});
    QVERIFY(!sim.SlavePath().empty());
    auto window = MakeWindow(sim.SlavePath(), SAMPLE_HEX);
    CWrittenBytes written;
    written.Watch(*window);
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    window->m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->Controller().DeviceConnected(), 15000);
    window->m_loadButton->click();
    window->m_programButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).contains("Device disconnected"), 60000);

    const QStringList lines = LogLines(*window);
    QCOMPARE(lines.mid(lines.size() - 3, 1), QStringList{"Verification failed"});
    const QString sentence = lines[lines.size() - 2];
    const uint16_t crc = window->Controller().File()->Plan().crc;
    QCOMPARE(sentence, "Verification failed: device CRC " + Hex16(crc ^ 0xFFFF) + ", file CRC " +
                           Hex16(crc) + "; the device stays in its bootloader");
    ExpectOutcome(*window, Tone::Failed, sentence);
    QVERIFY(!written.SentRunRequest());
    QVERIFY(answerer.Boxes().isEmpty());
    ExpectOneLinePerEntry(*window);
    WidenForTheLog(*window);
    QVERIFY(SaveScreenshot(*window, "screenshot-verify-failed.png"));
}

// A technician's next device: after a failed verification on one port, the device on another
// port is connected and disconnected without programming. This tool never touched its flash, so
// Disconnect starts its application.
void TestVelkorDlgDevice::nextDeviceOnAnotherPortIsStarted() {
    CSimProcess first({"--wrong-crc"});
    CSimProcess next;
    QVERIFY(!first.SlavePath().empty() && !next.SlavePath().empty());
    CSerialPortRegistry& registry = CSerialPortRegistry::Instance();
    CVelkorDlg window({{registry.NumberForPath(first.SlavePath()), first.SlavePath()},
                       {registry.NumberForPath(next.SlavePath()), next.SlavePath()}});
    window.SetHexFileChooser([]() { return std::optional<std::string>(SAMPLE_HEX); });
    QVERIFY(ShowAndActivate(window));
    CModalAnswerer answerer;

    window.m_portList->setCurrentIndex(0);
    window.m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window.Controller().DeviceConnected(), 15000);
    window.m_loadButton->click();
    window.m_programButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(window).contains("Device disconnected"), 60000);
    QVERIFY(LogLines(window).contains("Verification failed"));

    // Connect starts the log anew.
    CWrittenBytes written;
    written.Watch(window);
    window.m_portList->setCurrentIndex(1);
    window.m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window.Controller().DeviceConnected(), 15000);
    window.m_connectButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(window),
                              (QStringList{"Device connected", "Bootloader Firmware Version: 1.0",
                                           "Running application", "Device disconnected"}),
                              15000);
    QVERIFY(written.SentRunRequest());
    QVERIFY(answerer.Boxes().isEmpty());
}

void TestVelkorDlgDevice::silentDeviceTimesOut() {
    CSimProcess sim({"--silent"});
    QVERIFY(!sim.SlavePath().empty());
    auto window = MakeWindow(sim.SlavePath(), SAMPLE_HEX);
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    window->m_loadButton->click();
    window->m_connectButton->click();
    QVERIFY(!window->m_connectButton->isEnabled());
    // 30 version requests 200 ms apart.
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).size() == 5, 20000);
    const QString noResponse =
        "No response from the device to the version request (30 tries of 200 ms); check that the "
        "device is powered, that " +
        QString::fromStdString(sim.SlavePath()) +
        " is its port and that its bootloader runs at 57600 baud";
    const QStringList expected = {"Hex file loaded successfully", "Booting device...",
                                  "Invoking bootloader...",
                                  "No Response from the device. Operation failed", noResponse};
    QCOMPARE(LogLines(*window), expected);
    QVERIFY(window->m_connectButton->isEnabled());
    QCOMPARE(window->m_connectButton->text(), QString("Connect"));
    QVERIFY(!window->m_programButton->isEnabled());
    ExpectOutcome(*window, Tone::Failed, noResponse);
    QVERIFY(answerer.Boxes().isEmpty());
    ExpectOneLinePerEntry(*window);
}

// The device stops answering mid-programming: Disconnect then sends no run request, and the
// log and the status line say why.
void TestVelkorDlgDevice::vanishedDeviceIsNotToldToRun() {
    // Version, erase, then a few of the file's batches.
    CSimProcess sim({"--disappear-after", "8"});
    QVERIFY(!sim.SlavePath().empty());
    const CTempFile file(MakeHexFile(2000, 16));
    auto window = MakeWindow(sim.SlavePath(), file.Path());
    CWrittenBytes written;
    written.Watch(*window);
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    window->m_loadButton->click();
    window->m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->Controller().DeviceConnected(), 15000);
    window->m_programButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->m_programButton->isEnabled(), 30000);
    QVERIFY(LogLines(*window).contains("Programming..."));
    QVERIFY(window->m_statusLine->Text().endsWith(
        "the device is in its bootloader with its flash partly programmed"));
    QCOMPARE(window->m_statusLine->CurrentTone(), Tone::Failed);

    window->m_connectButton->click();
    const QStringList lines = LogLines(*window);
    QVERIFY(!lines.contains("Running application"));
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{"The application is not started: the device is in its bootloader "
                          "with its flash partly programmed",
                          "Device disconnected"}));
    ExpectOutcome(*window, Tone::Attention,
                  "Disconnected: the device is in its bootloader with its flash partly "
                  "programmed");
    QVERIFY(!written.SentRunRequest());
    QVERIFY(!window->Controller().LinkOpen());
    QVERIFY(answerer.Boxes().isEmpty());
}

// A refused file, loaded while connected, after a usable one: Program goes off and the device
// is never erased.
void TestVelkorDlgDevice::refusedFileNeverErases() {
    CSimProcess sim({"--stats"});
    QVERIFY(!sim.SlavePath().empty());
    std::string text = MakeHexFile(40, 16);
    const CTempFile refused(text.insert(text.find('\n', 300) + 1, "; build 17\n"));
    auto window = MakeWindow(sim.SlavePath(), refused.Path());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    answerer.OnMessageBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });

    window->m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->Controller().DeviceConnected(), 15000);
    window->OpenHexFile(SAMPLE_HEX);
    QVERIFY(window->m_programButton->isEnabled());
    window->m_loadButton->click();
    QVERIFY(!window->m_programButton->isEnabled());
    QCOMPARE(answerer.Boxes().size(), 1);
    QVERIFY2(answerer.Boxes().first().contains(": line "), qPrintable(answerer.Boxes().first()));
    window->m_programButton->click();
    window->m_connectButton->click();
    QVERIFY(!LogLines(*window).contains("Flash Erased"));

    const QString stats = sim.Stop();
    QVERIFY2(stats.contains(", erases 0,"), qPrintable(stats));
}

// While programming, the status line says how far the image is, how fast and how long is left,
// in the controller's words; the bar shows the same percent as its text and to a screen reader.
void TestVelkorDlgDevice::progressInWordsWhileProgramming() {
    CSimProcess sim({"--delay", "40"});
    QVERIFY(!sim.SlavePath().empty());
    const CTempFile file(MakeHexFile(600, 16));
    auto window = MakeWindow(sim.SlavePath(), file.Path());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    window->m_loadButton->click();
    window->m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->m_programButton->isEnabled(), 15000);
    window->m_programButton->click();
    const QRegularExpression words(
        "^Programming: ([0-9]+)% of 9\\.4 KiB(, [0-9.]+ (B|KiB)/s(, [0-9]+:[0-9]{2} left)?)?$");
    QTRY_VERIFY_WITH_TIMEOUT(words.match(window->m_statusLine->Text()).hasMatch(), 15000);
    const QString text = window->m_statusLine->Text();
    const int percent = words.match(text).captured(1).toInt();
    QCOMPARE(window->m_statusLine->CurrentTone(), Tone::None);
    QVERIFY(window->m_progress->isTextVisible());
    QCOMPARE(window->m_progress->text(), QString("%1%").arg(percent));
    QCOMPARE(window->m_progress->accessibleDescription(), text);
    QTRY_VERIFY_WITH_TIMEOUT(window->m_statusLine->Text().startsWith("Programmed 9.4 KiB in "),
                             60000);
    QVERIFY(answerer.Boxes().isEmpty());
}

void TestVelkorDlgDevice::closeWhileTheLinkIsOpen_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("answerYes");
    QTest::newRow("Esc, Yes") << "Esc" << true;
    QTest::newRow("close box, Yes") << "close box" << true;
    QTest::newRow("Enter on the path box, Yes") << "Enter" << true;
    QTest::newRow("close box, No") << "close box" << false;
}

// Every way of closing asks while an update runs; Yes stops the link cleanly and says what the
// device was left doing, No lets the update finish.
void TestVelkorDlgDevice::closeWhileTheLinkIsOpen() {
    QFETCH(QString, route);
    QFETCH(bool, answerYes);
    CSimProcess sim({"--delay", "40"});
    QVERIFY(!sim.SlavePath().empty());
    const CTempFile file(MakeHexFile(2000, 16));
    auto window = MakeWindow(sim.SlavePath(), file.Path());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    QString informative;
    bool noIsDefault = false;
    answerer.OnMessageBox([&](QMessageBox& box) {
        informative = box.informativeText();
        noIsDefault = box.defaultButton() == box.button(QMessageBox::No);
        box.button(answerYes ? QMessageBox::Yes : QMessageBox::No)->click();
    });

    window->m_loadButton->click();
    window->m_connectButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->Controller().DeviceConnected(), 15000);
    window->m_programButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).contains("Programming..."), 15000);
    QVERIFY(!PortLockFree(sim.SlavePath()));

    if (route == "Esc") {
        QTest::keyClick(window->m_logView, Qt::Key_Escape);
    } else if (route == "Enter") {
        window->m_filePathEdit->setFocus();
        QTest::keyClick(window->m_filePathEdit, Qt::Key_Return);
    } else {
        window->close();
    }
    QCOMPARE(answerer.Boxes(), QStringList{"Exit|Confirm Exit?"});
    QVERIFY(noIsDefault);
    QVERIFY(!informative.isEmpty());
    QCOMPARE(window->isVisible(), !answerYes);
    if (!answerYes) {
        QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).contains("Device disconnected"), 60000);
        QVERIFY(LogLines(*window).contains("Verification successfull"));
        return;
    }
    QVERIFY(!window->Controller().LinkOpen());
    QVERIFY(PortLockFree(sim.SlavePath()));
    const QString interrupted =
        "Interrupted: the device is in its bootloader with its flash partly programmed";
    QCOMPARE(LogLines(*window).last(), interrupted);
    ExpectOutcome(*window, Tone::Attention, interrupted);
}

// Tab to Connect, Enter, Enter: the disabled Connect hands the focus to the log, not to the
// path box, and the second Enter asks instead of closing.
void TestVelkorDlgDevice::keyboardConnectKeepsEnterFromClosing() {
    CSimProcess sim({"--delay", "300"});
    QVERIFY(!sim.SlavePath().empty());
    auto window = MakeWindow(sim.SlavePath(), SAMPLE_HEX);
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    answerer.OnMessageBox([](QMessageBox& box) { box.button(QMessageBox::No)->click(); });

    window->m_loadButton->setFocus();
    while (QApplication::focusWidget() != window->m_connectButton) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QTest::keyClick(window->m_connectButton, Qt::Key_Return);
    QVERIFY(!window->m_connectButton->isEnabled());
    QCOMPARE(QApplication::focusWidget(), window->m_logView);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(answerer.Boxes(), QStringList{"Exit|Confirm Exit?"});
    QVERIFY(window->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(window->Controller().DeviceConnected(), 15000);
}

VELKOR_GUI_TEST_MAIN(TestVelkorDlgDevice)

#include "test_velkor_dlg_device.moc"
