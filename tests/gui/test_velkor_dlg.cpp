// The main window on the offscreen platform, without a device: its start-up state, its
// captions and accessible names, the command line, the exit confirmation, Enter on a
// non-button control, the About box, and how it shows files (long paths, warnings, refusals,
// drops).

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUrl>

#include "gui/about_dlg.h"
#include "gui/elided_fields.h"
#include "gui/gui_command_line.h"
#include "gui/status_line.h"
#include "gui_test_support.h"
#include "modal_answerer.h"
#include "tests/support/hex_builder.h"
#include "tests/support/temp_file.h"

namespace {

// Path of the built program, set by the build. withoutADisplayTheAnswerIsText starts it as a child
// process; the other tests use the window classes directly.
const char* const GUI_PATH = VELKOR_GUI_PATH;

// A hex file with data for the boot flash besides the program flash: usable, with warnings.
std::string FileWithBootFlashData() {
    std::string text = MakeHexFile(20, 16);
    // The last end-of-file record is the insertion point, so the added records come before it and
    // the file still ends properly. If the record were missing, rfind would give npos and insert
    // would throw.
    const size_t eof = text.rfind(EofLine());
    // A linear address record holds the upper 16 bits of the addresses after it, so 0x1FC0 with
    // offset 0 puts the four bytes at 0x1FC00000 to 0x1FC00003.
    text.insert(eof, LinearAddressLine(0x1FC0) + HexRecordLine(0, 0, {1, 2, 3, 4}));
    return text;
}

// The same file with a blank line between two records: refused, naming that line.
std::string FileWithBlankLine() {
    std::string text = MakeHexFile(20, 16);
    const size_t third = text.find('\n', text.find('\n', text.find('\n') + 1) + 1);
    return text.insert(third + 1, "\n");
}

}  // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase first. A slot
// ending in _data is no test of its own: it fills the rows for the slot it is named after, which
// then runs once per row. Every test that needs a window builds a new one, so no widget state
// passes from one test to the next.
class TestVelkorDlg : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void startUpState();
    void captionsAreExact();
    void everyControlHasAnAccessibleName();
    void tabOrderFollowsTemplate();
    void connectRefusedShowsBox_data();
    void connectRefusedShowsBox();
    void exitConfirmation_data();
    void exitConfirmation();
    void enterOnNonButtonClosesWithoutAsking_data();
    void enterOnNonButtonClosesWithoutAsking();
    void aboutBoxFromF1AndContextMenu();
    void commandLineSelectsItsPortAndLoadsItsFile();
    void withoutADisplayTheAnswerIsText_data();
    void withoutADisplayTheAnswerIsText();
    void longPortEntryAndLongPathShowTheirEnds();
    void fileWarningsShowAtLoad();
    void refusedFileShowsItsLine();
    void droppedHexFileLoads();
};

// When a check fails here Qt Test runs none of the tests, so a missing sample file or program is
// reported once, with its path, and not as a string of puzzling failures.
void TestVelkorDlg::initTestCase() {
    QVERIFY2(QFileInfo(SAMPLE_HEX).isReadable(), SAMPLE_HEX);
    QVERIFY2(QFileInfo(GUI_PATH).isExecutable(), GUI_PATH);
}

