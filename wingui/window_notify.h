#pragma once

#include <windows.h>

#include <atomic>

#include "controller/notify_queue.h"

// The worker's notices for the Win32 window: the worker puts each one on the notice queue and
// posts the window a wake-up (`message`); the window's thread then drains the queue into the
// controller. The worker never touches a window, and nothing it posts owns memory.
class CWindowNotify final : public ILoaderNotify {
  public:
    explicit CWindowNotify(UINT message) : m_message(message) {}

    // The window that takes the wake-ups; null stops them (the queue keeps filling).
    void Attach(HWND window) { m_window.store(window); }

    void Post(LoaderNotice notice) override {
        m_queue.Post(std::move(notice));
        WakeWindow();
    }

    // Hands every queued notice to `controller`, in the order posted. Window thread.
    void Drain(COperationController& controller) {
        while (m_queue.DispatchOne(controller, 0)) {
        }
    }

  private:
    void WakeWindow() {
        if (HWND window = m_window.load()) {
            PostMessageW(window, m_message, 0, 0);
        }
    }

    const UINT m_message;
    std::atomic<HWND> m_window{nullptr};
    CNotifyQueue m_queue;
};
