// The main window on the offscreen platform: its start-up state, a full update against the
// simulated device, the exit confirmation, Enter on a non-button control and the About box.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>
#include <memory>

#include "app/about_dlg.h"
#include "app/velkor_dlg.h"
#include "channels/serial_channel.h"
#include "modal_answerer.h"

namespace {

// Both macros must be string literals, as the compiler joins them with the text that follows.
const char* const SIM_PATH = VELKOR_BINARY_DIR "/sim/velkor-sim";
const char* const SAMPLE_HEX = VELKOR_SOURCE_DIR "/res/sample_firmware.hex";

// velkor-sim on a pseudo-terminal, stopped when the object goes.
class SimProcess {
  public:
    // The simulator's first output line is taken as the slave path, without its line end. If the
    // program does not start or prints nothing within 5 s, the path stays empty, so a test must
    // check SlavePath before using it.
    explicit SimProcess(const QStringList& extraArgs = {}) {
        m_process.start(SIM_PATH, QStringList{"--pty"} + extraArgs);
        if (m_process.waitForStarted(5000) && m_process.waitForReadyRead(5000)) {
            m_slavePath = QString::fromLocal8Bit(m_process.readLine()).trimmed().toStdString();
        }
    }
    // Asks politely first and kills after 3 s, then waits again, so that no simulator process
    // outlives its test and QProcess is not destroyed while running.
    ~SimProcess() {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    const std::string& SlavePath() const { return m_slavePath; }

  private:
    QProcess m_process;
    std::string m_slavePath;
};

// A window whose port list holds only `path`, with a file chooser that never opens a dialog.
std::unique_ptr<CVelkorDlg> MakeWindow(const std::string& path, const char* hexPath = nullptr) {
    // An empty `path` gives a window with no ports at all, which the refused-connect test relies
    // on.
    std::vector<PortEntry> ports;
    if (!path.empty()) {
        ports.push_back({CSerialPortRegistry::Instance().NumberForPath(path), path});
    }
    auto window = std::make_unique<CVelkorDlg>(ports);
    // Only the pointer is captured, so `hexPath` must stay valid as long as the window. A null
    // pointer answers like a cancelled file dialog.
    window->SetHexFileChooser([hexPath]() -> std::optional<std::string> {
        if (hexPath == nullptr) {
            return std::nullopt;
        }
        return std::string(hexPath);
    });
    return window;
}

// Empty parts are dropped because splitting an empty log would otherwise give one empty line, and
// counts and comparisons would be off by one.
QStringList LogLines(const CVelkorDlg& window) {
    return window.m_logView->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// Keyboard and focus checks need an active window: QApplication::focusWidget() is null while no
// window of the program is active.
bool ShowAndActivate(CVelkorDlg& window) {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window);
}

}  // namespace

// Qt Test runs the private slots in the order declared, with initTestCase first; a slot ending in
// _data supplies the rows for the test of the same name, which then runs once per row. As the
// class is declared in a source file, its moc output has to be included at the end.
class TestVelkorDlg : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void startUpState();
    void tabOrderFollowsTemplate();
    void connectRefusedShowsBox_data();
    void connectRefusedShowsBox();
    void fullUpdate();
    void silentDeviceTimesOut();
    void exitConfirmation_data();
    void exitConfirmation();
    void enterOnNonButtonClosesWithoutAsking_data();
    void enterOnNonButtonClosesWithoutAsking();
    void aboutBoxFromF1AndContextMenu();
};

// When this fails, Qt Test skips the remaining tests, so a missing simulator or sample file is
// reported once by its path and not as a series of time-outs.
void TestVelkorDlg::initTestCase() {
    QVERIFY2(QFileInfo(SIM_PATH).isExecutable(), SIM_PATH);
    QVERIFY2(QFileInfo(SAMPLE_HEX).isReadable(), SAMPLE_HEX);
}

