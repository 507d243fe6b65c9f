// ordalis-tool render: journal blobs (hex or binary) and a context file to a PNG.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "render_samples.h"
#include "render_test_util.h"

// Entry point of the render command, taking argc and argv the way a main function does; the tests
// call it in process and check only the status it returns.
int RunRenderCommand(int argc, char** argv);

using namespace ordalis;
using namespace ordalis::test;

namespace {

// args is taken by value so that the char pointers into its strings stay valid for the whole call;
// no trailing null pointer is appended, so argc alone bounds argv.
int RenderCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return RunRenderCommand(static_cast<int>(argv.size()), argv.data());
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Writes the bytes as lowercase hex after a leading "\x" and breaks the line whenever the output
// length reaches a multiple of 64; the two-character prefix counts, so the first break comes after
// 31 bytes (2 + 2·31 = 64).
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
    if (out.size() % 64 == 0) out += '\n';
  }
  return out;
}

// Context for the ticket case: registration, VAT certificate, an ad whose text holds a
// ${ticket_number} placeholder, and the OFD entry; its register ids match those inside
// SampleTicket.
const char* const kContext = R"json({
  "reg_info": {"kkm": {"fns_kkm_id": "010102360816"}, "pos": {"address": "Абай даңғылы, 150"},
               "org": {"title": "ЖШС «Тұрақ Сауда»", "inn": "180340021517"}},
  "vat_certificate": {"series": "60001", "number": "1204525", "is_printable": true},
  "ads_info": [{"info": {"type": 0, "version": 1}, "Text": "Чек ${ticket_number}"}],
  "OFD": {"name": "АО «Казахтелеком»", "consumerAddress": "https://consumer.oofd.kz"}
})json";

}  // namespace

TEST(RenderCommand, JournalBlobsToPictures) {
  TTempDir dir;
  Write(dir.File("ticket.hex"), Hex(SampleTicket().SaveToBytes()));
  Write(dir.File("report.bin"), SampleReport().SaveToBytes());
  proto::service::TRegInfo reg = SampleRegInfo();
  // SampleRegInfo fills its fields without marking any present, so fields 1 to 3 are marked here
  // before the bytes are saved.
  for (int field : {1, 2, 3}) reg.SetFieldHasValue(field, true);
  Write(dir.File("reg.bin"), reg.SaveToBytes());
  Write(dir.File("context.json"), kContext);
  struct Case {
    std::vector<std::string> args;
    // Expected PNG width: 380 wherever the case gives no --width.
    int width;
  } cases[] = {
      {{"ticket", "--in", dir.File("ticket.hex"), "--context", dir.File("context.json"),
        "--copy"}, 380},
      {{"report", "--in", dir.File("report.bin"), "--report-type", "1", "--width", "300"}, 300},
      {{"sections", "--in", dir.File("report.bin"), "--report-type", "3"}, 380},
      {{"reginfo", "--in", dir.File("reg.bin"), "--width", "500"}, 500},
  };
  for (Case& c : cases) {
    // The PNG is named after the subcommand, so each case writes its own file and ticket.png is
    // still there for the QR check after the loop.
    std::string out = dir.File(c.args[0] + ".png");
    c.args.insert(c.args.end(), {"--out", out});
    ASSERT_EQ(RenderCommand(c.args), 0) << c.args[0];
    std::ifstream f(out, std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int w = 0, h = 0;
    DecodePng(png, w, h);
    EXPECT_EQ(w, c.width) << c.args[0];
    // The height depends on the content, so only a lower bound is checked.
    EXPECT_GT(h, 100) << c.args[0];
  }
  // The QR code drawn on the receipt must decode to printed_ticket, which SampleTicket sets to
  // kCheckLink.
  EXPECT_EQ(ReadQRCodes(dir.File("ticket.png")), kCheckLink);
}

// Status 2 covers bad usage (no arguments, an unknown subcommand, no --out, a report type the
// subcommand refuses, a negative width); status 1 covers failures after parsing (missing or
// unreadable input, a context that is not an object, an unwritable output, an oversized width,
// input that is not a request).
TEST(RenderCommand, Failures) {
  TTempDir dir;
  Write(dir.File("report.bin"), SampleReport().SaveToBytes());
  Write(dir.File("broken.hex"), "0a ff");
  // Valid JSON, but an array rather than an object.
  Write(dir.File("context.json"), "[1, 2]");
  const std::string in = dir.File("report.bin"), out = dir.File("out.png");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"poster", "--in", in, "--out", out}, 2},
      {{"report", "--in", in}, 2},                                    // no output
      {{"report", "--in", in, "--out", out, "--report-type", "2"}, 2},  // not an X/Z type
      {{"sections", "--in", in, "--out", out, "--report-type", "1"}, 2},
      {{"report", "--in", in, "--out", out, "--width", "-5"}, 2},
      {{"report", "--in", dir.File("missing.bin"), "--out", out}, 1},
      {{"ticket", "--in", dir.File("broken.hex"), "--out", out}, 1},
      {{"report", "--in", in, "--out", out, "--context", dir.File("context.json")}, 1},
      {{"report", "--in", in, "--out", dir.File("no/such/folder.png")}, 1},
      {{"report", "--in", in, "--out", out, "--width", "100000"}, 1},
      {{"report", "--in", in, "--out", out, "--from", "request"}, 1},  // not a request
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the arguments so that a failing case names itself in the message.
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(RenderCommand(c.args), c.status) << line;
  }
}