void TestVelkorDlg::startUpState() {
    // The numbers have gaps on purpose: the second entry must read COM3, which shows that the text
    // comes from the port's number and not from its place in the list.
    const std::vector<PortEntry> ports = {
        {1, "/dev/ttyS0"}, {3, "/dev/ttyUSB0"}, {12, "/dev/ttyACM0"}};
    CVelkorDlg window(ports);
    // The checks of the scroll bar's visibility and of the focus at the end hold only for a window
    // that is shown and active.
    QVERIFY(ShowAndActivate(window));

    QVERIFY(!(window.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    // It opens at its least size and may grow (for long log lines), not shrink.
    QCOMPARE(window.minimumSize(), window.DialogUnitsToPixels(0, 0, 391, 190).size());
    QCOMPARE(window.size(), window.minimumSize());
    QVERIFY(!window.windowIcon().isNull());

    QCOMPARE(window.m_serialGroup->title(), QString("Serial Port"));
    QCOMPARE(window.m_portLabel->text(), QString("Port"));
    QCOMPARE(window.m_baudLabel->text(), QString("Baud Rate"));
    // The group's title has the frame's top to itself: every control lies below it.
    for (QWidget* inside :
         {static_cast<QWidget*>(window.m_portLabel), static_cast<QWidget*>(window.m_portList)}) {
        // y() counts from the parent's top edge, so the parent is checked first; only then does
        // the next line compare with the height of the group's title.
        QVERIFY(inside->parentWidget() == window.m_serialGroup);
        QVERIFY(inside->y() >= window.m_serialGroup->fontMetrics().height());
    }

    QCOMPARE(window.m_portList->count(), 3);
    QCOMPARE(window.m_portList->itemText(0), QString("COM1 (/dev/ttyS0)"));
    QCOMPARE(window.m_portList->itemText(1), QString("COM3 (/dev/ttyUSB0)"));
    QCOMPARE(window.m_portList->itemText(2), QString("COM12 (/dev/ttyACM0)"));
    QCOMPARE(window.m_portList->currentIndex(), 0);
    QVERIFY(window.m_portList->isEnabled());
    // The closed box shows the whole entry.
    for (int i = 0; i < window.m_portList->count(); ++i) {
        // Each entry is selected in turn, since the shown text and the tip must follow the
        // selection. The last entry stays selected afterwards, and nothing below depends on the
        // first.
        window.m_portList->setCurrentIndex(i);
        QCOMPARE(window.m_portList->ShownText(), window.m_portList->itemText(i));
        QCOMPARE(window.m_portList->toolTip(), window.m_portList->itemText(i));
    }

    const QStringList rates = {"9600", "19200", "38400", "57600", "115200"};
    // The count is compared first, so that the loop reads no entry beyond the list and an extra
    // rate is noticed too.
    QCOMPARE(window.m_baudList->count(), rates.size());
    for (int i = 0; i < rates.size(); ++i) {
        QCOMPARE(window.m_baudList->itemText(i), rates[i]);
    }
    QCOMPARE(window.m_baudList->currentText(), QString("57600"));
    QCOMPARE(window.m_baudList->currentIndex(), 3);
    // The list is disabled, so the user sees 57600 but cannot pick another rate.
    QVERIFY(!window.m_baudList->isEnabled());

    QCOMPARE(window.m_serialEnableButton->text(), QString("Enable"));
    QVERIFY(window.m_serialEnableButton->isChecked());
    QVERIFY(!window.m_serialEnableButton->isEnabled());

    QCOMPARE(window.m_loadButton->text(), QString("Load Hex File"));
    QVERIFY(window.m_loadButton->isEnabled());
    QCOMPARE(window.m_connectButton->text(), QString("Connect"));
    QVERIFY(window.m_connectButton->isEnabled());
    QCOMPARE(window.m_programButton->text(), QString("Program"));
    // At start-up there is neither a loaded file nor an open link, so Program is off while Load
    // Hex File and Connect are on.
    QVERIFY(!window.m_programButton->isEnabled());
    // Push buttons in a QDialog are auto-default unless told otherwise. One left that way would
    // take the Enter pressed in another control, and enterOnNonButtonClosesWithoutAsking relies on
    // Enter reaching the dialog itself.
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
    // The log is empty at this point, so a bar that shows only when needed would be hidden here.
    QVERIFY(window.m_logView->verticalScrollBar()->isVisible());
    QCOMPARE(window.m_logView->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(!window.m_logo->pixmap().isNull());
    QCOMPARE(window.m_logo->frameShape(), QFrame::Box);
    QVERIFY(window.m_statusLine->Text().isEmpty());

    QCOMPARE(QApplication::focusWidget(), window.m_loadButton);
}

// No application display name reaches a title: Qt appends one on X11 when it is set.
void TestVelkorDlg::captionsAreExact() {
    // Qt gives the application name when no display name was set, so equal names mean that none
    // was set.
    QCOMPARE(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    // Answering No keeps the window open.
    answerer.OnMessageBox([](QMessageBox& box) { box.button(QMessageBox::No)->click(); });
    QStringList captions;
    // The handler notes the caption while the About box is up, so it stands in the list ahead of
    // the message boxes, which are appended after close(). Accepting the box is what ends it.
    answerer.OnOtherWidget([&captions](QWidget& widget) {
        captions << widget.windowTitle();
        if (auto* about = qobject_cast<CAboutDlg*>(&widget)) {
            about->accept();
        }
    });

    // Both the widget's title and that of its native window are taken, which is why the same
    // caption is expected twice.
    captions << window->windowTitle() << window->windowHandle()->title();
    window->ShowAbout();
    window->close();
    captions << answerer.Boxes();
    QCOMPARE(captions, (QStringList{"QZ417 Firmware Manager V1.0", "QZ417 Firmware Manager V1.0",
                                    "About Velkor", "Exit|Confirm Exit?"}));
}

void TestVelkorDlg::everyControlHasAnAccessibleName() {
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    // The list is written by hand, so a control added to the window is covered only once it is
    // added here as well.
    const QList<QWidget*> controls = {
        window->m_loadButton,    window->m_progress,           window->m_logView,
        window->m_portList,      window->m_baudList,           window->m_baudLabel,
        window->m_connectButton, window->m_programButton,      window->m_serialGroup,
        window->m_portLabel,     window->m_serialEnableButton, window->m_filePathEdit,
        window->m_logo,          window->m_statusLine};
    for (QWidget* control : controls) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        QVERIFY(accessible != nullptr);
        // Trimming makes a name of mere spaces count as empty. On failure the object name tells
        // which control it was.
        QVERIFY2(!accessible->text(QAccessible::Name).trimmed().isEmpty(),
                 qPrintable(control->objectName()));
    }
    // The lists are labelled by their labels and their group (the name of a list is its current
    // entry).
    for (QWidget* list :
         {static_cast<QWidget*>(window->m_portList), static_cast<QWidget*>(window->m_baudList)}) {
        QStringList labels;
        // Qt derives these relations from the label whose buddy is the list and from the titled
        // group box around it. The port list therefore gives "Port" and then "Serial Port".
        for (const auto& relation :
             QAccessible::queryAccessibleInterface(list)->relations(QAccessible::Label)) {
            labels << relation.first->text(QAccessible::Name);
        }
        QCOMPARE(labels,
                 (QStringList{list == window->m_portList ? "Port" : "Baud Rate", "Serial Port"}));
    }
}

// Starts on the first control and presses Tab once for each expected one, sending each key to
// whatever holds the focus by then. Program is missing from the list because it is disabled while
// nothing is loaded. The log view passes Tab on because it is read-only; an editable one would by
// default insert a tab character.
void TestVelkorDlg::tabOrderFollowsTemplate() {
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    // The focusable controls of the template, in its order (the baud list and the "Enable" box
    // are disabled and so skipped).
    const QList<QWidget*> expected = {window->m_loadButton, window->m_logView, window->m_portList,
                                      window->m_connectButton, window->m_filePathEdit};
    window->m_loadButton->setFocus();
    for (int i = 1; i <= expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The remainder closes the circle: with five controls, i = 1 to 4 checks entries 1 to 4,
        // and i = 5 gives entry 0, the load button again.
        QCOMPARE(QApplication::focusWidget(), expected[i % expected.size()]);
    }
}

void TestVelkorDlg::connectRefusedShowsBox_data() {
    QTest::addColumn<QString>("portPath");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<QString>("status");
    // MakeWindow adds no entry for an empty path, so this row has an empty port list. The refusal
    // shows in the box alone and the status line stays empty.
    QTest::newRow("empty port list") << ""
                                     << "Error|No COM Port avaliable..."
                                     << "";
    // Said once, in one sentence: the box under the channel's short text, and the status line.
    QTest::newRow("port that will not open")
        << "/nonexistent/ttyVELKOR"
        << "Not able to open com port!|Cannot open /nonexistent/ttyVELKOR: No such file or "
           "directory"
        << "Cannot open /nonexistent/ttyVELKOR: No such file or directory";
}

void TestVelkorDlg::connectRefusedShowsBox() {
    QFETCH(QString, portPath);
    QFETCH(QString, boxText);
    QFETCH(QString, status);
    auto window = MakeWindow(portPath.toStdString());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    answerer.OnMessageBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
    // The box runs its own event loop inside click(), where the answerer's timer presses OK. When
    // click() returns the box is gone, so the checks below need no wait.
    window->m_connectButton->click();
    // Comparing with a list of one entry also proves that no second box came up.
    QCOMPARE(answerer.Boxes(), QStringList{boxText});
    // A refused connection leaves the window as it was: the button is enabled and still says
    // Connect, so the user can try again, and the log gets no line.
    QVERIFY(window->m_connectButton->isEnabled());
    QCOMPARE(window->m_connectButton->text(), QString("Connect"));
    QVERIFY(window->m_logView->toPlainText().isEmpty());
    QCOMPARE(window->m_statusLine->Text(), status);
}

void TestVelkorDlg::exitConfirmation_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::addColumn<bool>("answerYes");
    // Both ways of closing are paired with both answers, as Esc and the close box must lead to the
    // same question.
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
    bool yesIsDefault = false;
    answerer.OnMessageBox([&](QMessageBox& box) {
        // The box is gone once its button is clicked, so its icon and default button are noted
        // here and checked after the close.
        questionIcon = box.icon() == QMessageBox::Question;
        yesIsDefault = box.defaultButton() == box.button(QMessageBox::Yes);
        box.button(answerYes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    bool finished = false;
    connect(window.get(), &QDialog::finished, this, [&finished] { finished = true; });

    if (byEscape) {
        // The key goes to the port list and not to the window: a closed list has no use for Esc,
        // so the event must travel up to the dialog.
        QTest::keyClick(window->m_portList, Qt::Key_Escape);
    } else {
        window->close();
    }
    QCOMPARE(answerer.Boxes(), QStringList{"Exit|Confirm Exit?"});
    QVERIFY(questionIcon);
    QVERIFY(yesIsDefault);
    // After No the dialog must neither emit finished nor hide; after Yes it must do both.
    QCOMPARE(finished, answerYes);
    QCOMPARE(window->isVisible(), !answerYes);
    if (answerYes) {
        // Leaving through the question gives Rejected, while Enter on a control gives Accepted
        // (see enterOnNonButtonClosesWithoutAsking).
        QCOMPARE(window->result(), int(QDialog::Rejected));
    }
}

void TestVelkorDlg::enterOnNonButtonClosesWithoutAsking_data() {
    QTest::addColumn<QString>("control");
    // The rows hold object names, by which the test looks the controls up with findChild.
    QTest::newRow("console log") << "IDC_LOG_VIEW";
    QTest::newRow("port list") << "IDC_PORT_LIST";
    QTest::newRow("file path") << "IDC_FILE_PATH";
}

// While no link is open, Enter on a control other than a button ends the dialog at once.
void TestVelkorDlg::enterOnNonButtonClosesWithoutAsking() {
    QFETCH(QString, control);
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    QWidget* target = window->findChild<QWidget*>(control);
    QVERIFY(target != nullptr);
    target->setFocus();
    // The focus may move only after some events have run, so this waits for it. A key sent too
    // early would test the wrong state.
    QTRY_COMPARE(QApplication::focusWidget(), target);

    QTest::keyClick(target, Qt::Key_Return);
    QVERIFY(!window->isVisible());
    // Accepted, together with the empty list of boxes below, shows that the dialog ended by Enter
    // and not through the exit question, which would give Rejected.
    QCOMPARE(window->result(), int(QDialog::Accepted));
    QVERIFY(answerer.Boxes().isEmpty());
}

void TestVelkorDlg::aboutBoxFromF1AndContextMenu() {
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    QStringList seen;
    // One handler serves both kinds of widget, since a menu and the About box both reach the
    // answerer as something other than a message box.
    answerer.OnOtherWidget([&seen](QWidget& widget) {
        if (auto* menu = qobject_cast<QMenu*>(&widget)) {
            const QList<QAction*> actions = menu->actions();
            if (!actions.isEmpty()) {
                seen << "menu:" + actions.first()->text();
                // The About box opens from the menu's own loop, not from inside the answerer.
                QAction* about = actions.first();
                // The menu is the timer's context object, so the call is dropped if the menu is
                // deleted first.
                QTimer::singleShot(0, menu, [menu, about] {
                    // Return triggers the active action of a menu, so the entry has to be made
                    // active before the key is sent.
                    menu->setActiveAction(about);
                    QTest::keyClick(menu, Qt::Key_Return);
                });
            }
        } else if (auto* about = qobject_cast<CAboutDlg*>(&widget)) {
            // Title, both lines and the state of the OK button are packed into one string, so a
            // single comparison covers the whole box.
            seen << about->windowTitle() + "|" + about->m_titleLine->text() + "|" +
                        about->m_purposeLine->text() + "|" +
                        (about->m_okButton->isDefault() ? "OK default" : "OK not default");
            about->m_okButton->click();
        }
    });
    const QString aboutSeen =
        "About Velkor|Morvane Bootloader Application V1.0|QZ417 firmware updater for "
        "Linux|OK default";

    QTest::keyClick(window.get(), Qt::Key_F1);
    QCOMPARE(seen, QStringList{aboutSeen});

    // Cleared so that the second way of opening the box is judged by itself.
    seen.clear();
    const QPoint inside = window->m_logo->geometry().center();
    // The event carries the point twice, in the window's own coordinates and in those of the
    // screen. It is sent straight to the window, as a right click on the logo would reach it.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, inside, window->mapToGlobal(inside));
    QApplication::sendEvent(window.get(), &menuEvent);
    // The menu must be seen first and the About box after it, with the same contents as through
    // F1.
    QCOMPARE(seen, (QStringList{"menu:&About Velkor...", aboutSeen}));
    QVERIFY(window->isVisible());
}

// velkor-gui --port PATH FILE: the window opens with PATH selected (whatever other ports this
// machine has) and FILE loaded.
void TestVelkorDlg::commandLineSelectsItsPortAndLoadsItsFile() {
    // The test never connects, so no such device has to exist.
    const std::string port = "/dev/ttyVELKOR7";
    CGuiCommandLine commandLine;
    // The first entry stands for the program's own name, as argv[0] does.
    const std::optional<GuiOptions> options = commandLine.Process(
        {"velkor-gui", "--port", QString::fromStdString(port), QString(SAMPLE_HEX)});
    QVERIFY(options.has_value());
    CVelkorApp app(*options);
    const std::unique_ptr<CVelkorDlg> window = app.CreateMainWindow();
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    // The number is asked from the registry, as the test cannot know which one this path gets.
    const uint32_t number = CSerialPortRegistry::Instance().NumberForPath(port);
    QCOMPARE(window->m_portList->currentText(),
             QString("COM%1 (%2)").arg(number).arg(QString::fromStdString(port)));
    QCOMPARE(window->m_portList->ShownText(), window->m_portList->currentText());
    // The file may be loaded only after the window is up, so this waits. Exactly one line is
    // expected, which means the sample file loads without warnings.
    QTRY_COMPARE(LogLines(*window), QStringList{"Hex file loaded successfully"});
    QCOMPARE(window->m_filePathEdit->Path(), QString(SAMPLE_HEX));
    QVERIFY(window->Controller().HexLoaded());
    QVERIFY(answerer.Boxes().isEmpty());
}

// Without a display the window cannot open, and the process says so instead of aborting; what
// needs no window answers all the same.
void TestVelkorDlg::withoutADisplayTheAnswerIsText_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    // Rows that only need text must end with 0, and the failures with 1. The last row gives just a
    // file name, which calls for a window.
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "--port <PATH>";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "velkor-gui 1.0";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << "Unknown option 'bogus'";
    QTest::newRow("a window") << QStringList{"firmware.hex"} << 1
                              << "velkor-gui: no display to show the window on";
}

void TestVelkorDlg::withoutADisplayTheAnswerIsText() {
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go as well: the main function of this test may have set it to
    // "offscreen", and a child that inherited it could open its window without a display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    QProcess gui;
    gui.setProcessEnvironment(environment);
    gui.start(GUI_PATH, options);
    // The wait also fails if the program does not start or, having opened a window after all,
    // keeps running for 10 seconds.
    QVERIFY(gui.waitForFinished(10000));
    // The answer may be written to either stream, so both are searched.
    const QString output = QString::fromLocal8Bit(gui.readAllStandardOutput()) +
                           QString::fromLocal8Bit(gui.readAllStandardError());
    // Checked before the exit code, which means nothing after a crash. Qt aborts the process when
    // it finds no usable platform, and that would show here as CrashExit.
    QCOMPARE(gui.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gui.exitCode(), exitCode);
    QVERIFY2(output.contains(expected), qPrintable(output));
}

// The closed port box keeps the port number and the end of a long path; the path box keeps the
// file's name; both show the whole text as their tip.
void TestVelkorDlg::longPortEntryAndLongPathShowTheirEnds() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString deep =
        folder.path() + "/a-long-folder-name-for-firmware-builds/release-candidate-2024-build-17";
    QVERIFY(QDir().mkpath(deep));
    const QString hexPath = deep + "/qz417-application-firmware.hex";
    // A copy of the sample under the long path, so that the load itself succeeds and only the
    // display of the path is tested.
    QVERIFY(QFile::copy(SAMPLE_HEX, hexPath));
    const std::string port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ1-if00-port0";
    auto window = MakeWindow(port, hexPath.toStdString());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;

    const QString entry = window->m_portList->currentText();
    const QString shown = window->m_portList->ShownText();
    // U+2026 is the ellipsis. Together with the next check it must lie inside the text, since the
    // shown entry still starts with "COM" and ends with "port0)".
    QVERIFY2(shown != entry && shown.contains(QChar(0x2026)), qPrintable(shown));
    QVERIFY2(shown.startsWith("COM") && shown.endsWith("port0)"), qPrintable(shown));
    QCOMPARE(window->m_portList->toolTip(), entry);

    window->m_loadButton->click();
    QCOMPARE(window->m_filePathEdit->Path(), hexPath);
    QCOMPARE(window->m_filePathEdit->toolTip(), hexPath);
    // The box holds the path itself (what a copy or a screen reader gets), scrolled to its end.
    QCOMPARE(window->m_filePathEdit->text(), hexPath);
    // A cursor behind the last character makes the line edit scroll to the end of the path, where
    // the file's name is.
    QCOMPARE(window->m_filePathEdit->cursorPosition(), static_cast<int>(hexPath.size()));
    window->m_filePathEdit->selectAll();
    window->m_filePathEdit->copy();
    // The clipboard gets the full path without an ellipsis, because shortening never touches the
    // text of the box.
    QCOMPARE(QGuiApplication::clipboard()->text(), hexPath);
}

// A usable file with warnings: each warning is a log line and the same words are in a box.
void TestVelkorDlg::fileWarningsShowAtLoad() {
    const CTempFile file(FileWithBootFlashData());
    auto window = MakeWindow("/dev/ttyS0", file.Path());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    answerer.OnMessageBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });

    window->m_loadButton->click();
    QVERIFY(window->Controller().HexLoaded());
    const std::vector<std::string>& warnings = window->Controller().File()->Warnings();
    // Without this check the loops below would pass on an empty list and prove nothing.
    QVERIFY(!warnings.empty());
    QStringList expectedLog = {"Hex file loaded successfully"};
    for (const std::string& warning : warnings) {
        expectedLog << "Warning: " + QString::fromStdString(warning);
    }
    // The order counts: the success line comes first, then the warnings in the order the file
    // gives them.
    QCOMPARE(LogLines(*window), expectedLog);
    // However many warnings there are, they share one box, so the user answers once.
    QCOMPARE(answerer.Boxes().size(), 1);
    QVERIFY(answerer.Boxes().first().startsWith("Hex file warning|"));
    for (const std::string& warning : warnings) {
        QVERIFY(answerer.Boxes().first().contains(QString::fromStdString(warning)));
    }
}

// A refused file: its reason with its line in the log, in a box and in the status line; the
// file loaded before is no longer the one Program would use.
void TestVelkorDlg::refusedFileShowsItsLine() {
    const CTempFile refused(FileWithBlankLine());
    auto window = MakeWindow("/dev/ttyS0", refused.Path());
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    answerer.OnMessageBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });

    // Loads the good file directly, since the chooser of this window answers with the refused one
    // when the button is clicked.
    window->OpenHexFile(SAMPLE_HEX);
    QVERIFY(window->Controller().HexLoaded());
    window->m_loadButton->click();
    QVERIFY(!window->Controller().HexLoaded());
    const QString reason = LogLines(*window).last();
    // The reason starts with the file's path and the line that FileWithBlankLine left empty.
    QVERIFY2(reason.startsWith(QString::fromStdString(refused.Path()) + ": line 4"),
             qPrintable(reason));
    // Counted from the end, because the log still holds what the first load wrote: the general
    // failure line comes next to last and the reason last.
    QCOMPARE(LogLines(*window)[LogLines(*window).size() - 2], QString("Hex file loading failed"));
    QCOMPARE(answerer.Boxes(), QStringList{"Hex file refused|" + reason});
    QCOMPARE(window->m_statusLine->Text(), reason);
    QCOMPARE(window->m_statusLine->CurrentTone(), Tone::Failed);
}