void TestVelkorDlg::startUpState() {
    // The numbers have gaps on purpose of the check: the third entry must read COM12, which shows
    // that captions come from the entry's number and not from its position.
    const std::vector<PortEntry> ports = {
        {1, "/dev/ttyS0"}, {3, "/dev/ttyUSB0"}, {12, "/dev/ttyACM0"}};
    CVelkorDlg window(ports);
    QVERIFY(ShowAndActivate(window));

    QCOMPARE(window.windowTitle(), QString("QZ417 Firmware Manager V1.0"));
    QVERIFY(!(window.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes mean the window cannot be resized. The expected size goes
    // through the window's own conversion, so no pixel count is fixed here.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QCOMPARE(window.size(), window.DialogUnitsToPixels(0, 0, 391, 176).size());
    QVERIFY(!window.windowIcon().isNull());

    QCOMPARE(window.m_serialGroup->title(), QString("Serial Port"));
    QCOMPARE(window.m_portLabel->text(), QString("Port"));
    QCOMPARE(window.m_baudLabel->text(), QString("Baud Rate"));

    QCOMPARE(window.m_portList->count(), 3);
    QCOMPARE(window.m_portList->itemText(0), QString("COM1 (/dev/ttyS0)"));
    QCOMPARE(window.m_portList->itemText(1), QString("COM3 (/dev/ttyUSB0)"));
    QCOMPARE(window.m_portList->itemText(2), QString("COM12 (/dev/ttyACM0)"));
    QCOMPARE(window.m_portList->currentIndex(), 0);
    QVERIFY(window.m_portList->isEnabled());

    const QStringList rates = {"9600", "19200", "38400", "57600", "115200"};
    QCOMPARE(window.m_baudList->count(), rates.size());
    for (int i = 0; i < rates.size(); ++i) {
        QCOMPARE(window.m_baudList->itemText(i), rates[i]);
    }
    QCOMPARE(window.m_baudList->currentText(), QString("57600"));
    QCOMPARE(window.m_baudList->currentIndex(), 3);
    // The rate is shown but cannot be changed: 57600 is selected in a disabled list, and likewise
    // the "Enable" box below is checked but disabled.
    QVERIFY(!window.m_baudList->isEnabled());

    QCOMPARE(window.m_serialEnableButton->text(), QString("Enable"));
    QVERIFY(window.m_serialEnableButton->isChecked());
    QVERIFY(!window.m_serialEnableButton->isEnabled());

    QCOMPARE(window.m_loadButton->text(), QString("Load Hex File"));
    QVERIFY(window.m_loadButton->isEnabled());
    QCOMPARE(window.m_connectButton->text(), QString("Connect"));
    QVERIFY(window.m_connectButton->isEnabled());
    QCOMPARE(window.m_programButton->text(), QString("Program"));
    QVERIFY(!window.m_programButton->isEnabled());
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in another
    // control would then click one of them. The Enter tests below depend on this being off for
    // every button.
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        QVERIFY2(!button->isDefault() && !button->autoDefault(), qPrintable(button->text()));
    }

    QCOMPARE(window.m_filePathEdit->text(), QString("No file selected!"));
    QVERIFY(window.m_filePathEdit->isReadOnly());
    QCOMPARE(window.m_progress->minimum(), 0);
    QCOMPARE(window.m_progress->maximum(), 100);
    QCOMPARE(window.m_progress->value(), 0);
    QVERIFY(window.m_logView->isReadOnly());
    QVERIFY(window.m_logView->toPlainText().isEmpty());
    // Visible although the log is empty, so the bar must be shown permanently and not only on
    // overflow.
    QVERIFY(window.m_logView->verticalScrollBar()->isVisible());
    QVERIFY(!window.m_logo->pixmap().isNull());
    QCOMPARE(window.m_logo->frameShape(), QFrame::Box);

    QCOMPARE(QApplication::focusWidget(), window.m_loadButton);
}

void TestVelkorDlg::tabOrderFollowsTemplate() {
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    // The focusable controls of the template, in its order (the baud list and the "Enable" box
    // are disabled and so skipped).
    const QList<QWidget*> expected = {window->m_loadButton, window->m_logView, window->m_portList,
                                      window->m_connectButton, window->m_filePathEdit};
    window->m_loadButton->setFocus();
    // Runs one step past the last control: at i = 5 the index 5 % 5 is 0, so the fifth Tab must
    // wrap round to the Load button.
    for (int i = 1; i <= expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected[i % expected.size()]);
    }
}

void TestVelkorDlg::connectRefusedShowsBox_data() {
    // The expected text has the form "caption|message", as CModalAnswerer records it, and must
    // match the window's wording letter for letter, spelling included.
    QTest::addColumn<QString>("portPath");
    QTest::addColumn<QString>("boxText");
    QTest::newRow("empty port list") << ""
                                     << "Error|No COM Port avaliable...";
    // The channel's own message reaches the operator through the window's message sink.
    QTest::newRow("port that will not open") << "/nonexistent/ttyVELKOR"
                                             << "app_gui_tests|Not able to open com port!";
}

