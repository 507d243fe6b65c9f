// Serial port printing over POSIX termios, and the list of serial ports.
//
// A port name comes from a register's stored settings, that is from outside: only serial
// devices under /dev/ are ever opened, so a name cannot make the service write to a file, to
// some other device or into a terminal where a user works.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "uPrinting.h"

namespace ordalis {

namespace {

constexpr int kBaseWriteTimeoutMs = 1000;
constexpr int kWriteTimeoutPerByteMs = 100;

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Owns the open port; closing never raises.
class TPortHandle {
 public:
  explicit TPortHandle(int fd) : fd_(fd) {}
  ~TPortHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  TPortHandle(const TPortHandle&) = delete;
  TPortHandle& operator=(const TPortHandle&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Whether the kernel's tty driver table (/proc/tty/drivers) lists the device with a serial
// driver. A line reads "name  /dev/path  major  minor[-minor]  type"; the types are
// "serial" and, for what is no port, "system...", "console", "pty:master" and "pty:slave".
bool IsSerialDevice(dev_t device) {
  std::ifstream drivers("/proc/tty/drivers");
  std::string line;
  while (std::getline(drivers, line)) {
    std::istringstream fields(line);
    std::string name, path, minors, type;
    unsigned major = 0;
    if (!(fields >> name >> path >> major >> minors >> type)) continue;
    if (type != "serial") continue;
    unsigned low = 0, high = 0;
    const auto dash = minors.find('-');
    try {
      low = static_cast<unsigned>(std::stoul(minors.substr(0, dash)));
      high = dash == std::string::npos ? low
                                       : static_cast<unsigned>(std::stoul(minors.substr(dash + 1)));
    } catch (const std::exception&) {
      continue;
    }
    if (major == ::major(device) && ::minor(device) >= low && ::minor(device) <= high) return true;
  }
  return false;
}

// The device path of a port name: "/dev/..." as it is, a bare name inside /dev/; symbolic
// links are followed and the target must still lie under /dev/.
std::string DevicePath(const std::string& port_name) {
  std::string path;
  if (port_name.rfind("/dev/", 0) == 0)
    path = port_name;
  else if (port_name.find('/') == std::string::npos)
    path = "/dev/" + port_name;
  else
    throw ESerialPortError("\"" + port_name + "\" is not a serial port name");
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved))
    throw ESerialPortError(ErrnoText("cannot open " + path, errno));
  const std::string real = resolved;
  if (real.rfind("/dev/", 0) != 0) throw ESerialPortError(path + " is not a serial port");
  return real;
}

int OpenPort(const std::string& port_name) {
  const std::string path = DevicePath(port_name);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw ESerialPortError(ErrnoText("cannot open " + path, errno));
  if (!S_ISCHR(info.st_mode) || !IsSerialDevice(info.st_rdev))
    throw ESerialPortError(path + " is not a serial port");
  // Non-blocking: neither the open (no carrier) nor a write (no reader) may hang.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ESerialPortError(ErrnoText("cannot open " + path, errno));
  return fd;
}

// 9600 baud, 8 data bits, no parity, 1 stop bit, no hardware or software flow control, raw
// bytes; reads return what is there.
void SetPortSettings(int fd, const std::string& port_name) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0)
    throw ESerialPortError(ErrnoText(port_name + " is not a serial port", errno));
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0)
    throw ESerialPortError(ErrnoText("cannot set up " + port_name, errno));
}

void WriteAll(int fd, const TBytes& data, const std::string& port_name) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() +
      std::chrono::milliseconds(kBaseWriteTimeoutMs +
                                kWriteTimeoutPerByteMs * static_cast<long long>(data.size()));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw ESerialPortError(ErrnoText("write to " + port_name + " failed", errno));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw ESerialPortError("write to " + port_name + " timed out");
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) < 0 &&
        errno != EINTR)
      throw ESerialPortError(ErrnoText("write to " + port_name + " failed", errno));
  }
}

}  // namespace

void PrintBinaryData_COM(const std::string& PortName, const TBytes& Data) {
  if (PortName.empty()) {
    WriteLog("PrintBinaryData_COM: port is empty!", ltInfo);
    return;
  }
  try {
    TPortHandle port(SerialPorts()->Open(PortName));
    SetPortSettings(port.Get(), PortName);
    WriteAll(port.Get(), Data, PortName);
  } catch (const std::exception& e) {
    WriteLog("PrintBinaryData_COM exception [%s] %s", {ErrorClassName(e), std::string(e.what())},
             ltError);
  }
}

std::shared_ptr<ISerialPorts> MakeDevSerialPorts() {
  struct TDevSerialPorts : ISerialPorts {
    int Open(const std::string& PortName) override { return OpenPort(PortName); }
  };
  return std::make_shared<TDevSerialPorts>();
}

std::vector<std::string> ListSerialPorts() {
  namespace fs = std::filesystem;
  std::vector<std::string> ports;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/tty", ec)) {
    std::error_code ignored;
    const fs::path device = entry.path() / "device";
    if (!fs::exists(device, ignored)) continue;
    // The legacy 8250 ports exist whether or not there is hardware behind them: they hang
    // off the platform bus or report the port type 0 (unknown).
    if (fs::read_symlink(device / "subsystem", ignored).filename() == "platform") continue;
    std::string port_type;
    if (std::ifstream(entry.path() / "type") >> port_type && port_type == "0") continue;
    ports.push_back("/dev/" + entry.path().filename().string());
  }
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  });
  return ports;
}

}  // namespace ordalis
