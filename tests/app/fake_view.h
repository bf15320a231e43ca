/*
 * Lets a test drive the operation controller without a window. The view keeps what it is told in
 * public fields and answers questions from fields the test sets beforehand; PumpUntil feeds queued
 * notices to the controller until the wanted event turns up in the view. Nothing is locked, so the
 * controller must call the view on the thread that reads it.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/notify_queue.h"
#include "app/operation_controller.h"
#include "app/operation_view.h"

// Records what the controller shows, and answers its questions as a test sets them.
class CFakeView final : public IOperationView {
  public:
    void AppendLogLine(const std::string& line) override { log.push_back(line); }
    void ClearLog() override { log.clear(); }
    void EnableControl(ControlId control, bool on) override { enabled[control] = on; }
    void SetConnectCaption(const std::string& text) override { caption = text; }
    void SetFilePath(const std::string& path) override { filePath = path; }
    void ShowMessageBox(const std::string& text, const std::string& boxCaption,
                        MessageIcon) override {
        boxes.push_back(boxCaption + ": " + text);
    }
    void SetProgress(uint32_t position, uint32_t range) override {
        progressPosition = position;
        progressRange = range;
    }
    void StartProgressTimer(uint32_t periodMs) override { timerPeriodMs = periodMs; }
    int PortCount() override { return static_cast<int>(ports.size()); }
    // An index outside `ports` throws std::out_of_range, so a wrong index shows up in the test.
    std::string PortText(int index) override { return ports.at(static_cast<size_t>(index)); }
    int SelectedPortIndex() override { return selectedPort; }
    // Fixed at 3, the entry that reads 57600 in the main window's list.
    int SelectedBaudIndex() override { return 3; }
    // Without a value in nextFile this answers as if no file had been chosen.
    std::optional<std::string> ChooseHexFile() override { return nextFile; }
    void OnOperationEvent(OperationEvent event) override { events.push_back(event); }

    bool Saw(OperationEvent event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    // Also false for a control the controller never touched, so false alone does not prove that it
    // was disabled.
    bool Enabled(ControlId control) const {
        auto it = enabled.find(control);
        return it != enabled.end() && it->second;
    }

    std::vector<std::string> log;
    std::map<ControlId, bool> enabled;
    std::string caption;
    std::string filePath;
    std::vector<std::string> boxes;
    uint32_t progressPosition = 0;
    uint32_t progressRange = 0;
    uint32_t timerPeriodMs = 0;
    std::vector<std::string> ports;
    int selectedPort = 0;
    std::optional<std::string> nextFile;
    // In order of arrival and not cleared by ClearLog: Saw also finds events of an earlier
    // operation, and PumpUntil then returns true without dispatching anything.
    std::vector<OperationEvent> events;
};

// Hands the worker's notices to the controller until the view has seen `event`, at most
// `seconds`. True when it was seen.
inline bool PumpUntil(CNotifyQueue& queue, COperationController& controller, const CFakeView& view,
                      OperationEvent event, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!view.Saw(event)) {
        // The limit is checked between notices only; a DispatchOne call under way is not cut
        // short.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        queue.DispatchOne(controller, 20);
    }
    return true;
}
