/*
 * Runs a station that flashes one firmware file into unit after unit over several slots, with a
 * child process for each update and a row in a record store for each unit. Prepare readies the
 * view, the file, the record and the watch for devices; Loop then sleeps in poll and moves the
 * slots from waiting to updating to a finished state and back. A unit's row is begun before its
 * process starts and completed after it ends. The stop signals are only counted by their handler
 * and acted on in the loop. Once the station stops taking units it does not start again, and the
 * loop ends with the last running process.
 */
#include "cli/station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "channels/serial_channel.h"
#include "cli/exit_codes.h"
#include "cli/station_presence.h"
#include "cli/station_slots.h"
#include "cli/station_unit.h"
#include "cli/station_view.h"
#include "link/firmware_file.h"
#include "records/record_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest sleep of the loop when nothing is polled: interrupts are seen within it.
constexpr int IDLE_WAIT_MS = 1000;

// Ctrl-C and SIGTERM, counted: the first stops taking units, the second aborts the running ones.
std::atomic<int> s_stopSignals{0};

// Only counts, because little else is allowed inside a signal handler. Loop compares the count
// with m_signalsSeen.
void OnStopSignal(int) {
    s_stopSignals.fetch_add(1);
}

void InstallStationSignals() {
    s_stopSignals.store(0);
    struct sigaction action {};
    // SA_RESTART is not set, so a blocking read or write returns with EINTR, which Make and
    // ReadEnter below allow for.
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // station while units are being updated.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

std::string HostName() {
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so the name ends in a null even when it is
    // cut.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return "unknown";
    }
    return name;
}

