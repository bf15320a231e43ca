// `velkor doctor` looks at what decides access to a device on Linux (node permissions, groups,
// udev rules, ModemManager); Windows has none of it, so the command says where to look instead.

#include "cli/doctor.h"
#include "cli/exit_codes.h"

int RunDoctor(const DoctorRequest& /*request*/, CConsole& console) {
    console.Error(
        "velkor doctor: checks Linux device permissions, udev rules and ModemManager, and is not "
        "available on Windows. There, `velkor ports` lists the COM ports and HID devices; a "
        "device missing from it is missing a driver or is in use: see the Device Manager.");
    return EXIT_USAGE;
}
