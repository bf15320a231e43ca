#pragma once

#include <memory>
#include <vector>

#include "gui/gui_command_line.h"
#include "gui/velkor_dlg.h"

// The application: one modal main window, built as the command line asks, and the
// application ends when it closes.
class CVelkorApp {
  public:
    // The names the window system and the desktop know the application by; called before the
    // application object exists. It sets no display name: Qt would append one to every window
    // title on X11 ("About Velkor — ...").
    static void SetIdentity();

    explicit CVelkorApp(GuiOptions options);

    // The main window: the system's serial ports and those named with --port, the first of
    // these selected; FILE is loaded once the window's events run, so that what the load shows
    // opens over the window. Needs the application object.
    std::unique_ptr<CVelkorDlg> CreateMainWindow() const;
    // Runs the main window modally; returns the process exit code.
    int InitInstance();

  private:
    // The ports found on the system plus those named with --port, by ascending number;
    // `named` gets the numbers of the --port ones, in their order.
    std::vector<PortEntry> CollectPorts(std::vector<uint32_t>& named) const;

    GuiOptions m_options;
};
