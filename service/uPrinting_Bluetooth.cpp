// Bluetooth printing: the BlueZ layer (HCI to switch the adapter on, SDP to find the serial
// port profile's RFCOMM channel, an RFCOMM client socket) and PrintBinaryData_Bluetooth.
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "uPrinting.h"

namespace ordalis {

namespace {

// The serial port profile service class {00001101-0000-1000-8000-00805f9b34fb}.
constexpr std::uint8_t kSerialPortProfile[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                                 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
// The root of BlueZ's per-adapter storage folders; PairedDevices appends the adapter's own address
// to it.
constexpr const char* kBlueZStorage = "/var/lib/bluetooth";

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Owns one descriptor and closes it when the descriptor is non-negative. Release hands ownership
// out and leaves -1, so the destructor no longer closes it.
class TSocket {
 public:
  explicit TSocket(int fd) : fd_(fd) {}
  ~TSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "AA:BB:CC:DD:EE:FF"
bool IsAddress(const std::string& text) {
  // 17 characters: six pairs of hex digits, with colons at positions 2, 5, 8, 11 and 14 (i % 3 ==
  // 2).
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

class TBlueZConnection : public IBluetoothConnection {
 public:
  TBlueZConnection(int fd, std::string address) : socket_(fd), address_(std::move(address)) {}
  // Partial sends continue from the bytes already sent, and EINTR is retried. A result of 0 or an
  // error raises. MSG_NOSIGNAL turns a broken link into an EPIPE error instead of a SIGPIPE
  // signal.
  void Send(const TBytes& Data) override {
    std::size_t done = 0;
    while (done < Data.size()) {
      const ssize_t n = ::send(socket_.Get(), Data.data() + done, Data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EBluetoothError(ErrnoText("send to " + address_ + " failed", errno));
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  TSocket socket_;
  std::string address_;
};

// The RFCOMM channel of the device's serial port profile service, read from its SDP records.
std::uint8_t SerialPortChannel(const bdaddr_t& target, const std::string& address) {
  // A zero-initialised bdaddr_t is BlueZ's "any" address, which lets the system choose the local
  // adapter.
  bdaddr_t any{};
  sdp_session_t* session = ::sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
  if (!session) throw EBluetoothError(ErrnoText("no service discovery on " + address, errno));
  uuid_t uuid;
  ::sdp_uuid128_create(&uuid, kSerialPortProfile);
  // Requests the whole attribute range 0x0000-0xFFFF of every matching record.
  std::uint32_t range = 0x0000FFFF;
  sdp_list_t* search = ::sdp_list_append(nullptr, &uuid);
  sdp_list_t* attributes = ::sdp_list_append(nullptr, &range);
  sdp_list_t* records = nullptr;
  const int status =
      ::sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes, &records);
  // errno is saved here because the frees below may change it before the failure is reported.
  const int search_errno = errno;
  ::sdp_list_free(search, nullptr);
  ::sdp_list_free(attributes, nullptr);
  int channel = 0;
  for (sdp_list_t* r = records; r; r = r->next) {
    auto* record = static_cast<sdp_record_t*>(r->data);
    sdp_list_t* protocols = nullptr;
    // Only the first record that yields a positive channel is used, but every record is still
    // freed.
    if (channel <= 0 && ::sdp_get_access_protos(record, &protocols) == 0) {
      channel = ::sdp_get_proto_port(protocols, RFCOMM_UUID);
      // The access protocol list is a list of lists; each inner sequence is freed before the outer
      // list.
      for (sdp_list_t* p = protocols; p; p = p->next)
        ::sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
      ::sdp_list_free(protocols, nullptr);
    }
    ::sdp_record_free(record);
  }
  ::sdp_list_free(records, nullptr);
  ::sdp_close(session);
  // The status is checked only after cleanup, so the session and lists are released on the failure
  // path too.
  if (status != 0)
    throw EBluetoothError(ErrnoText("service discovery on " + address + " failed", search_errno));
  // RFCOMM channels range from 1 to 30; anything else, including "not found" (0 or negative), is
  // rejected.
  if (channel <= 0 || channel > 30) throw EBluetoothError(address + " has no serial port service");
  return static_cast<std::uint8_t>(channel);
}

class TBlueZLayer : public IBluetoothLayer {
 public:
  void SwitchOn() override {
    const int id = AdapterId();
    hci_dev_info info{};
    if (::hci_devinfo(id, &info) != 0)
      throw EBluetoothError(ErrnoText("no Bluetooth adapter", errno));
    // An adapter that is already up needs no control socket.
    if (::hci_test_bit(HCI_UP, &info.flags)) return;
    TSocket control(::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
    if (control.Get() < 0) throw EBluetoothError(ErrnoText("no Bluetooth support", errno));
    // EALREADY means the adapter came up in the meantime and is treated as success.
    if (::ioctl(control.Get(), HCIDEVUP, id) != 0 && errno != EALREADY)
      throw EBluetoothError(ErrnoText("cannot switch Bluetooth on", errno));
  }

  std::vector<TBluetoothDevice> PairedDevices() override {
    hci_dev_info info{};
    if (::hci_devinfo(AdapterId(), &info) != 0)
      throw EBluetoothError(ErrnoText("no Bluetooth adapter", errno));
    // 18 bytes hold the 17-character address text plus its terminator.
    char adapter[18] = {};
    ::ba2str(&info.bdaddr, adapter);
    return ReadBlueZPairedDevices(std::string(kBlueZStorage) + "/" + adapter);
  }

  std::unique_ptr<IBluetoothConnection> ConnectSerialPort(const std::string& Address) override {
    bdaddr_t target{};
    // The exact text format is checked before str2ba parses it.
    if (!IsAddress(Address) || ::str2ba(Address.c_str(), &target) != 0)
      throw EBluetoothError("\"" + Address + "\" is not a Bluetooth address");
    const std::uint8_t channel = SerialPortChannel(target, Address);
    TSocket socket(::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM));
    if (socket.Get() < 0) throw EBluetoothError(ErrnoText("no Bluetooth support", errno));
    // The printers expect neither authentication nor encryption.
    bt_security security{};
    security.level = BT_SECURITY_LOW;
    ::setsockopt(socket.Get(), SOL_BLUETOOTH, BT_SECURITY, &security, sizeof(security));
    sockaddr_rc peer{};
    peer.rc_family = AF_BLUETOOTH;
    peer.rc_bdaddr = target;
    peer.rc_channel = channel;
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0)
      throw EBluetoothError(ErrnoText("cannot connect to " + Address, errno));
    // Release passes the descriptor to the connection, whose own TSocket then closes it.
    return std::make_unique<TBlueZConnection>(socket.Release(), Address);
  }

 private:
  static int AdapterId() {
    // With a null address, hci_get_route picks the first available adapter.
    const int id = ::hci_get_route(nullptr);
    if (id < 0) throw EBluetoothError(ErrnoText("no Bluetooth adapter", errno));
    return id;
  }
};

}  // namespace

std::vector<TBluetoothDevice> ReadBlueZPairedDevices(const std::string& AdapterDir) {
  namespace fs = std::filesystem;
  std::vector<TBluetoothDevice> devices;
  std::error_code ec;
  // The error_code form makes a missing or unreadable folder end the loop instead of throwing.
  // Entries whose name is not an address are skipped.
  for (const fs::directory_entry& entry : fs::directory_iterator(AdapterDir, ec)) {
    const std::string address = entry.path().filename().string();
    if (!IsAddress(address)) continue;
    std::ifstream info(entry.path() / "info");
    std::string line, group, name;
    bool paired = false;
    while (std::getline(info, line)) {
      // Strips a trailing CR so that files with CRLF line ends parse too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() == '[') {
        group = line;
        // Once a [LinkKey] group header appears anywhere in the file, the device counts as paired.
        paired = paired || group == "[LinkKey]";
      } else if (group == "[General]" && line.rfind("Name=", 0) == 0) {
        name = line.substr(5);
      }
    }
    // The name may stay empty; GetAvailablePrinters leaves such devices out, and they match only
    // an empty DeviceName.
    if (paired) devices.push_back({name, address});
  }
  std::sort(
      devices.begin(), devices.end(),
      [](const TBluetoothDevice& a, const TBluetoothDevice& b) { return a.Address < b.Address; });
  return devices;
}

std::shared_ptr<IBluetoothLayer> MakeBlueZLayer() { return std::make_shared<TBlueZLayer>(); }

void PrintBinaryData_Bluetooth(const std::string& DeviceName, const TBytes& Data) {
  try {
    const std::shared_ptr<IBluetoothLayer> layer = BluetoothLayer();
    layer->SwitchOn();
    for (const TBluetoothDevice& device : layer->PairedDevices()) {
      if (!EqualNoCase(device.Name, DeviceName)) continue;
      // The connection is destroyed at the end of each iteration, so each device's socket is
      // closed before the next device is tried.
      std::unique_ptr<IBluetoothConnection> connection = layer->ConnectSerialPort(device.Address);
      connection->Send(Data);
    }
  } catch (const std::exception& e) {
    WriteLog("PrintBinaryData_Bluetooth exception [%s] %s",
             {ErrorClassName(e), std::string(e.what())}, ltError);
  }
}

}  // namespace ordalis