void TestVelkorDlg::connectRefusedShowsBox() {
    QFETCH(QString, portPath);
    QFETCH(QString, boxText);
    auto window = MakeWindow(portPath.toStdString());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    // The handler has to be in place before the click: a modal box runs its own event loop, and
    // click() does not return until the box is answered.
    answerer.OnMessageBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
    window->m_connectButton->click();
    // Comparing with a one-element list also proves that no second box followed. The checks after
    // it show that the window is ready for another attempt.
    QCOMPARE(answerer.Boxes(), QStringList{boxText});
    QVERIFY(window->m_connectButton->isEnabled());
    QCOMPARE(window->m_connectButton->text(), QString("Connect"));
    QVERIFY(window->m_logView->toPlainText().isEmpty());
}

void TestVelkorDlg::fullUpdate() {
    // Declared before the window, so it is destroyed after it: the simulator is still there while
    // the window goes.
    SimProcess sim;
    QVERIFY(!sim.SlavePath().empty());
    auto window = MakeWindow(sim.SlavePath(), SAMPLE_HEX);
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    window->m_connectButton->click();
    // The wait keeps the event loop running, which the window needs in order to show the progress
    // of the operation.
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).contains("Device connected"), 15000);
    QCOMPARE(window->m_connectButton->text(), QString("Disconnect"));
    QVERIFY(window->m_connectButton->isEnabled());
    QVERIFY(!window->m_portList->isEnabled());
    // A connection alone is not enough for Program; a hex file must be loaded too.
    QVERIFY(!window->m_programButton->isEnabled());

    // Loading while connected enables Program at once.
    window->m_loadButton->click();
    QCOMPARE(window->m_filePathEdit->text(), QString(SAMPLE_HEX));
    QVERIFY(window->m_programButton->isEnabled());

    window->m_programButton->click();
    // Checked straight after the click, before events are processed again, so the buttons must be
    // disabled within the click itself. Otherwise a second click could start another operation.
    QVERIFY(!window->m_loadButton->isEnabled());
    QVERIFY(!window->m_connectButton->isEnabled());
    QVERIFY(!window->m_programButton->isEnabled());
    // The last line of a complete run serves as the end signal. The whole log is then compared,
    // which checks the order and rules out extra lines.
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
    // The file is still loaded, but Program also needs a connection, and the device has just been
    // left.
    QVERIFY(!window->m_programButton->isEnabled());
    QVERIFY(window->m_portList->isEnabled());
    QVERIFY(!window->m_baudList->isEnabled());
    // The progress timer runs from the Connect on and shows the last request's tries.
    QTRY_VERIFY_WITH_TIMEOUT(window->m_progress->value() > 0, 3000);
    QVERIFY(answerer.Boxes().isEmpty());

    // The picture of the window after an update (docs/screenshot.png), taken on request.
    const QString screenshot = qEnvironmentVariable("VELKOR_SCREENSHOT");
    // An unset or empty variable skips this. The suffix of the given path decides the image
    // format, so an unknown one makes save, and with it the test, fail.
    if (!screenshot.isEmpty()) {
        QVERIFY(window->grab().save(screenshot));
    }
}

void TestVelkorDlg::silentDeviceTimesOut() {
    SimProcess sim({"--silent"});
    QVERIFY(!sim.SlavePath().empty());
    auto window = MakeWindow(sim.SlavePath(), SAMPLE_HEX);
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    window->m_loadButton->click();
    window->m_connectButton->click();
    QVERIFY(!window->m_connectButton->isEnabled());
    // 30 version requests 200 ms apart.
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*window).size() == 5, 20000);
    const QStringList expected = {
        "Hex file loaded successfully", "Booting device...", "Invoking bootloader...",
        "No Response from the device. Operation failed",
        "No response from the device to the version request (30 tries of 200 ms)"};
    QCOMPARE(LogLines(*window), expected);
    QVERIFY(window->m_connectButton->isEnabled());
    QCOMPARE(window->m_connectButton->text(), QString("Connect"));
    QVERIFY(!window->m_programButton->isEnabled());
    // A silent device is reported in the log alone; no box may interrupt the operator.
    QVERIFY(answerer.Boxes().isEmpty());
}

void TestVelkorDlg::exitConfirmation_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::addColumn<bool>("answerYes");
    QTest::newRow("Esc, No") << true << false;
    QTest::newRow("Esc, Yes") << true << true;
    QTest::newRow("close box, No") << false << false;
    QTest::newRow("close box, Yes") << false << true;
}

