#pragma once

#include "controller/operation_view.h"

// How the end of an operation looks at a glance, for every face: the colour and icon of the
// status line and of the progress bar.
enum class Tone {
    None,       // nothing to show (also the tone of progress while an operation runs)
    Good,       // it succeeded and the device is in a sound state
    Attention,  // stopped short, or the device was left half-way (partly programmed, unverified)
    Failed,     // it failed
};

// The tone of `result`: from its outcome, and from the device state it reports.
Tone ToneOf(const OperationResult& result);
