/*
 * Answers the operation controller's questions from fixed command-line values and passes its log
 * lines, progress and events on to the console and the installed callbacks. One flag tells whether
 * a programming run is under way: a particular log line raises it, and the next different line, or
 * any event but Connected, drops it and ends the progress display.
 */
#include "cli/cli_view.h"

// The console and the transport are held by reference, so both must outlive the view.
CCliView::CCliView(CConsole& console, const Transport& transport, uint32_t baudIndex,
                   std::string file)
    : m_console(console), m_transport(transport), m_baudIndex(baudIndex), m_file(std::move(file)) {}

void CCliView::AppendLogLine(const std::string& line) {
    // The controller's own texts mark the programming run, the only time the bar is drawn.
    if (line == "Programming...") {
        m_bProgramming = true;
        if (m_onProgrammingStarted) {
            m_onProgrammingStarted();
        }
    } else if (m_bProgramming) {
        m_bProgramming = false;
        m_console.EndProgress();
    }
    m_log.push_back(line);
    m_console.LogLine(line);
}

void CCliView::ShowMessageBox(const std::string& text, const std::string& caption,
                              MessageIcon /*icon*/) {
    m_console.Error(caption.empty() ? text : caption + ": " + text);
}

void CCliView::SetProgress(uint32_t position, uint32_t range) {
    if (m_onProgress) {
        m_onProgress(position, range);
    }
}

std::string CCliView::PortText(int index) {
    if (index != 0) {
        return "";
    }
    if (m_transport.kind == Transport::Kind::Serial) {
        // Serial number 3 at /dev/ttyUSB0 reads "COM3 (/dev/ttyUSB0)".
        return "COM" + std::to_string(m_transport.serialNumber) + " (" + m_transport.serialPath +
               ")";
    }
    return m_transport.Describe();
}

std::optional<std::string> CCliView::ChooseHexFile() {
    if (m_file.empty()) {
        return std::nullopt;
    }
    return m_file;
}

void CCliView::OnOperationEvent(OperationEvent event) {
    if (m_bProgramming && event != OperationEvent::Connected) {
        m_bProgramming = false;
        m_console.EndProgress();
    }
    if (m_onEvent) {
        m_onEvent(event);
    }
}
