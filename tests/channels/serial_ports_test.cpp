#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "channels/serial_channel.h"
#include "channels/tty_devices.h"
#include "tests/support/as_nobody.h"

namespace fs = std::filesystem;

namespace {

// The port list as `velkor ports` shows it: with whether each port can be opened.
std::vector<SerialPortInfo> ListedWithStates() {
    std::vector<SerialPortInfo> ports = CSerialChannel::ListPorts();
    DescribePortStates(ports);
    return ports;
}

struct UsbParent {
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// A fake /sys and /dev under a temporary directory, laid out as the kernel lays them out:
// /sys/class/tty/NAME/device links to the device, which links to its driver; USB ttys sit below
// an interface below the USB device that carries the descriptive attributes.
class CFakeDeviceTree {
  public:
    CFakeDeviceTree() {
        char pattern[] = "/tmp/velkor-sysfs-XXXXXX";
        m_root = mkdtemp(pattern);
        fs::create_directories(m_root / "sys/class/tty");
        fs::create_directories(m_root / "dev");
    }
    ~CFakeDeviceTree() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    std::string Root() const { return m_root.string(); }

    // A tty with hardware behind it. `type` is the serial core's port type (0 = no UART).
    void AddPort(const std::string& name, const std::string& driver,
                 std::optional<int> type = std::nullopt,
                 std::optional<UsbParent> usb = std::nullopt) {
        fs::path device;
        if (usb) {
            const fs::path usbDevice = m_root / "sys/devices/pci0000:00/usb1/1-1";
            device = usbDevice / "1-1:1.0" / name;
            fs::create_directories(device);
            Write(usbDevice / "idVendor", "0403");
            Write(usbDevice / "manufacturer", usb->manufacturer);
            Write(usbDevice / "product", usb->product);
            Write(usbDevice / "serial", usb->serial);
        } else {
            device = m_root / "sys/devices/platform" / (driver + "." + name);
            fs::create_directories(device);
        }
        const fs::path driverDir = m_root / "sys/bus/platform/drivers" / driver;
        fs::create_directories(driverDir);
        fs::create_symlink(driverDir, device / "driver");
        const fs::path classDir = AddVirtual(name);
        fs::create_symlink(device, classDir / "device");
        if (type) {
            Write(classDir / "type", std::to_string(*type) + "\n");
        }
    }

    // A tty without hardware (a virtual console): no device link.
    fs::path AddVirtual(const std::string& name) {
        const fs::path classDir = m_root / "sys/class/tty" / name;
        fs::create_directories(classDir);
        Write(m_root / "dev" / name, "");
        return classDir;
    }

  private:
    static void Write(const fs::path& file, const std::string& text) {
        std::ofstream(file) << text;
    }
    fs::path m_root;
};

constexpr int PORT_16550A = 4;

class SerialPortsTest : public testing::Test {
  protected:
    void SetUp() override {
        CSerialPortRegistry::Instance().Reset();
        CSerialPortRegistry::Instance().SetDeviceRoot(m_tree.Root());
    }
    void TearDown() override {
        CSerialPortRegistry::Instance().SetDeviceRoot("");
        CSerialPortRegistry::Instance().Reset();
    }
    std::vector<uint32_t> Enumerate(uint32_t highest) {
        std::vector<uint32_t> ports;
        CSerialChannel::EnumeratePorts(ports, highest);
        return ports;
    }
    CFakeDeviceTree m_tree;
};

}  // namespace

TEST_F(SerialPortsTest, OnBoardPortsKeepTheirComNumbersInAscendingOrder) {
    m_tree.AddPort("ttyS11", "serial8250", PORT_16550A);
    m_tree.AddPort("ttyS2", "serial8250", PORT_16550A);
    m_tree.AddPort("ttyS0", "serial8250", PORT_16550A);
    m_tree.AddPort("ttyS1", "serial8250", 0);  // an empty 8250 slot
    m_tree.AddVirtual("tty0");
    m_tree.AddVirtual("console");
    EXPECT_EQ(Enumerate(128), (std::vector<uint32_t>{1, 3, 12}));

    const std::vector<SerialPortInfo> ports = CSerialChannel::ListPorts(128);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[2].path, m_tree.Root() + "/dev/ttyS11");
    EXPECT_EQ(CSerialPortRegistry::Instance().PathForNumber(3), m_tree.Root() + "/dev/ttyS2");
}

