// The ESC/POS conversion, the dispatch by printer type, system printing and the printer list.
#include "uPrinting.h"

#include <algorithm>
#include <mutex>

namespace ordalis {

namespace {

// ESC/POS commands of the bit-image stream.
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kSetLineSpacing = 0x33;  // ESC 3 n
constexpr std::uint8_t kBitImage = 0x2A;        // ESC * m nL nH d1 ... dk
constexpr std::uint8_t kMode24DotDouble = 0x21;
// The line spacing equals the band height, so each band's line feed moves the paper exactly one
// band and the bands join without gaps.
constexpr std::uint8_t kBandSpacing = 24;
// The spacing restored after the picture, so text printed afterwards has its usual line pitch.
constexpr std::uint8_t kTextSpacing = 30;
// Each band is packed as three bytes per column, 8 rows per byte.
constexpr int kBandRows = 24;

// Guards the layer instances below; the layers themselves are used outside it.
std::mutex g_layers_mutex;
// Each layer is created on first use by its getter; the matching Set... call replaces it, and
// nullptr makes the next getter call build the real layer again.
std::shared_ptr<IBluetoothLayer> g_bluetooth;  // guarded by g_layers_mutex
std::shared_ptr<ISystemPrinting> g_system;     // guarded by g_layers_mutex
std::shared_ptr<ISerialPorts> g_serial;        // guarded by g_layers_mutex

}  // namespace

// Reads each 32-bit pixel as 0xAARRGGBB, with red in bits 16-23. Example: r = g = b = 128 gives
// 100 * 128 = 12800, which is not below the limit, so no dot; 127 gives 12700, so a dot.
TCustomBitmapData MonochromeBitmap(const TBitmap& Image) {
  TCustomBitmapData data;
  data.Width = Image.Width();
  data.Height = Image.Height();
  // The product is taken in size_t so large pictures do not overflow int.
  data.Dots.resize(static_cast<std::size_t>(data.Width) * static_cast<std::size_t>(data.Height));
  std::size_t index = 0;
  for (int y = 0; y < data.Height; ++y) {
    const std::uint32_t* row = Image.ScanLine(y);
    for (int x = 0; x < data.Width; ++x) {
      const std::uint32_t p = row[x];
      const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // Trunc(0.3 r + 0.59 g + 0.11 b) < 128, in exact integer arithmetic.
      data.Dots[index++] = 30 * r + 59 * g + 11 * b < 12800;
    }
  }
  return data;
}

TBytes BitmapToEscPos(const TBitmap& Image) {
  const TCustomBitmapData data = MonochromeBitmap(Image);
  const std::size_t width = static_cast<std::size_t>(data.Width);
  const std::size_t height = static_cast<std::size_t>(data.Height);
  // A ceiling division: a height of 50 gives (50 + 23) / 24 = 3 bands, and the last band holds
  // rows 48-49 plus 22 blank rows.
  const std::size_t bands = (height + kBandRows - 1) / kBandRows;
  TBytes out;
  // This is the exact output size: 3 prologue bytes, then per band a 5-byte header, 3 * width data
  // bytes and a line feed, then 5 closing bytes.
  out.reserve(3 + bands * (6 + 3 * width) + 5);
  out.insert(out.end(), {kEsc, kSetLineSpacing, kBandSpacing});
  for (std::size_t top = 0; top < height; top += kBandRows) {
    // nL and nH are the low and high bytes of the width. For example, a width of 384 gives nL 0x80
    // and nH 0x01.
    out.insert(out.end(),
               {kEsc, kBitImage, kMode24DotDouble, static_cast<std::uint8_t>(width & 0xFF),
                static_cast<std::uint8_t>((width >> 8) & 0xFF)});
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t k = 0; k < 3; ++k) {
        std::uint8_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b) {
          // Rows past the picture's height stay zero, which blanks the tail of the last band.
          const std::size_t row = top + 8 * k + b;
          if (row < height && data.Dots[row * width + x])
            byte |= static_cast<std::uint8_t>(0x80 >> b);
        }
        out.push_back(byte);
      }
    }
    out.push_back(kLineFeed);
  }
  out.insert(out.end(), {kEsc, kSetLineSpacing, kTextSpacing, kLineFeed, kLineFeed});
  return out;
}

// ESC/POS is built only for the two byte-stream paths; the system printer receives the original
// picture. For ptUnknown, nothing is sent and no error is raised.
void PrintBitmap(const TPrinterEntity& Printer, const TBitmap& Image) {
  switch (Printer.type) {
    case ptCOM:
      PrintBinaryData_COM(Printer.name, BitmapToEscPos(Image));
      break;
    case ptSystemPrinter:
      PrintToSystemPrinter(Printer.name, Image);
      break;
    case ptBluetooth:
      PrintBinaryData_Bluetooth(Printer.name, BitmapToEscPos(Image));
      break;
    case ptUnknown:
      break;
  }
}