// The firmware as the station read it once: every unit gets these very bytes, from a sealed
// memory file that each update reads by its /dev/fd path, whatever happens to the file on disk.
class CFirmwareCopy {
  public:
    ~CFirmwareCopy() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // Meant for one call per object: a second would overwrite m_fd and lose the first descriptor.
    // After a failed write the descriptor stays open until the destructor closes it.
    bool Make(std::string_view bytes, std::string& error) {
        // MFD_CLOEXEC is left out, so that exec does not close the descriptor. A child that opens
        // /dev/fd/N looks N up in its own descriptor table and has to find it there.
        m_fd = memfd_create("velkor-firmware", MFD_ALLOW_SEALING);
        if (m_fd < 0) {
            error = std::string("cannot keep a copy of the file: ") + std::strerror(errno);
            return false;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            // A write of 0 bytes counts as a failure too, or the loop could spin without getting
            // on.
            if (wrote <= 0) {
                error = std::string("cannot keep a copy of the file: ") + std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
        // The seals have to wait for the last write, since F_SEAL_WRITE refuses further ones.
        // F_SEAL_SEAL keeps the set of seals from being changed afterwards.
        fcntl(m_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        return true;
    }
    std::string Path() const { return "/dev/fd/" + std::to_string(m_fd); }

  private:
    int m_fd = -1;
};

// A place for a unit, with the data of the unit in it. process is set only while an update runs,
// and its presence, not status.state, tells the loop that the slot is busy. node outlives the
// process, so that LookAtSlots can tell when the finished unit has left.
struct Slot {
    StationSlot spec;
    SlotStatus status;
    bool polled = true;  // looked at every POLL_MS (false: when udev says something changed)
    Clock::time_point lastLook{};
    std::string node;  // the unit's node while a unit is in the slot
    UnitIdentity identity;
    std::unique_ptr<CUnitProcess> process;
    // EndUnit completes this row only when it is above 0, then sets it back to 0.
    int64_t row = 0;
    UnitStart start;
    Clock::time_point startedAt{};
};

// Holds the slots and what their units share: the file, its copy, the record and the view. The
// options and the console are kept by reference and have to outlive the station.
class CStation {
  public:
    CStation(const StationOptions& options, CConsole& console)
        : m_options(options), m_console(console) {}
    int Run();

  private:
    bool Prepare();
    void MarkInterruptedRows();
    void Loop();
    bool Taking() const { return m_bTaking; }
    void StopTaking(const std::string& why);
    bool AnyUpdating() const;
    int PollTimeoutMs() const;
    void ReadEnter(bool& pressed);
    void LookAtSlots(bool udevEvent, bool enterPressed);
    void BeginUnit(Slot& slot, const std::string& node);
    void SkipUnit(Slot& slot, int64_t passedRow);
    void EndUnit(Slot& slot, const CUnitProcess::Ending& ending);
    std::vector<std::string> UnitArguments(const Slot& slot) const;
    UnitEnd EndOf(const Slot& slot, const std::string& outcome, int exitCode,
                  const std::string& message, const std::string& version) const;
    void Show(Slot& slot) { m_view->SlotChanged(slot.status); }
    void Count(const std::string& outcome, int exitCode, bool skipped);

    const StationOptions& m_options;
    CConsole& m_console;
    std::unique_ptr<IStationView> m_view;
    std::unique_ptr<IRecordStore> m_store;
    std::shared_ptr<const CFirmwareFile> m_file;
    CFirmwareCopy m_copy;
    std::string m_sha256;
    std::string m_filePath;  // the file's absolute path, as the rows name it
    std::string m_host;
    std::vector<Slot> m_slots;
    CUnitWatch m_watch;
    bool m_bWatching = false;
    bool m_bTaking = true;
    // Cleared at the end of input or on a lasting read error, after which standard input is no
    // longer polled.
    bool m_bStdinOpen = true;
    // Number of stop signals already acted on, so that the loop handles each new count once.
    int m_signalsSeen = 0;
    uint64_t m_started = 0;
    StationTally m_tally;
    // Becomes the station's exit status. Once Prepare has succeeded it is only raised, by a unit's
    // exit code or by a failure of the record.
    int m_worst = 0;
    std::vector<std::pair<int64_t, UnitEnd>> m_unwritten;  // completions the record refused
};

// Returns false when the station cannot start, with the reason shown and m_worst set. The view is
// made first because the failures after it are reported through it. Rows left open are settled
// before this station begins any of its own.
bool CStation::Prepare() {
    std::vector<SlotStatus> statuses;
    for (size_t i = 0; i < m_options.slots.size(); ++i) {
        Slot slot;
        slot.spec = m_options.slots[i];
        slot.status.number = static_cast<int>(i + 1);
        slot.status.device = slot.spec.target.kind == CHANNEL_SERIAL ? slot.spec.selector
                                                                     : slot.spec.target.Describe();
        slot.status.nextByEnter = m_options.nextByEnter;
        statuses.push_back(slot.status);
        m_slots.push_back(std::move(slot));
    }
    const StationViewKind kind = m_options.jsonLines ? StationViewKind::JsonLines
                                 : m_options.table   ? StationViewKind::Table
                                                     : StationViewKind::Plain;
    m_view = MakeStationView(kind, statuses, m_console);

    // The file is judged and read once; a file that cannot be programmed stops the station
    // before any unit is touched.
    const FileVerdict verdict = JudgeHexFile(m_options.file);
    if (!verdict.Usable()) {
        m_view->Error("velkor station: " + verdict.Message());
        m_worst = ExitCodeOf(Outcome::FileRefused);
        return false;
    }
    m_file = verdict.file;
    for (const std::string& warning : m_file->Warnings()) {
        m_view->Note(m_options.file + ": " + warning);
    }
    // The hash and the copy below are both taken from the snapshot, not from a new read of the
    // path, so the hash in a row belongs to the very bytes the unit was given.
    m_sha256 = Sha256Hex(m_file->Snapshot()->text);
    char absolute[PATH_MAX];
    // realpath fails if the file has been removed since it was read, for example. The rows then
    // carry the path as it was given.
    m_filePath = realpath(m_options.file.c_str(), absolute) != nullptr ? absolute : m_options.file;
    std::string error;
    if (!m_copy.Make(m_file->Snapshot()->text, error)) {
        m_view->Error("velkor station: " + error);
        m_worst = ExitCodeOf(Outcome::Failed);
        return false;
    }
    m_store = OpenRecordStore(m_options.record, error);
    if (!m_store) {
        m_view->Error("velkor station: the record cannot be used: " + error);
        m_worst = ExitCodeOf(Outcome::Failed);
        return false;
    }
    m_host = HostName();
    MarkInterruptedRows();

    // The watch is worth starting only if it announces at least one slot. With nextByEnter units
    // are looked for on a key press, so no watch is needed.
    if (!m_options.nextByEnter && UdevRuns()) {
        bool announced = false;
        for (const Slot& slot : m_slots) {
            announced = announced || UdevAnnounces(slot.spec);
        }
        m_bWatching = announced && m_watch.Start();
    }
    for (Slot& slot : m_slots) {
        // If the watch did not start, each slot falls back to polling, even one that udev would
        // announce.
        slot.polled = !(m_bWatching && UdevAnnounces(slot.spec));
        Show(slot);
    }
    return true;
}

// Closes the rows that stations on this host left open when their process died. The search is
// limited to m_host, because a process number means something only on its own machine. A failure
// is shown but does not keep the station from starting.
void CStation::MarkInterruptedRows() {
    std::vector<UnfinishedUnit> units;
    std::string error;
    if (!m_store->UnfinishedUnits(m_host, units, error)) {
        m_view->Error("velkor station: " + error);
        return;
    }
    for (const UnfinishedUnit& unit : units) {
        // A row of a station that still runs is that station's to complete.
        const pid_t pid = static_cast<pid_t>(unit.stationPid);
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves that
        // it is gone; EPERM means that it runs under another user, so its row is left alone. The
        // order matters: errno counts only after kill has failed, and 0 or a negative number has
        // to be kept from kill, which would take it for a process group.
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        UnitEnd end;
        end.endedUtc = UtcNow();
        end.outcome = InfoOf(Outcome::Interrupted).name;
        end.exitCode = ExitCodeOf(Outcome::Interrupted);
        end.message = "the station (process " + std::to_string(pid) +
                      ") stopped before the unit ended; the unit's state is unknown";
        if (m_store->CompleteUnit(unit.id, end, error)) {
            m_view->Note("Row " + std::to_string(unit.id) + " of " + m_store->Describe() +
                         " was left by a station that stopped mid-unit: marked interrupted");
        } else {
            m_view->Error("velkor station: " + error);
        }
    }
}

// Only the first call has an effect, so at most one reason is shown. Running units are left to
// finish.
void CStation::StopTaking(const std::string& why) {
    if (!m_bTaking) {
        return;
    }
    m_bTaking = false;
    if (!why.empty()) {
        m_view->Note(why);
    }
}

bool CStation::AnyUpdating() const {
    for (const Slot& slot : m_slots) {
        if (slot.process) {
            return true;
        }
    }
    return false;
}

// Longest sleep of one round: 250 ms while the station winds down or waits for Enter, POLL_MS when
// at least one free slot has to be polled, otherwise 1000 ms. A descriptor that becomes ready ends
// the sleep sooner.
int CStation::PollTimeoutMs() const {
    if (!m_bTaking || m_options.nextByEnter) {
        return IDLE_WAIT_MS / 4;
    }
    for (const Slot& slot : m_slots) {
        if (slot.polled && !slot.process) {
            return POLL_MS;
        }
    }
    return IDLE_WAIT_MS;
}

// Reads once per call, after poll has reported input, so it does not hold up the loop. Several
// Enters in one read count as one press. pressed is set here but not cleared.
void CStation::ReadEnter(bool& pressed) {
    char buffer[256];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (got > 0) {
        pressed = pressed || std::memchr(buffer, '\n', static_cast<size_t>(got)) != nullptr;
        return;
    }
    // EINTR and EAGAIN pass, and the next round tries again. After the end of input or another
    // error no Enter can come, so no unit could be started any more.
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        m_bStdinOpen = false;
        StopTaking("Standard input ended: no more units");
    }
}

// A round handles stop signals and the unit limit, sleeps in poll, reads what is ready, collects
// ended processes and then looks at the slots. The endings come before the look, so that a unit
// that has just ended no longer keeps its slot busy.
void CStation::Loop() {
    bool firstLook = true;
    while (m_bTaking || AnyUpdating()) {
        const int signals = s_stopSignals.load();
        // With one signal counted and one seen nothing happens here. A third Ctrl-C raises the
        // count again and interrupts the running units once more.
        if (signals > m_signalsSeen) {
            m_signalsSeen = signals;
            if (signals == 1) {
                StopTaking(AnyUpdating() ? "Stopping: the running units finish, no new unit is "
                                           "taken (Ctrl-C again aborts them)"
                                         : "Stopping");
            } else {
                m_view->Note("Aborting the running units");
                for (Slot& slot : m_slots) {
                    if (slot.process) {
                        slot.process->Interrupt();
                    }
                }
            }
        }
        // Reaching the limit is the planned end, so no reason is shown.
        if (m_options.units && m_started >= *m_options.units) {
            StopTaking("");
        }
        // The loop condition is tested again because StopTaking may just have cleared the flag.
        // Without this the station would sleep in poll once more with nothing left to wait for.
        if (!m_bTaking && !AnyUpdating()) {
            break;
        }

        std::vector<pollfd> polls;
        // Runs parallel to polls: the same index gives the slot behind a descriptor, or null for
        // the watch and standard input. The pointers stay valid because m_slots does not change
        // after Prepare.
        std::vector<Slot*> owners;
        if (m_bWatching) {
            polls.push_back({m_watch.Fd(), POLLIN, 0});
            owners.push_back(nullptr);
        }
        // Polled only while an Enter could start a unit. At the end of input the descriptor would
        // be ready at once in each round, and the loop would spin.
        const bool readStdin = m_options.nextByEnter && m_bStdinOpen && m_bTaking;
        if (readStdin) {
            polls.push_back({STDIN_FILENO, POLLIN, 0});
            owners.push_back(nullptr);
        }
        for (Slot& slot : m_slots) {
            // A process without a descriptor is left out of poll; its ending is still asked for
            // below, after the timeout at the latest.
            if (slot.process && slot.process->Fd() >= 0) {
                polls.push_back({slot.process->Fd(), POLLIN, 0});
                owners.push_back(&slot);
            }
        }
        // The first round does not sleep and counts as a device event, so units that are already
        // in place are looked for at once.
        const int ready = poll(polls.data(), polls.size(), firstLook ? 0 : PollTimeoutMs());
        bool udevEvent = firstLook;
        bool enterPressed = false;
        firstLook = false;
        // After a timeout or an interrupted poll ready is not above 0 and no descriptor is read,
        // but endings and slots are still checked below.
        for (size_t i = 0; ready > 0 && i < polls.size(); ++i) {
            if (polls[i].revents == 0) {
                continue;
            }
            if (owners[i] != nullptr) {
                Slot& slot = *owners[i];
                if (const std::optional<int> percent = slot.process->ReadEvents()) {
                    // Shown only on a change, so that repeated reports of the same percentage do
                    // not flood the view.
                    if (*percent != slot.status.percent) {
                        slot.status.percent = *percent;
                        Show(slot);
                    }
                }
            } else if (polls[i].fd == STDIN_FILENO && readStdin) {
                ReadEnter(enterPressed);
            } else {
                // TakeEvents stands first so that || cannot skip it. Events left unread would wake
                // poll again at once.
                udevEvent = m_watch.TakeEvents() || udevEvent;
            }
        }
        for (Slot& slot : m_slots) {
            if (slot.process) {
                if (const std::optional<CUnitProcess::Ending> ending = slot.process->TakeEnding()) {
                    EndUnit(slot, *ending);
                }
            }
        }
        LookAtSlots(udevEvent, enterPressed);
    }
}

// Looks for units that arrive in or leave the slots without a process. With nextByEnter one press
// starts a unit in each free slot where one is found, up to the limit. Otherwise only a waiting
// slot takes a unit, so a finished one has to leave first.
void CStation::LookAtSlots(bool udevEvent, bool enterPressed) {
    const Clock::time_point now = Clock::now();
    for (Slot& slot : m_slots) {
        if (slot.process) {
            continue;
        }
        if (m_options.nextByEnter) {
            // The limit is tested for each slot, because m_started grows within this pass: with a
            // limit of 5 and 4 started, the first of two free slots gets the last unit and the
            // second gets none.
            if (!enterPressed || !m_bTaking || (m_options.units && m_started >= *m_options.units)) {
                continue;
            }
            std::string why;
            // A UDP target is not searched for. Its description serves as the node, and the update
            // itself shows whether a unit answers.
            const std::string node = slot.spec.target.kind == CHANNEL_UDP
                                         ? slot.status.device
                                         : FindUnit(slot.spec, why);
            if (node.empty()) {
                m_view->Note("Slot " + std::to_string(slot.status.number) + ": " + why);
                continue;
            }
            BeginUnit(slot, node);
            continue;
        }
        // A device event reaches this method as a mere flag that does not say which slot it
        // concerns, so it makes all free slots due, polled or not.
        const bool look =
            udevEvent || (slot.polled && now - slot.lastLook >= std::chrono::milliseconds(POLL_MS));
        if (!look) {
            continue;
        }
        slot.lastLook = now;
        // Any state but Waiting belongs to a unit already dealt with. Without this test the same
        // unit would be flashed again at the next look. A departure is noticed even when no more
        // units are taken.
        if (slot.status.state != SlotState::Waiting) {
            // A finished unit stays until it leaves.
            if (UnitLeft(slot.spec, slot.node)) {
                slot.node.clear();
                slot.status.state = SlotState::Waiting;
                slot.status.reason.clear();
                Show(slot);
            }
            continue;
        }
        if (!m_bTaking || (m_options.units && m_started >= *m_options.units)) {
            continue;
        }
        std::string why;
        const std::string node = FindUnit(slot.spec, why);
        if (!node.empty()) {
            BeginUnit(slot, node);
        }
    }
}

// The end is stamped with the time of day, but the duration comes from the steady clock, so
// setting the system clock during an update does not distort it. startedAt has to be set before,
// as BeginUnit does.
UnitEnd CStation::EndOf(const Slot& slot, const std::string& outcome, int exitCode,
                        const std::string& message, const std::string& version) const {
    UnitEnd end;
    end.endedUtc = UtcNow();
    end.bootloaderVersion = version;
    end.outcome = outcome;
    end.exitCode = exitCode;
    end.message = message;
    end.durationSeconds = std::chrono::duration<double>(Clock::now() - slot.startedAt).count();
    return end;
}

// Identifies the unit and fills in its start data, then either skips it or opens its row and
// starts the update. Each failure leaves the slot without a process, and a failure of the record
// also stops the station from taking more units.
void CStation::BeginUnit(Slot& slot, const std::string& node) {
    // Counted before anything can fail, so skipped and failed units use up the limit as well.
    ++m_started;
    slot.node = node;
    slot.identity =
        m_options.identify ? m_options.identify(slot.spec, node) : IdentifyUnit(slot.spec, node);
    slot.startedAt = Clock::now();
    // Set below 0 so that even a first report of 0 percent differs from it and is shown.
    slot.status.percent = -1;
    slot.status.reason.clear();

    UnitStart& start = slot.start;
    start = UnitStart();
    start.startedUtc = UtcNow();
    start.host = m_host;
    start.stationPid = getpid();
    start.slot = slot.status.number;
    start.port = slot.spec.target.kind == CHANNEL_SERIAL ? node : slot.status.device;
    start.byIdPath = slot.identity.byIdPath;
    start.usbSerial = slot.identity.usbSerial;
    start.filePath = m_filePath;
    start.fileSha256 = m_sha256;
    const UpdatePlan& plan = m_file->Plan();
    start.imageStart = plan.start;
    start.imageLength = plan.length;
    start.imageCrc = plan.crc;

    std::string error;
    // A unit without a serial number cannot be recognised, so it is updated again. The search goes
    // by the file's hash and not its path, so a changed file is not taken for the one that passed.
    if (m_options.skipPassed && !start.usbSerial.empty()) {
        int64_t passedRow = 0;
        if (!m_store->FindPassed(start.usbSerial, m_sha256, passedRow, error)) {
            m_view->Error("velkor station: " + error);
            StopTaking("No more units: the record cannot be read");
            m_worst = std::max(m_worst, ExitCodeOf(Outcome::Failed));
            return;
        }
        if (passedRow > 0) {
            SkipUnit(slot, passedRow);
            return;
        }
    }
    // The row has to exist before the process starts: if the station dies during the update, the
    // open row is what a later MarkInterruptedRows finds.
    if (!m_store->BeginUnit(start, slot.row, error)) {
        // No unit is updated without its row.
        m_view->Error("velkor station: " + error);
        StopTaking("No more units: the record cannot be written");
        m_worst = std::max(m_worst, ExitCodeOf(Outcome::Failed));
        slot.status.state = SlotState::Failed;
        slot.status.reason = "the record cannot be written";
        Show(slot);
        return;
    }
    UnitEvent event;
    event.slot = slot.status.number;
    event.row = slot.row;
    event.node = node;
    event.usbSerial = start.usbSerial;
    m_view->UnitStarted(event);

    slot.process = std::make_unique<CUnitProcess>();
    // On Linux this path names the running program, so by default the station starts itself again
    // with the flash command.
    const std::string program = m_options.program.empty() ? "/proc/self/exe" : m_options.program;
    if (!slot.process->Start(program, UnitArguments(slot), error)) {
        slot.process.reset();
        // Ends like any other unit, so that the row just opened is completed and the unit is
        // counted as failed.
        EndUnit(slot, {InfoOf(Outcome::Failed).name, ExitCodeOf(Outcome::Failed), error, "", 0});
        return;
    }
    slot.status.state = SlotState::Updating;
    Show(slot);
}

// Writes a row that begins and ends at once, so that a skipped unit shows in the record too. If
// the record refuses it, no more units are taken, but this one is still counted and shown as
// skipped.
void CStation::SkipUnit(Slot& slot, int64_t passedRow) {
    const std::string message = "serial number " + slot.start.usbSerial +
                                " passed with this file before (row " + std::to_string(passedRow) +
                                ")";
    std::string error;
    const UnitEnd end = EndOf(slot, InfoOf(Outcome::UpToDate).name, ExitCodeOf(Outcome::UpToDate),
                              message + "; left alone", "");
    // When BeginUnit fails, || leaves out CompleteUnit, since there is no row to complete.
    if (!m_store->BeginUnit(slot.start, slot.row, error) ||
        !m_store->CompleteUnit(slot.row, end, error)) {
        m_view->Error("velkor station: " + error);
        StopTaking("No more units: the record cannot be written");
        m_worst = std::max(m_worst, ExitCodeOf(Outcome::Failed));
    }
    slot.status.state = SlotState::Skipped;
    slot.status.reason = message;
    Count(end.outcome, end.exitCode, true);
    UnitEvent event;
    event.slot = slot.status.number;
    event.row = slot.row;
    event.node = slot.node;
    event.usbSerial = slot.start.usbSerial;
    event.outcome = end.outcome;
    event.message = end.message;
    m_view->UnitEnded(event, m_tally);
    Show(slot);
}

// A unit passes only with exit code 0 and an outcome of success or up-to-date; a success that
// comes with another code counts as failed. m_worst keeps the highest code, so units ending in 0,
// 5 and 0 leave 5.
void CStation::Count(const std::string& outcome, int exitCode, bool skipped) {
    ++m_tally.units;
    if (skipped) {
        ++m_tally.skipped;
    } else if (exitCode == 0 && (outcome == InfoOf(Outcome::Success).name ||
                                 outcome == InfoOf(Outcome::UpToDate).name)) {
        ++m_tally.passed;
    } else {
        ++m_tally.failed;
    }
    m_worst = std::max(m_worst, exitCode);
}

void CStation::EndUnit(Slot& slot, const CUnitProcess::Ending& ending) {
    slot.process.reset();
    // A process that ended without naming an outcome is recorded as failed, with its exit code and
    // message kept.
    const UnitEnd end =
        EndOf(slot, ending.outcome.empty() ? InfoOf(Outcome::Failed).name : ending.outcome,
              ending.exitCode, ending.message, ending.version);
    std::string error;
    if (slot.row > 0 && !m_store->CompleteUnit(slot.row, end, error)) {
        // Kept to be written again before the station ends, so that the unit's outcome is not
        // lost to a moment's failure of the record.
        m_unwritten.emplace_back(slot.row, end);
        m_view->Error("velkor station: " + error);
        StopTaking("No more units: the record cannot be written");
        m_worst = std::max(m_worst, ExitCodeOf(Outcome::Failed));
    }
    // Has to come before UnitEnded, so that the tally handed to the view includes this unit.
    Count(end.outcome, end.exitCode, false);
    const bool passed = end.exitCode == 0;
    slot.status.state = passed ? SlotState::Passed : SlotState::Failed;
    slot.status.reason = end.message.empty() ? end.outcome : end.message;
    slot.status.percent = -1;
    UnitEvent event;
    event.slot = slot.status.number;
    event.row = slot.row;
    event.node = slot.node;
    event.usbSerial = slot.start.usbSerial;
    event.outcome = end.outcome;
    event.exitCode = end.exitCode;
    event.message = end.message;
    event.seconds = end.durationSeconds;
    m_view->UnitEnded(event, m_tally);
    Show(slot);
    // Cleared so that a later ending in this slot cannot complete the same row again.
    slot.row = 0;
}

// Builds the command line of one update. The file is named by the path of the sealed copy and not
// by the one the user gave, so a file replaced on disk does not reach a unit.
std::vector<std::string> CStation::UnitArguments(const Slot& slot) const {
    std::vector<std::string> arguments = {"flash", m_copy.Path(), "--json-lines"};
    const ChannelTarget& target = slot.spec.target;
    switch (target.kind) {
        case CHANNEL_SERIAL:
            arguments.insert(arguments.end(),
                             {"--port", slot.node, "--baud",
                              std::to_string(CSerialChannel::BaudRate(target.baudIndex))});
            break;
        case CHANNEL_HID: {
            char ids[16];
            // Four hexadecimal digits each, so 0x12AB and 0x1 give 12AB:0001. A known serial
            // number is added to tell this unit from others with the same two numbers.
            std::snprintf(ids, sizeof(ids), "%04X:%04X", target.vendorId, target.productId);
            const std::string serial = slot.identity.usbSerial;
            arguments.insert(arguments.end(),
                             {"--hid", std::string(ids) + (serial.empty() ? "" : ":" + serial)});
            break;
        }
        default: {
            // Shifts take the address apart from the highest byte down, whatever the byte order of
            // the machine: a top byte of 0x0A prints as 10 at the front.
            const uint32_t a = target.udpAddress;
            const std::string address =
                std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
            arguments.insert(arguments.end(),
                             {"--udp", address + ":" + std::to_string(target.udpPort)});
            break;
        }
    }
    if (m_options.timeLimitSeconds) {
        arguments.insert(arguments.end(),
                         {"--timeout", std::to_string(*m_options.timeLimitSeconds)});
    }
    if (!m_options.run) {
        arguments.push_back("--no-run");
    }
    return arguments;
}

int CStation::Run() {
    // Installed before Prepare, so that a Ctrl-C while the file is being read is counted and then
    // handled in the first round of Loop.
    InstallStationSignals();
    if (Prepare()) {
        Loop();
    }
    // The last try for these rows. The list is empty when Prepare failed, so a missing store is
    // not touched. If the record refuses again, the message carries the outcome and exit code,
    // which keeps the result in the station's output at least.
    for (const auto& [row, end] : m_unwritten) {
        std::string error;
        if (m_store->CompleteUnit(row, end, error)) {
            m_view->Note("Row " + std::to_string(row) + " completed on a second try");
        } else {
            m_view->Error("velkor station: row " + std::to_string(row) + " stays open (" +
                          end.outcome + ", exit " + std::to_string(end.exitCode) + "): " + error);
        }
    }
    if (m_view) {
        m_view->Finish(m_tally);
    }
    return m_worst;
}

}  // namespace

int RunStation(const StationOptions& options, CConsole& console) {
    CStation station(options, console);
    return station.Run();
}