TEST_F(SerialPortsTest, HighestLimitsTheList) {
    m_tree.AddPort("ttyS0", "serial8250", PORT_16550A);
    m_tree.AddPort("ttyS2", "serial8250", PORT_16550A);
    m_tree.AddPort("ttyS11", "serial8250", PORT_16550A);
    const struct {
        uint32_t highest;
        std::vector<uint32_t> expected;
    } cases[] = {{0, {}}, {1, {1}}, {11, {1, 3}}, {12, {1, 3, 12}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.highest);
        EXPECT_EQ(Enumerate(c.highest), c.expected);
    }
}

TEST_F(SerialPortsTest, EnumerationAppendsToTheCallersList) {
    m_tree.AddPort("ttyS0", "serial8250", PORT_16550A);
    std::vector<uint32_t> ports{7};
    CSerialChannel::EnumeratePorts(ports, 128);
    EXPECT_EQ(ports, (std::vector<uint32_t>{7, 1}));
}

TEST_F(SerialPortsTest, EachKindOfPortGetsItsRange) {
    m_tree.AddPort("ttyUSB0", "ftdi_sio", std::nullopt,
                   UsbParent{"FTDI", "FT232R USB UART", "A9X1"});
    m_tree.AddPort("ttyACM1", "cdc_acm");
    m_tree.AddPort("ttyAMA0", "uart-pl011", 32);
    m_tree.AddPort("rfcomm0", "bluetooth");
    m_tree.AddPort("ttyUSB40", "ch341");  // past its range: joins the others from 97
    const std::vector<SerialPortInfo> ports = ListedWithStates();
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const SerialPortInfo& p : ports) {
        seen.emplace_back(p.number, fs::path(p.path).filename().string());
    }
    EXPECT_EQ(
        seen,
        (std::vector<std::pair<uint32_t, std::string>>{
            {33, "ttyUSB0"}, {66, "ttyACM1"}, {97, "rfcomm0"}, {98, "ttyAMA0"}, {99, "ttyUSB40"}}));
    EXPECT_TRUE(ports[0].usb.present);
    EXPECT_EQ(ports[0].usb.vendorId, 0x0403);
    EXPECT_EQ(ports[0].usb.manufacturer, "FTDI");
    EXPECT_EQ(ports[0].usb.product, "FT232R USB UART");
    EXPECT_EQ(ports[0].usb.serial, "A9X1");
    EXPECT_EQ(ports[0].state, PortState::Free);
    EXPECT_FALSE(ports[1].usb.present);
}

TEST_F(SerialPortsTest, NumbersStayWithTheirPathsForTheRun) {
    m_tree.AddPort("ttyS0", "serial8250", PORT_16550A);
    CSerialPortRegistry& registry = CSerialPortRegistry::Instance();
    // Paths named on the command line that do not exist (inside the fake tree, so that no
    // pseudo-terminal of this machine can be behind them) take the first free numbers from 97
    // and are not listed.
    const std::string first = m_tree.Root() + "/dev/pts/7";
    const std::string second = m_tree.Root() + "/dev/pts/8";
    const uint32_t explicitNumber = registry.NumberForPath(first);
    EXPECT_EQ(explicitNumber, 97u);
    EXPECT_EQ(registry.NumberForPath(second), 98u);
    EXPECT_EQ(registry.NumberForPath(first), explicitNumber);
    // A port whose classic number is already taken moves to the free range too.
    EXPECT_EQ(registry.NumberForPath("/elsewhere/ttyS0"), 1u);
    EXPECT_EQ(Enumerate(128).front(), 99u);
    EXPECT_EQ(registry.PathForNumber(99), m_tree.Root() + "/dev/ttyS0");
    EXPECT_EQ(registry.PathForNumber(50), "");
}

