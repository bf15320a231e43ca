/*
 * Finds one HID device by its ids, opens it through a back end and moves bytes over it in
 * fixed-size reports. Open enumerates, narrows the list to the wanted device and either keeps the
 * opened handle or records why it could not. Write cuts its data into padded reports, and Read
 * turns one input report into a block of 64 bytes. When a read fails the channel counts as gone
 * but stays open until Close or the next Open.
 */
#include "channels/hid_channel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "channels/hid_open_failure.h"
#include "channels/port_selector.h"

namespace {

// 65 bytes: the report id in front of the 64 data bytes.
constexpr size_t REPORT_BYTES = CHidChannel::REPORT_DATA_BYTES + 1;
constexpr uint8_t REPORT_ID = 0x00;
constexpr uint8_t REPORT_FILL = 0xFF;

std::string Lowered(const std::string& text) {
    std::string lowered = text;
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// "USB Device with VID= 0x4D8 and PID= 0x3C" followed by `ending`.
std::string DeviceText(uint32_t vendorId, uint32_t productId, const char* ending) {
    char text[128];
    std::snprintf(text, sizeof text, "USB Device with VID= 0x%X and PID= 0x%X %s", vendorId,
                  productId, ending);
    return text;
}

}  // namespace

// The back end is not owned and must outlive its use here.
CHidChannel::CHidChannel(IHidBackend* backend) : m_pBackend(backend) {}

CHidChannel::~CHidChannel() {
    Close();
}

void CHidChannel::SetBackend(IHidBackend* backend) {
    // The open device came from the old back end, so it is released before the switch.
    Close();
    m_pBackend = backend;
}

bool CHidChannel::Open(uint32_t vendorId, uint32_t productId, const std::string& serial) {
    Close();
    // Clears the reason of an earlier attempt, so that a success leaves kind None.
    m_openFailure = OpenFailure();
    // The system back end starts its library only when HID is actually used.
    IHidBackend& backend = m_pBackend != nullptr ? *m_pBackend : SystemHidBackend();
    const std::string& wanted = serial;
    const std::vector<HidDeviceInfo> matches =
        MatchingHidDevices(backend.Enumerate(), vendorId, productId, wanted);
    if (matches.empty()) {
        const std::string headline = DeviceText(vendorId, productId, "is not found");
        m_openFailure = MakeOpenFailure(
            OpenFailureKind::NotFound, 0, headline,
            wanted.empty() ? headline : "no such device with serial number " + wanted);
        return false;
    }
    if (matches.size() > 1) {
        // Room enough for the widest case: two ids of 8 hex digits, the colon and the terminator
        // take 18 bytes.
        char ids[24];
        std::snprintf(ids, sizeof ids, "%04X:%04X", vendorId, productId);
        m_openFailure =
            MakeOpenFailure(OpenFailureKind::Ambiguous, 0,
                            DeviceText(vendorId, productId, "is present more than once"),
                            "choose one by its serial number (" + std::string(ids) + ":SERIAL):\n" +
                                HidDeviceList(matches));
        return false;
    }
    const HidDeviceInfo& info = matches.front();
    m_device = backend.Open(info.path);
    if (!m_device) {
        m_openFailure =
            MakeOpenFailure(OpenFailureKind::System, 0,
                            DeviceText(vendorId, productId, "is present but cannot be opened"),
                            DescribeHidOpenFailure(info));
        return false;
    }
    // Set only after the device has opened, so a failed Open leaves the path of the previous
    // device in place.
    m_devicePath = info.path;
    m_bOpen = true;
    m_bGone = false;
    return true;
}

bool CHidChannel::IsOpen() const {
    return m_bOpen;
}

// May be called repeatedly or before any Open. The device path and the last open failure stay
// readable afterwards.
void CHidChannel::Close() {
    m_device.reset();
    m_bOpen = false;
    m_bGone = false;
}

bool CHidChannel::Write(const uint8_t* data, uint32_t length) {
    if (!m_bOpen || !m_device || length == 0 || data == nullptr) {
        return false;
    }
    bool lastWritten = false;
    // Every report goes out even after a failure; the device sorts out a broken frame by its
    // CRC, and the caller learns only of the last report.
    for (uint32_t offset = 0; offset < length; offset += REPORT_DATA_BYTES) {
        // Each report starts out full of the fill byte, so a short last chunk is padded. For
        // length 100 the first report carries 64 bytes and the second 36, followed by 28 of 0xFF.
        uint8_t report[REPORT_BYTES];
        std::memset(report, REPORT_FILL, sizeof report);
        report[0] = REPORT_ID;
        const size_t chunk = std::min<size_t>(REPORT_DATA_BYTES, length - offset);
        std::memcpy(report + 1, data + offset, chunk);
        // A partial write counts as a failure: all 65 bytes must be accepted.
        lastWritten = m_device->Write(report, sizeof report) == static_cast<int>(sizeof report);
    }
    return lastWritten;
}

uint16_t CHidChannel::Read(uint8_t* buffer, uint32_t capacity) {
    if (!m_bOpen || !m_device) {
        return 0;
    }
    if (m_bGone) {
        // Keep the read's pace so that the worker does not spin until the window closes us.
        std::this_thread::sleep_for(std::chrono::milliseconds(READ_WAIT_MS));
        return 0;
    }
    // One byte larger than the data, to leave room for a report id.
    uint8_t report[REPORT_BYTES];
    const int count = m_device->Read(report, sizeof report, static_cast<int>(READ_WAIT_MS));
    if (count < 0) {
        // From here on reads no longer touch the device; only Close or Open clears the flag.
        m_bGone = true;
        return 0;
    }
    // With a null buffer the report has already been taken from the device and is dropped.
    if (count == 0 || buffer == nullptr) {
        return 0;
    }
    // A back end that kept the report id in front hands over 65 bytes; the data are the last 64.
    const size_t skip = static_cast<size_t>(count) > REPORT_DATA_BYTES
                            ? static_cast<size_t>(count) - REPORT_DATA_BYTES
                            : 0;
    // Zeros pad a short report: 10 bytes received become 10 bytes and 54 zeros, and the caller is
    // still told 64.
    uint8_t data[REPORT_DATA_BYTES] = {};
    std::memcpy(data, report + skip, static_cast<size_t>(count) - skip);
    // A capacity below 64 cuts the block: with 16 the first 16 bytes are copied, 16 is returned
    // and the rest is lost.
    const size_t delivered = std::min<size_t>(REPORT_DATA_BYTES, capacity);
    std::memcpy(buffer, data, delivered);
    return static_cast<uint16_t>(delivered);
}

bool CHidChannel::MatchesDevicePath(const char* path) const {
    return Lowered(path != nullptr ? path : "") == Lowered(m_devicePath);
}

const std::string& CHidChannel::DevicePath() const {
    return m_devicePath;
}
