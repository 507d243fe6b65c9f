// Printing of document pictures on receipt printers.
//
// A register's printer (TPrinterEntity) is a serial port, a printer of the system's printing
// service (CUPS) or a paired Bluetooth device with the serial port profile. Serial and
// Bluetooth printers receive ESC/POS bit-image bands; system printers receive the picture as
// a print job.
//
// Nothing is kept between calls: every print opens and closes its port, socket or job.
// The functions may be called from any thread; two prints on the same port or device at once
// collide in the operating system (the second open fails and is logged).
//
// Failures: serial and Bluetooth printing log "PrintBinaryData_COM exception [%s] %s" or
// "PrintBinaryData_Bluetooth exception [%s] %s" (error class, message) as ltError in the
// default log and return normally; system printing raises to the caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uGraphicsUtils.h"
#include "uOrdalisTypes.h"

namespace ordalis {

using TBytes = std::vector<std::uint8_t>;

// The errors of the three printer paths; all carry method_execution_exception.
class ESerialPortError : public EOrdalisError {
 public:
  explicit ESerialPortError(const std::string& message)
      : EOrdalisError(rcMethodExecutionException, message) {}
};
class EBluetoothError : public EOrdalisError {
 public:
  explicit EBluetoothError(const std::string& message)
      : EOrdalisError(rcMethodExecutionException, message) {}
};
class ESystemPrinterError : public EOrdalisError {
 public:
  explicit ESystemPrinterError(const std::string& message)
      : EOrdalisError(rcMethodExecutionException, message) {}
};

// The monochrome form of a picture.
struct TCustomBitmapData {
  std::vector<bool> Dots;  // Width x Height, row after row from the top; true = print a dot
  std::int32_t Height = 0;
  std::int32_t Width = 0;
};

// A dot is set where Trunc(0.3 R + 0.59 G + 0.11 B) < 128; alpha is ignored.
TCustomBitmapData MonochromeBitmap(const TBitmap& Image);

// ESC/POS stream of the picture (bytes in hex):
//   1B 33 18                  line spacing 24 dots
//   per band of 24 rows:      1B 2A 21 nL nH   24-dot double-density bit image, nL + 256 nH = Width
//                             3 x Width bytes  per column: rows 0-7, 8-15, 16-23 of the band,
//                                              top row in the most significant bit
//                             0A               line feed
//   after the last band:      1B 33 1E 0A 0A   line spacing 30 dots, two line feeds
// Rows below the picture in the last band are blank.
TBytes BitmapToEscPos(const TBitmap& Image);

// By Printer.type: ptCOM and ptBluetooth get BitmapToEscPos(Image) on the port or device
// Printer.name, ptSystemPrinter gets PrintToSystemPrinter, ptUnknown nothing.
// Raises only what PrintToSystemPrinter raises.
void PrintBitmap(const TPrinterEntity& Printer, const TBitmap& Image);

// Writes Data to the serial port at 9600 8N1 without flow control; the whole write must
// finish within 1000 ms + 100 ms per byte. The port is opened through SerialPorts(): a device
// under /dev/ ("/dev/ttyUSB0") or a bare device name taken from /dev/ ("ttyUSB0") that is a
// real serial port. An empty name logs "PrintBinaryData_COM: port is empty!" (ltInfo).
// Never raises.
void PrintBinaryData_COM(const std::string& PortName, const TBytes& Data);

// Switches the Bluetooth adapter on when needed and sends Data in one piece to the serial
// port profile of every paired device named DeviceName (ASCII case ignored). The first
// failure is logged and ends the call. Never raises.
void PrintBinaryData_Bluetooth(const std::string& DeviceName, const TBytes& Data);

// Prints the picture (alpha dropped) on the system printer of that name, or on the default
// printer when no printer has it: one job, the picture stretched into (0, 0) -
// (Trunc(W s), Trunc(H s)) with s = page width in dots / W / 3. Raises ESystemPrinterError
// (no printer, an empty picture, a job the printing service refuses).
void PrintToSystemPrinter(const std::string& PrinterName, const TBitmap& Image);

// The printers a register may be attached to, numbered from 1: serial ports (device paths,
// sorted without regard to case), then system printers in the printing service's order,
// then paired Bluetooth devices with a name. A Bluetooth failure leaves its group empty.
std::vector<TPrinterEntity> GetAvailablePrinters();

// Terminal devices of serial hardware: "/dev/<name>" for each /sys/class/tty entry that
// has a device behind it, leaving out the legacy 8250 ports that have no hardware.
std::vector<std::string> ListSerialPorts();

// ---------------------------------------------------------------- platform seams
// Abstract so they can be replaced in tests. The instances are process-wide; Set...(nullptr)
// restores the real layer. A layer in use stays alive until its callers are done.

struct TBluetoothDevice {
  std::string Name;
  std::string Address;  // "AA:BB:CC:DD:EE:FF"
};

// One connected RFCOMM client socket; the destructor closes it.
class IBluetoothConnection {
 public:
  virtual ~IBluetoothConnection() = default;
  // Sends all of Data; raises EBluetoothError.
  virtual void Send(const TBytes& Data) = 0;
};

class IBluetoothLayer {
 public:
  virtual ~IBluetoothLayer() = default;
  // Powers the local adapter up when it is down; raises EBluetoothError when there is no
  // adapter or it cannot be switched on.
  virtual void SwitchOn() = 0;
  // Devices paired with the local adapter; raises EBluetoothError.
  virtual std::vector<TBluetoothDevice> PairedDevices() = 0;
  // Connects to the serial port profile service {00001101-0000-1000-8000-00805f9b34fb} of
  // the device without authentication or encryption; raises EBluetoothError.
  virtual std::unique_ptr<IBluetoothConnection> ConnectSerialPort(const std::string& Address) = 0;
};

std::shared_ptr<IBluetoothLayer> BluetoothLayer();
void SetBluetoothLayer(std::shared_ptr<IBluetoothLayer> Layer);
// The real layer: BlueZ HCI and RFCOMM sockets, SDP for the channel, paired devices from
// BlueZ's storage folder.
std::shared_ptr<IBluetoothLayer> MakeBlueZLayer();

// Paired devices kept by BlueZ in one adapter folder (/var/lib/bluetooth/<adapter>): every
// device folder whose "info" file has a link key, with the Name of its General group,
// ordered by address. A missing folder gives no devices.
std::vector<TBluetoothDevice> ReadBlueZPairedDevices(const std::string& AdapterDir);

class ISystemPrinting {
 public:
  virtual ~ISystemPrinting() = default;
  // Printer names in the printing service's order; empty when the service is unreachable.
  virtual std::vector<std::string> Printers() = 0;
  // The default printer's name, empty when there is none.
  virtual std::string DefaultPrinter() = 0;
  // Width of the printer's default page in printer dots; raises ESystemPrinterError.
  virtual int PageWidthDots(const std::string& Printer) = 0;
  // One job: Image (opaque) stretched into Target, in printer dots from the page's top left
  // corner. Raises ESystemPrinterError.
  virtual void PrintImage(const std::string& Printer, const TBitmap& Image,
                          const TRect& Target) = 0;
};

// Opens serial ports by name.
class ISerialPorts {
 public:
  virtual ~ISerialPorts() = default;
  // A non-blocking descriptor of the port, which the caller closes. Raises ESerialPortError.
  virtual int Open(const std::string& PortName) = 0;
};

std::shared_ptr<ISerialPorts> SerialPorts();
void SetSerialPorts(std::shared_ptr<ISerialPorts> Ports);
// The real layer. A port name comes from a register's stored settings, that is from outside,
// so it opens nothing but a serial device under /dev/: a character device that the kernel's
// tty driver table lists with a driver of type "serial" (a UART, a USB serial adapter). Pseudo-
// terminals, virtual consoles and the console are terminals too, but another user's session
// may sit on them.
std::shared_ptr<ISerialPorts> MakeDevSerialPorts();

std::shared_ptr<ISystemPrinting> SystemPrinting();
void SetSystemPrinting(std::shared_ptr<ISystemPrinting> Printing);
// The real layer: the CUPS client API; jobs are one-page PDF documents drawn by cairo.
std::shared_ptr<ISystemPrinting> MakeCupsPrinting();

// Print jobs run after the answer, off the request's thread. Each printer (PrinterKeyOf)
// has one worker that runs its jobs in the order they were queued; a job draws its picture
// and prints it, and reports its own failures (a job that raises is dropped). A worker ends
// after its queue stayed empty for a while. Thread-safe.
class TPrintSpooler {
 public:
  using TJob = std::function<void()>;
  TPrintSpooler() = default;
  // Drains, then ends the workers.
  ~TPrintSpooler();
  TPrintSpooler(const TPrintSpooler&) = delete;
  TPrintSpooler& operator=(const TPrintSpooler&) = delete;

  void Enqueue(const std::string& PrinterKey, TJob Job);
  // Waits until every job queued so far has run; WhileWaiting, when given, runs over and
  // over meanwhile (the main thread serves its hand-offs there, which the jobs' log lines
  // need).
  void Drain(const std::function<void()>& WhileWaiting = nullptr);

 private:
  struct TPrinterQueue;
  void Work(const std::string& PrinterKey);

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<TPrinterQueue>> queues_;
  std::vector<std::thread> finished_;  // workers that ended, to be joined
  bool stopping_ = false;
};

// The process's spooler.
TPrintSpooler& PrintSpooler();
// One queue per printer: its type and name.
std::string PrinterKeyOf(const TPrinterEntity& Printer);

}  // namespace ordalis
