/*
 * Tests the output paths of the printing code and what they write to the log. PrintingFixture
 * gives each test a fresh temporary data folder, a fixed zone and a manual clock, so Log() can be
 * compared whole with lines built by Line(). Serial printing runs against a pseudo-terminal handed
 * out by TPtyPorts, Bluetooth against TFakeBluetooth and system printers against TFakePrinting.
 * Each fake is installed through its Set call, and TearDown sets all three back to nullptr, which
 * the tests of the real layers use to reach them. Serial and Bluetooth failures are expected as
 * log lines, while system printing raises ESystemPrinterError.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "uClock.h"
#include "uPrinting.h"
#include "uUtils.h"

namespace ordalis {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so this compares equal to "" when nothing
// was written.
std::string ReadFile(const std::string& path) {
  FlushLog();  // log lines reach their files on the log writer's thread
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  // Parent folders are made first, so nested paths such as the BlueZ-style device folders below
  // can be written in one call.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A 3 by 26 picture with a black pixel at its top-left and bottom-right corners, so both ends of
// the data show in the output.
TBitmap SmallPicture() {
  TBitmap image;
  image.SetSize(3, 26);
  image.ScanLine(0)[0] = claBlack;
  image.ScanLine(25)[2] = claBlack;
  return image;
}

// A temporary data folder whose default log is "Ordalis", a fixed zone and a manual clock
// at 2026-12-13 10:20:30.456, so log lines compare whole.
class PrintingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // ALMT-5 is a POSIX zone five hours east of UTC; tzset makes the C library reread TZ before
    // any time is formatted.
    setenv("TZ", "ALMT-5", 1);
    tzset();
    char tmpl[] = "/tmp/ordalis-printing-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; a failed ASSERT here ends SetUp early and the test
    // does not run.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetDataDir(dir_ + "/Nembra");
    clock_.Set(TDateTime::FromParts(2026, 12, 13, 10, 20, 30, 456).ToUnixMs());
    SetClock(&clock_);
    TLogSettings quiet;
    quiet.screen = llNone;
    // Screen output is switched off so only the log file receives lines.
    ApplyLogSettings(quiet);
    SetDefaultLogFile(GetLogFileName("Ordalis"));
  }
  void TearDown() override {
    // The layers are reset first, then logging and the clock, and FlushLog comes before remove_all
    // so no pending write recreates files in the removed folder.
    SetSerialPorts(nullptr);
    SetBluetoothLayer(nullptr);
    SetSystemPrinting(nullptr);
    ApplyLogSettings(TLogSettings{});
    SetDefaultLogFile("");
    SetClock(nullptr);
    FlushLog();  // the writer may still be making this folder's files
    fs::remove_all(dir_);
  }
  std::string Log() const { return ReadFile(DefaultLogFile()); }
  static std::string Line(const std::string& text) {
    // Every expected line carries the manual clock's stamp and ends in CR LF.
    return "[2026-12-13 10:20:30.456]: " + text + "\r\n";
  }

  std::string dir_;
  TManualClock clock_;
};

// ---------------------------------------------------------------- serial ports

class PrintingSerial : public PrintingFixture {};

TEST_F(PrintingSerial, EmptyPortNameOnlyLogs) {
  // With an empty port name PrintBitmap writes exactly one log line and opens nothing.
  PrintBitmap({1, "", ptCOM}, SmallPicture());
  EXPECT_EQ(Log(), Line("PrintBinaryData_COM: port is empty!"));
}

// Hands the slave of a pseudo-terminal pair to the printing path in place of a serial port:
// the name check refuses pseudo-terminals.
class TPtyPorts : public ISerialPorts {
 public:
  explicit TPtyPorts(std::string slave) : slave_(std::move(slave)) {}
  // Every name is recorded and then ignored: the same slave is opened each time, and -1 comes back
  // if that open fails.
  int Open(const std::string& PortName) override {
    opened.push_back(PortName);
    return ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  std::vector<std::string> opened;

 private:
  std::string slave_;
};

// The printer end of the line is the master of a pseudo-terminal pair.
TEST_F(PrintingSerial, PictureArrivesOnThePortAt9600_8N1) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto ports = std::make_shared<TPtyPorts>(name);
  SetSerialPorts(ports);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // The slave is first set to parity, two stop bits, hardware and software flow control and 115200
  // baud, so the checks after printing show the printing path replacing each of them.
  before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
  before.c_iflag |= IXON | IXOFF;
  cfsetospeed(&before, B115200);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);

  const TBitmap picture = SmallPicture();
  PrintBitmap({1, "ttyUSB0", ptCOM}, picture);
  EXPECT_EQ(ports->opened, std::vector<std::string>{"ttyUSB0"});

  TBytes received(4096);
  std::size_t got = 0;
  const TBytes expected = BitmapToEscPos(picture);
  // Bytes may arrive in several reads; each waits up to 2 s in poll, and the loop stops once as
  // many bytes as BitmapToEscPos gives have come.
  while (got < expected.size()) {
    pollfd readable{master, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 2000), 1) << "got " << got << " bytes";
    const ssize_t n = read(master, received.data() + got, received.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  received.resize(got);
  EXPECT_EQ(received, expected);

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
  EXPECT_EQ(after.c_oflag & OPOST, 0u) << "bytes must leave unchanged (no LF to CR LF)";
  // An empty log shows the write raised no error.
  EXPECT_EQ(Log(), "");
  close(slave);
  close(master);
}

// Names from a register's settings never open anything but a serial device under /dev/:
// not a file, not another device, not a terminal where someone works.
TEST_F(PrintingSerial, PortThatCannotBeUsedIsLoggedNotRaised) {
  int master = -1, slave = -1;
  char pty[256] = {};
  ASSERT_EQ(openpty(&master, &slave, pty, nullptr, nullptr), 0);
  struct Case {
    std::string port, message;
  };
  // Names without a leading slash get /dev/ put in front (ptmx, COM3); an absolute name outside
  // /dev/ or a relative one with .. is refused as a name and quoted, while /dev/../etc/passwd
  // passes that check and is refused as a device.
  std::vector<Case> cases = {
      {pty, std::string(pty) + " is not a serial port"},
      {"/dev/tty", "/dev/tty is not a serial port"},
      {"ptmx", "/dev/ptmx is not a serial port"},
      {"/dev/ordalis-no-such-port",
       "cannot open /dev/ordalis-no-such-port: No such file or directory"},
      {"COM3", "cannot open /dev/COM3: No such file or directory"},
      {"/dev/null", "/dev/null is not a serial port"},
      {"/dev/../etc/passwd", "/dev/../etc/passwd is not a serial port"},
      {"/etc/passwd", "\"/etc/passwd\" is not a serial port name"},
      {"../etc/passwd", "\"../etc/passwd\" is not a serial port name"},
  };
  // Virtual consoles, where the machine has them.
  for (const char* console : {"/dev/tty1", "/dev/console"}) {
    // These cases are added only where the device exists, so the expected log still matches on
    // machines without them.
    if (fs::exists(console))
      cases.push_back({console, std::string(console) + " is not a serial port"});
  }
  std::string expected;
  for (const Case& c : cases) {
    // Each case must log exactly one line and raise nothing; the accumulated lines are compared in
    // order afterwards.
    EXPECT_NO_THROW(PrintBinaryData_COM(c.port, {0x1B, 0x33, 0x18}));
    expected += Line("PrintBinaryData_COM exception [ESerialPortError] " + c.message);
  }
  EXPECT_EQ(Log(), expected);
  pollfd readable{master, POLLIN, 0};
  // A zero timeout checks the master right away: no case, the pseudo-terminal's own name included,
  // may have written to it.
  EXPECT_EQ(poll(&readable, 1, 0), 0) << "nothing reached the terminal";
  close(slave);
  close(master);
}

// ---------------------------------------------------------------- Bluetooth

class TFakeBluetooth : public IBluetoothLayer {
 public:
  struct TConnection : IBluetoothConnection {
    // Each connection reports to its owner, so the test can see what was sent where and which
    // connections were destroyed.
    TConnection(TFakeBluetooth& owner, std::string address)
        : owner_(owner), address_(std::move(address)) {}
    // The address is recorded when the connection object is destroyed, so closed shows which
    // connections the printing path let go and in what order.
    ~TConnection() override { owner_.closed.push_back(address_); }
    void Send(const TBytes& Data) override {
      // A send to the address in failing throws before anything is recorded, so sent never holds
      // data for that device.
      if (owner_.failing == address_) throw EBluetoothError("send to " + address_ + " failed");
      owner_.sent[address_].push_back(Data);
    }
    TFakeBluetooth& owner_;
    std::string address_;
  };

  void SwitchOn() override {
    // With adapter false the printing path fails at switch-on, before any device is listed or
    // connected.
    if (!adapter) throw EBluetoothError("no Bluetooth adapter");
    ++switched_on;
  }
  std::vector<TBluetoothDevice> PairedDevices() override { return devices; }
  std::unique_ptr<IBluetoothConnection> ConnectSerialPort(const std::string& Address) override {
    // Connecting never fails here; failures are injected only through SwitchOn and Send.
    return std::make_unique<TConnection>(*this, Address);
  }

  bool adapter = true;
  std::string failing;
  std::vector<TBluetoothDevice> devices;
  int switched_on = 0;
  std::map<std::string, std::vector<TBytes>> sent;
  std::vector<std::string> closed;
};

class PrintingBluetooth : public PrintingFixture {
 protected:
  void SetUp() override {
    PrintingFixture::SetUp();
    fake_ = std::make_shared<TFakeBluetooth>();
    // Two names differ from each other only in case and one differs entirely, so the tests show
    // which paired devices a name selects.
    fake_->devices = {{"Kassa-58", "00:11:22:33:44:01"},
                      {"Other", "00:11:22:33:44:02"},
                      {"KASSA-58", "00:11:22:33:44:03"}};
    SetBluetoothLayer(fake_);
  }
  std::shared_ptr<TFakeBluetooth> fake_;
};

TEST_F(PrintingBluetooth, EveryPairedDeviceOfTheNameReceivesTheData) {
  const TBitmap picture = SmallPicture();
  // The lowercase name selects both Kassa-58 and KASSA-58, so matching ignores case; each receives
  // the data once, in PairedDevices order, and is closed, while Other gets nothing.
  PrintBitmap({3, "kassa-58", ptBluetooth}, picture);
  const std::vector<TBytes> once = {BitmapToEscPos(picture)};
  EXPECT_EQ(fake_->switched_on, 1);
  EXPECT_EQ(fake_->sent, (std::map<std::string, std::vector<TBytes>>{{"00:11:22:33:44:01", once},
                                                                     {"00:11:22:33:44:03", once}}));
  EXPECT_EQ(fake_->closed, (std::vector<std::string>{"00:11:22:33:44:01", "00:11:22:33:44:03"}));
  EXPECT_EQ(Log(), "");
}

TEST_F(PrintingBluetooth, FailuresAreLoggedNotRaised) {
  fake_->adapter = false;
  // The adapter is switched off for the first call only; that failure is logged and the call
  // returns.
  EXPECT_NO_THROW(PrintBinaryData_Bluetooth("Kassa-58", {0x0A}));
  fake_->adapter = true;
  fake_->failing = "00:11:22:33:44:01";
  // The first match fails to send: its connection is still destroyed, and the third device is
  // never reached.
  EXPECT_NO_THROW(PrintBinaryData_Bluetooth("Kassa-58", {0x0A}));
  EXPECT_EQ(fake_->closed, (std::vector<std::string>{"00:11:22:33:44:01"}))
      << "the socket is closed";
  EXPECT_TRUE(fake_->sent.empty()) << "the first failure ends the call";
  EXPECT_EQ(Log(),
            Line("PrintBinaryData_Bluetooth exception [EBluetoothError] no Bluetooth adapter") +
                Line("PrintBinaryData_Bluetooth exception [EBluetoothError] send to "
                     "00:11:22:33:44:01 failed"));
}

// This kernel has no Bluetooth sockets, so the BlueZ layer is seen failing only; the reason
// after the colon is the system's.
TEST_F(PrintingBluetooth, RealLayerWithoutAdapterLogsTheFailure) {
  SetBluetoothLayer(nullptr);
  EXPECT_NO_THROW(PrintBinaryData_Bluetooth("Kassa-58", {0x0A}));
  const std::string log = Log();
  const std::string start =
      "[2026-12-13 10:20:30.456]: PrintBinaryData_Bluetooth exception [EBluetoothError] no "
      "Bluetooth adapter: ";
  // Only the fixed start and the single CR LF at the end are checked, since the system's reason
  // after the colon varies.
  EXPECT_EQ(log.substr(0, start.size()), start) << log;
  EXPECT_EQ(log.find("\r\n"), log.size() - 2) << log;
}

TEST_F(PrintingBluetooth, PairedDevicesFromBlueZStorage) {
  const fs::path adapter = fs::path(dir_) / "AA:BB:CC:DD:EE:FF";
  // Only device folders whose info file has a [LinkKey] section are listed: 03 lacks one, the
  // cache folder is not a device, and 04 has a key but no Name, so its name is empty. The Name
  // entry is taken over Alias, CR LF endings are read like LF, and results come back ordered by
  // address, not by writing order.
  WriteFile(adapter / "00:11:22:33:44:02" / "info",
            "[General]\nName=Kassa-58\nTrusted=false\n\n[LinkKey]\nKey=00\n");
  WriteFile(adapter / "00:11:22:33:44:01" / "info",
            "[General]\r\nAlias=x\r\nName=Receipts\r\n[LinkKey]\r\nKey=01\r\n");
  WriteFile(adapter / "00:11:22:33:44:03" / "info", "[General]\nName=Seen only\n");
  WriteFile(adapter / "00:11:22:33:44:04" / "info", "[LinkKey]\nKey=02\n");
  WriteFile(adapter / "cache" / "00:11:22:33:44:05", "[General]\nName=Cached\n[LinkKey]\n");
  const std::vector<TBluetoothDevice> devices = ReadBlueZPairedDevices(adapter.string());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].Address, "00:11:22:33:44:01");
  EXPECT_EQ(devices[0].Name, "Receipts");
  EXPECT_EQ(devices[1].Address, "00:11:22:33:44:02");
  EXPECT_EQ(devices[1].Name, "Kassa-58");
  EXPECT_EQ(devices[2].Address, "00:11:22:33:44:04");
  EXPECT_EQ(devices[2].Name, "");
  // A missing adapter folder gives an empty list, not an error.
  EXPECT_TRUE(ReadBlueZPairedDevices((fs::path(dir_) / "missing").string()).empty());
}

// ---------------------------------------------------------------- system printers

class TFakePrinting : public ISystemPrinting {
 public:
  struct TJob {
    std::string printer;
    TBitmap image;
    TRect target;
  };
  std::vector<std::string> Printers() override { return printers; }
  std::string DefaultPrinter() override { return default_printer; }
  int PageWidthDots(const std::string& Printer) override {
    // Different widths per printer let the scaling test tell which printer's width was used.
    return Printer == "Kitchen" ? 2400 : 576;
  }
  void PrintImage(const std::string& Printer, const TBitmap& Image, const TRect& Target) override {
    jobs.push_back({Printer, Image, Target});
  }
  std::vector<std::string> printers = {"Office", "Kitchen"};
  std::string default_printer = "Kitchen";
  std::vector<TJob> jobs;
};

class PrintingSystem : public PrintingFixture {
 protected:
  void SetUp() override {
    PrintingFixture::SetUp();
    fake_ = std::make_shared<TFakePrinting>();
    SetSystemPrinting(fake_);
  }
  std::shared_ptr<TFakePrinting> fake_;
};

TEST_F(PrintingSystem, NamedOrDefaultPrinterGetsOneThirdOfThePageWidth) {
  TBitmap picture;
  picture.SetSize(380, 1000);
  // The pixel's alpha is 00; the printed copy must carry FF with the same colour.
  picture.ScanLine(0)[0] = 0x00123456;  // alpha is dropped, colour kept
  struct Case {
    std::string name, printer;
    int right, bottom;
  } cases[] = {
      {"Office", "Office", 192, 505},     // 576 dots: s = 576 / 380 / 3
      {"Kitchen", "Kitchen", 800, 2105},  // 2400 dots: s = 2400 / 380 / 3
      {"Nowhere", "Kitchen", 800, 2105},
      {"", "Kitchen", 800, 2105},
  };
  for (const Case& c : cases) PrintBitmap({2, c.name, ptSystemPrinter}, picture);
  ASSERT_EQ(fake_->jobs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TFakePrinting::TJob& job = fake_->jobs[i];
    EXPECT_EQ(job.printer, cases[i].printer);
    EXPECT_EQ(job.target.Left, 0);
    EXPECT_EQ(job.target.Top, 0);
    EXPECT_EQ(job.target.Right, cases[i].right);
    EXPECT_EQ(job.target.Bottom, cases[i].bottom);
    ASSERT_EQ(job.image.Width(), 380);
    ASSERT_EQ(job.image.Height(), 1000);
    EXPECT_EQ(job.image.Pixel(0, 0), 0xFF123456u);
    EXPECT_EQ(job.image.Pixel(379, 999), claWhite);
  }
  EXPECT_EQ(Log(), "");
}

TEST_F(PrintingSystem, NoPrinterOrNoPictureRaises) {
  fake_->default_printer = "";
  TBitmap picture;
  picture.SetSize(10, 10);
  // With no default printer an unknown name raises; an empty bitmap raises even for a known
  // printer, and neither call leaves a job.
  EXPECT_THROW(PrintBitmap({2, "Nowhere", ptSystemPrinter}, picture), ESystemPrinterError);
  EXPECT_THROW(PrintToSystemPrinter("Office", TBitmap()), ESystemPrinterError);
  EXPECT_TRUE(fake_->jobs.empty());
  // An unknown printer type is neither printed nor raised.
  PrintBitmap({2, "Office", ptUnknown}, picture);
  EXPECT_TRUE(fake_->jobs.empty());
}

// Without a CUPS scheduler the real layer sees no printer at once, and printing raises.
TEST_F(PrintingSystem, RealLayerWithoutSchedulerHasNoPrinters) {
  if (fs::exists("/run/cups/cups.sock")) GTEST_SKIP() << "a CUPS scheduler runs on this machine";
  SetSystemPrinting(nullptr);
  const std::shared_ptr<ISystemPrinting> cups = SystemPrinting();
  // With the fake removed, SystemPrinting returns the real layer, which here lists no printers and
  // names no default.
  EXPECT_TRUE(cups->Printers().empty());
  EXPECT_EQ(cups->DefaultPrinter(), "");
  TBitmap picture;
  picture.SetSize(10, 10);
  try {
    PrintToSystemPrinter("Kassa", picture);
    ADD_FAILURE() << "printed without a printer";
  } catch (const ESystemPrinterError& e) {
    // The message quotes the requested name when neither that printer nor a default exists.
    EXPECT_STREQ(e.what(), "no printer \"Kassa\" and no default printer");
  }
}

// ---------------------------------------------------------------- printer list

TEST_F(PrintingSystem, AvailablePrintersAreNumberedAcrossTheGroups) {
  auto bluetooth = std::make_shared<TFakeBluetooth>();
  bluetooth->devices = {{"Kassa-58", "00:11:22:33:44:01"}, {"", "00:11:22:33:44:02"}};
  SetBluetoothLayer(bluetooth);
  // The number of serial ports depends on the machine, so it is taken from ListSerialPorts rather
  // than fixed.
  const std::size_t serial = ListSerialPorts().size();

  std::vector<TPrinterEntity> list = GetAvailablePrinters();
  ASSERT_EQ(list.size(), serial + 3);
  // Ids run from 1 across all groups: serial ports first, then system printers in Printers order,
  // then Bluetooth devices; the Bluetooth device with an empty name is left out.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, static_cast<int>(i + 1));
  for (std::size_t i = 0; i < serial; ++i) EXPECT_EQ(list[i].type, ptCOM);
  EXPECT_EQ(
      ToJson(std::vector<TPrinterEntity>(list.begin() + serial, list.end())),
      ToJson(std::vector<TPrinterEntity>{{static_cast<int>(serial + 1), "Office", ptSystemPrinter},
                                         {static_cast<int>(serial + 2), "Kitchen", ptSystemPrinter},
                                         {static_cast<int>(serial + 3), "Kassa-58", ptBluetooth}}));

  bluetooth->adapter = false;
  // With the adapter off the Bluetooth group is simply empty, so the list ends with the last
  // system printer and nothing is logged.
  list = GetAvailablePrinters();
  ASSERT_EQ(list.size(), serial + 2);
  EXPECT_EQ(list.back().name, "Kitchen");
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace ordalis