// A .hex file dropped on the window loads; anything else is not taken.
void TestVelkorDlg::droppedHexFileLoads() {
    auto window = MakeWindow("/dev/ttyS0");
    QVERIFY(ShowAndActivate(*window));
    CModalAnswerer answerer;
    // Plays the part of the window system: a drop follows only when the window accepted the drag,
    // as a real drop would. The result tells whether the file was taken.
    auto dragEnter = [&window](const QString& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        // The events only point to the mime data, which therefore has to live until both have been
        // sent; sendEvent handles each before it returns.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        if (enter.isAccepted()) {
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window.get(), &drop);
        }
        return enter.isAccepted();
    };

    QVERIFY(!dragEnter(VELKOR_SOURCE_DIR "/README.md"));
    QVERIFY(dragEnter(SAMPLE_HEX));
    // Waits, as loading may finish after the drop event has returned. The single line also shows
    // that the refused README.md left nothing in the log.
    QTRY_COMPARE(LogLines(*window), QStringList{"Hex file loaded successfully"});
    QCOMPARE(window->m_filePathEdit->Path(), QString(SAMPLE_HEX));
    QVERIFY(answerer.Boxes().isEmpty());
}

// Supplies main. The moc file included after it is needed because a class with Q_OBJECT is defined
// in this source file and not in a header.
VELKOR_GUI_TEST_MAIN(TestVelkorDlg)

#include "test_velkor_dlg.moc"
