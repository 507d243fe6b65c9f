// ordalis-tool decode on journal blobs and frames, as an operator runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "hex.h"
#include "uProtoJson.h"

#ifdef ORDALIS_TOOL_PATH

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory, named from the process id and the test name, so
// separate tests never share files; TearDown removes the directory and everything written into it.
class ProtoDecodeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ordalis-decode-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the data byte for byte into the scratch directory and returns the full path, ready to
  // pass as the tool's file argument.
  std::string Write(const std::string& name, const std::string& data) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  // Runs the tool; returns the exit status and fills out/err.
  int Run(const std::string& args, std::string& out, std::string& err) {
    const std::string err_file = (dir_ / "stderr").string();
    // The command runs through the shell with args unquoted. Standard error goes to a file in the
    // scratch directory and is read back after the process ends, while standard output comes
    // through the pipe.
    const std::string cmd = std::string(ORDALIS_TOOL_PATH) + " decode " + args + " 2>" + err_file;
    FILE* p = ::popen(cmd.c_str(), "r");
    out.clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    std::ifstream e(err_file);
    err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    // A run ended by a signal reports -1, so it never matches an expected 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

// Turns the spaced upper-case form from Hex, such as "0A FF", into the tool's re-encoded form,
// "0aff".
std::string LowerHex(const std::string& bytes) {
  std::string h = proto_test::Hex(bytes);
  std::string out;
  for (char c : h) {
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

TEST_F(ProtoDecodeTool, JournalBlobAsBinaryAndAsHex) {
  proto::message::TRequest r = proto_fixtures::MakeReceiptRequest(2);
  const std::string bytes = r.SaveToBytes();
  const std::string json = proto::MessageToJson(r).dump(2) + "\n";
  std::string out, err;
  EXPECT_EQ(Run(Write("blob.bin", bytes), out, err), 0) << err;
  EXPECT_TRUE(out == json);
  // Hex text with white space and line breaks, as copied from a database tool.
  std::string hex = proto_test::Hex(bytes);
  // Hex gives three characters per byte, so index 47 is the separator after the sixteenth byte.
  // Every such separator becomes a line break, which gives rows of sixteen bytes.
  for (std::size_t i = 47; i < hex.size(); i += 48) hex[i] = '\n';
  EXPECT_EQ(Run(Write("blob.hex", hex), out, err), 0) << err;
  EXPECT_TRUE(out == json);
  EXPECT_EQ(Run("--reencode " + Write("blob2.bin", bytes), out, err), 0) << err;
  // With --reencode the tool prints the decoded message saved again, as lower-case hex without
  // spaces. Matching the input shows the blob survives a decode and a save unchanged.
  EXPECT_EQ(out, LowerHex(bytes) + "\n");
}

TEST_F(ProtoDecodeTool, ResponseFrameWithHeader) {
  const std::string body = proto_fixtures::MakeRegInfoResponse().SaveToBytes();
  // The size field counts the whole frame: the body plus the 18 header bytes (2 app_code, 2
  // version, 4 size, 4 ofd_id, 4 token, 2 req_num).
  const std::uint32_t size = static_cast<std::uint32_t>(body.size() + 18);
  std::string frame = proto_test::Bytes("A2 81 CA 00");
  // Lowest byte first, the same little-endian order the expected header JSON shows for every
  // field.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(size >> (8 * i)));
  frame += proto_test::Bytes("39 30 00 00 78 56 34 12 01 00");  // ofd_id 12345, token, req 1
  frame += body;
  std::string out, err;
  ASSERT_EQ(Run("--type TResponse --frame " + Write("frame.bin", frame), out, err), 0) << err;
  auto j = nlohmann::ordered_json::parse(out);
  // A2 81 read little-endian is 0x81A2 = 33186, and CA 00 is 202.
  EXPECT_EQ(j["header"].dump(), R"({"app_code":33186,"version":202,"size":)" +
                                    std::to_string(size) +
                                    R"(,"ofd_id":12345,"token":305419896,"req_num":1})");
  EXPECT_EQ(j["message"]["service"]["reg_info"]["kkm"]["serial_number"], "ORD-000123");

  // A frame cut short, and a header alone.
  EXPECT_EQ(Run("--type TResponse --frame " + Write("short.bin", frame.substr(0, 40)), out, err),
            1);
  // A 10-byte file is shorter than the 18-byte header, and it fails with status 1 even without
  // --type.
  EXPECT_EQ(Run("--frame " + Write("tiny.bin", frame.substr(0, 10)), out, err), 1);
}

TEST_F(ProtoDecodeTool, ErrorsAndTypeNames) {
  std::string out, err;
  // Decoding failure: the codec's text on standard error, status 1.
  EXPECT_EQ(Run("--type TResponse " + Write("r.hex", "08 01"), out, err), 1);
  // The message "08 01" supplies only field 1, not all the fields TResponse requires, so the
  // codec's text appears with status 1.
  EXPECT_EQ(err, "Loading TResponse: not all required fields have been loaded\n");
  // Without --type the input is read as a TRequest, as in the first test. Field 2 claims five
  // bytes, but only one follows.
  EXPECT_EQ(Run(Write("t.hex", "08 01 12 05 00"), out, err), 1);
  EXPECT_EQ(err, "Protocol buffer exception: eof encounterd\n");
  // Shared short names must be qualified.
  EXPECT_EQ(Run("--type TTax " + Write("tax.hex", "08 64 10 E0 5D"), out, err), 2);
  EXPECT_EQ(Run("--type proto.report.TTax " + Write("tax2.hex", "08 64 10 E0 5D"), out, err), 0);
  // The JSON form includes the empty operations list even though the bytes carry no entries.
  EXPECT_EQ(out, "{\n  \"tax_type\": 100,\n  \"percent\": 12000,\n  \"operationsList\": []\n}\n");
  // An unknown type name also gives status 2.
  EXPECT_EQ(Run("--type TNoSuch " + Write("x.hex", ""), out, err), 2);
}

}  // namespace

#endif  // ORDALIS_TOOL_PATH