void TestVelkorDlg::exitConfirmation() {
    QFETCH(bool, byEscape);
    QFETCH(bool, answerYes);
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    bool questionIcon = false;
    // The handler only notes the icon, and the test checks it later: a failing QVERIFY in here
    // would merely return from the lambda and let the test go on.
    answerer.OnMessageBox([&](QMessageBox& box) {
        questionIcon = box.icon() == QMessageBox::Question;
        box.button(answerYes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    bool finished = false;
    connect(window.get(), &QDialog::finished, this, [&finished] { finished = true; });

    if (byEscape) {
        // Sent to the port list and not to the window, so the key must find its way from a child
        // control to the dialog.
        QTest::keyClick(window->m_portList, Qt::Key_Escape);
    } else {
        window->close();
    }
    QCOMPARE(answerer.Boxes(), QStringList{"Exit|Confirm Exit?"});
    QVERIFY(questionIcon);
    // `finished` is emitted only when the dialog really ends, so after No it must still be false
    // and the window still visible.
    QCOMPARE(finished, answerYes);
    QCOMPARE(window->isVisible(), !answerYes);
    // Checked after Yes only, because a dialog that stays open has not been given a result yet.
    if (answerYes) {
        QCOMPARE(window->result(), int(QDialog::Rejected));
    }
}

void TestVelkorDlg::enterOnNonButtonClosesWithoutAsking_data() {
    // The rows hold object names, which findChild uses to look the controls up.
    QTest::addColumn<QString>("control");
    QTest::newRow("console log") << "IDC_LOG_VIEW";
    QTest::newRow("port list") << "IDC_PORT_LIST";
    QTest::newRow("file path") << "IDC_FILE_PATH";
}

void TestVelkorDlg::enterOnNonButtonClosesWithoutAsking() {
    QFETCH(QString, control);
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    QWidget* target = window->findChild<QWidget*>(control);
    QVERIFY(target != nullptr);
    target->setFocus();
    // The focus change may need events to be processed, so it is awaited before the key is sent.
    QTRY_COMPARE(QApplication::focusWidget(), target);

    QTest::keyClick(target, Qt::Key_Return);
    QVERIFY(!window->isVisible());
    // Enter ends the dialog as Accepted and without a question, whereas Esc and the close box end
    // it as Rejected after one. The result tells the two ways apart.
    QCOMPARE(window->result(), int(QDialog::Accepted));
    QVERIFY(answerer.Boxes().isEmpty());
}

void TestVelkorDlg::aboutBoxFromF1AndContextMenu() {
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    QStringList seen;
    answerer.OnOtherWidget([&seen](QWidget& widget) {
        if (auto* menu = qobject_cast<QMenu*>(&widget)) {
            const QList<QAction*> actions = menu->actions();
            if (!actions.isEmpty()) {
                seen << "menu:" + actions.first()->text();
                // The About box opens from the menu's own loop, not from inside the answerer.
                QAction* about = actions.first();
                // The menu is the timer's context object, so the call is dropped if the menu is
                // destroyed first. Return then triggers the entry made active just before.
                QTimer::singleShot(0, menu, [menu, about] {
                    menu->setActiveAction(about);
                    QTest::keyClick(menu, Qt::Key_Return);
                });
            }
        } else if (auto* about = qobject_cast<CAboutDlg*>(&widget)) {
            // The texts are noted before OK is clicked; the click ends the box's modal loop and
            // lets the code that opened it continue.
            seen << about->windowTitle() + "|" + about->m_titleLine->text() + "|" +
                        about->m_purposeLine->text() + "|" +
                        (about->m_okButton->isDefault() ? "OK default" : "OK not default");
            about->m_okButton->click();
        }
    });
    const QString aboutSeen =
        "About Velkor|Morvane Bootloader Application V1.0|QZ417 firmware updater for "
        "Linux|OK default";

    // Returns only after the About box has been answered, so `seen` is complete on the next line.
    QTest::keyClick(window.get(), Qt::Key_F1);
    QCOMPARE(seen, QStringList{aboutSeen});

    seen.clear();
    // geometry() is relative to the logo's parent, and the point is used here as a window
    // position; the event needs the same point in screen coordinates as well.
    const QPoint inside = window->m_logo->geometry().center();
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, inside, window->mapToGlobal(inside));
    QApplication::sendEvent(window.get(), &menuEvent);
    // Exactly two entries in this order: the menu must appear first and the About box must come
    // from its first entry.
    QCOMPARE(seen, (QStringList{"menu:&About Velkor...", aboutSeen}));
    QVERIFY(window->isVisible());
}

int main(int argc, char** argv) {
    // Has to happen before QApplication is constructed, which loads the platform plugin. A value
    // already set is kept, so the tests can also be run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    TestVelkorDlg tests;
    // qExec returns the number of failed tests, so the exit code is 0 only when none failed.
    return QTest::qExec(&tests, argc, argv);
}

#include "test_velkor_dlg.moc"
