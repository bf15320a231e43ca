// velkor-gui.exe: the QZ417 Firmware Manager window on Windows.

#include <windows.h>
// windows.h first: commctrl.h needs its types.
#include <commctrl.h>

#include "wingui/gui_options_win.h"
#include "wingui/velkor_dlg_win.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const WinGuiCommandLine line = ReadWinGuiCommandLine(ProgramArguments());
    if (line.action == WinGuiCommandLine::Action::Answer) {
        ShowAnswer(line.answer, line.exitCode != 0);
        return line.exitCode;
    }
    // The progress bar's class, and the themed controls of the manifest's common controls.
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&classes);
    CWinVelkorDlg dialog(line.options);
    return dialog.Run(instance) == -1 ? 1 : 0;
}