void PrintToSystemPrinter(const std::string& PrinterName, const TBitmap& Image) {
  // This check comes first because the picture width is the divisor of the target rectangle below.
  if (Image.Empty()) throw ESystemPrinterError("the picture is empty");
  // The printing service's form: same size, colour copied, alpha dropped.
  TBitmap opaque;
  opaque.SetSize(Image.Width(), Image.Height());
  for (int y = 0; y < Image.Height(); ++y) {
    const std::uint32_t* from = Image.ScanLine(y);
    std::uint32_t* to = opaque.ScanLine(y);
    // Forces the alpha byte to 0xFF and keeps the 24 colour bits.
    for (int x = 0; x < Image.Width(); ++x) to[x] = 0xFF000000u | (from[x] & 0x00FFFFFFu);
  }

  // Holding a shared_ptr keeps this layer alive even if SetSystemPrinting swaps it during the
  // print.
  const std::shared_ptr<ISystemPrinting> printing = SystemPrinting();
  const std::vector<std::string> printers = printing->Printers();
  // The match is exact and case-sensitive; an unknown name falls through to the default printer.
  std::string printer =
      std::find(printers.begin(), printers.end(), PrinterName) != printers.end() ? PrinterName : "";
  if (printer.empty()) printer = printing->DefaultPrinter();
  if (printer.empty())
    throw ESystemPrinterError("no printer \"" + PrinterName + "\" and no default printer");

  // s = page width / W / 3 and the corner (Trunc(W s), Trunc(H s)), in exact integer
  // arithmetic: a floating s would let a whole W s truncate one dot short.
  const long long page = std::max(printing->PageWidthDots(printer), 0);
  TRect target;
  // Example: page 2400 dots, W 576, H 1000. Right = 2400 * 576 / 1728 = 800, and Bottom = 2400000
  // / 1728 = 1388 (1388.9 truncated).
  target.Right = static_cast<int>(page * Image.Width() / (3LL * Image.Width()));
  target.Bottom = static_cast<int>(page * Image.Height() / (3LL * Image.Width()));
  printing->PrintImage(printer, opaque, target);
}

std::vector<TPrinterEntity> GetAvailablePrinters() {
  std::vector<TPrinterEntity> list;
  for (const std::string& port : ListSerialPorts()) list.push_back({0, port, ptCOM});
  for (const std::string& printer : SystemPrinting()->Printers())
    list.push_back({0, printer, ptSystemPrinter});
  // Only the Bluetooth group is guarded; a failure while listing serial ports or system printers
  // reaches the caller.
  try {
    const std::shared_ptr<IBluetoothLayer> bluetooth = BluetoothLayer();
    bluetooth->SwitchOn();
    // The group is gathered apart from the list, so the list gets either the whole group or none
    // of it.
    std::vector<TPrinterEntity> paired;
    for (const TBluetoothDevice& device : bluetooth->PairedDevices())
      if (!device.Name.empty()) paired.push_back({0, device.Name, ptBluetooth});
    list.insert(list.end(), paired.begin(), paired.end());
  } catch (const std::exception&) {
    // No adapter or no access: the list simply has no Bluetooth group.
  }
  // Ids are assigned after all groups are in, so they run 1..n without a gap when the Bluetooth
  // group is missing.
  for (std::size_t i = 0; i < list.size(); ++i) list[i].id = static_cast<std::int32_t>(i + 1);
  return list;
}

std::shared_ptr<IBluetoothLayer> BluetoothLayer() {
  std::lock_guard<std::mutex> lock(g_layers_mutex);
  if (!g_bluetooth) g_bluetooth = MakeBlueZLayer();
  return g_bluetooth;
}

void SetBluetoothLayer(std::shared_ptr<IBluetoothLayer> Layer) {
  std::lock_guard<std::mutex> lock(g_layers_mutex);
  g_bluetooth = std::move(Layer);
}

std::shared_ptr<ISerialPorts> SerialPorts() {
  std::lock_guard<std::mutex> lock(g_layers_mutex);
  if (!g_serial) g_serial = MakeDevSerialPorts();
  return g_serial;
}

void SetSerialPorts(std::shared_ptr<ISerialPorts> Ports) {
  std::lock_guard<std::mutex> lock(g_layers_mutex);
  g_serial = std::move(Ports);
}

std::shared_ptr<ISystemPrinting> SystemPrinting() {
  std::lock_guard<std::mutex> lock(g_layers_mutex);
  if (!g_system) g_system = MakeCupsPrinting();
  return g_system;
}

void SetSystemPrinting(std::shared_ptr<ISystemPrinting> Printing) {
  std::lock_guard<std::mutex> lock(g_layers_mutex);
  g_system = std::move(Printing);
}

}  // namespace ordalis