TEST_F(SerialPortsTest, NumbersRunOutAt128) {
    CSerialPortRegistry& registry = CSerialPortRegistry::Instance();
    for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_NE(registry.NumberForPath("/dev/fake" + std::to_string(i)), 0u);
    }
    EXPECT_EQ(registry.NumberForPath("/dev/one-too-many"), 0u);
}

TEST_F(SerialPortsTest, UnreadableNodeNamesTheFix) {
    m_tree.AddPort("ttyUSB0", "ftdi_sio", std::nullopt, UsbParent{"FTDI", "FT232R", "A9X1"});
    chmod((m_tree.Root() + "/dev/ttyUSB0").c_str(), 0);
    chmod(m_tree.Root().c_str(), 0755);
    auto diagnose = [] {
        const std::vector<SerialPortInfo> ports = ListedWithStates();
        if (ports.size() != 1) {
            return std::string("ports: ") + std::to_string(ports.size());
        }
        return std::to_string(static_cast<int>(ports[0].state)) + " " +
               std::to_string(static_cast<int>(ports[0].access.fix)) + "\n" +
               ports[0].access.udevRule;
    };
    // Root may open any node: look as the unprivileged user.
    const std::string result = geteuid() == 0 ? RunAsNobody(diagnose) : diagnose();
    // No group may open a node of mode 0: joining one would not help, a udev rule does.
    EXPECT_EQ(result.substr(0, result.find('\n')),
              std::to_string(static_cast<int>(PortState::NotAccessible)) + " " +
                  std::to_string(static_cast<int>(NodeFix::InstallUdevRule)));
    EXPECT_NE(result.find("ATTRS{idVendor}==\"0403\""), std::string::npos) << result;
}

// This machine's real ttys, whichever there are: libudev and the sysfs fallback see the same.
TEST(TtyDevices, LibudevAndSysfsAgreeOnThisMachine) {
    std::vector<TtyDevice> viaUdev;
    ASSERT_TRUE(ListTtyDevicesWithUdev(viaUdev));
    const std::vector<TtyDevice> viaSysfs = ListTtyDevicesFromSysfs("");
    ASSERT_EQ(viaUdev.size(), viaSysfs.size());
    for (size_t i = 0; i < viaUdev.size(); ++i) {
        SCOPED_TRACE(viaUdev[i].node);
        EXPECT_EQ(viaUdev[i].name, viaSysfs[i].name);
        EXPECT_EQ(viaUdev[i].node, viaSysfs[i].node);
        EXPECT_EQ(viaUdev[i].usb.present, viaSysfs[i].usb.present);
        EXPECT_EQ(viaUdev[i].usb.vendorId, viaSysfs[i].usb.vendorId);
        EXPECT_EQ(viaUdev[i].usb.productId, viaSysfs[i].usb.productId);
        EXPECT_EQ(viaUdev[i].usb.serial, viaSysfs[i].usb.serial);
    }
}

// This machine's real ports, whichever there are, as root and as the unprivileged user: each
// node exists, and one that cannot be opened says so with a fix.
TEST(TtyDevices, RealPortsHaveAStateAndClosedOnesAFix) {
    auto check = [] {
        std::string faults;
        for (const SerialPortInfo& port : ListedWithStates()) {
            if (!port.udevManaged) {
                continue;  // a path another test named; it may be anyone's pty by now
            }
            const bool closed = port.state == PortState::NotAccessible;
            if (!port.access.exists || closed == port.access.accessible ||
                closed == NodeFixAdvice(port.access).empty()) {
                faults += port.path + " ";
            }
        }
        return faults;
    };
    EXPECT_EQ(check(), "");
    if (geteuid() == 0) {
        EXPECT_EQ(RunAsNobody(check), "");
    }
}
