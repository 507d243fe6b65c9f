/*
 * Exercises the logging layer against a temporary data folder, a POSIX time zone and a manual
 * clock. It checks file names built from the clock's date, lines with a timestamp and CRLF ending,
 * placeholder expansion, and per-sink level filters. It also covers midnight roll-over, concurrent
 * writers, refused names and dates, error reports when the folder cannot be made, GELF datagrams
 * on a local UDP socket, and identity values. File lines are written on a separate writer thread,
 * so every file check reads through ReadFile, which flushes first. The fixture installs the clock
 * in SetUp and resets the process-wide settings, default file and clock in TearDown.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "uClock.h"
#include "uJson.h"
#include "uMainThread.h"
#include "uUtils.h"

namespace ordalis {
namespace {

namespace fs = std::filesystem;

// Returns the file's bytes, or an empty string when it cannot be read; binary mode keeps each
// "\r\n" exactly as written.
std::string ReadFile(const std::string& path) {
  FlushLog();  // log lines reach their files on the log writer's thread
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the Unix milliseconds the manual clock is set with; the tests expect these parts printed
// back, e.g. (…, 9, 5, 3, 42) as 09:05:03.042.
std::int64_t LocalMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  return TDateTime::FromParts(y, mo, d, h, mi, s, ms).ToUnixMs();
}

// A temporary data folder, a fixed zone and a manual clock at 2024-11-22 09:05:03.042.
class CommonLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone with no daylight-saving part, and tzset so the C library reads it now; timestamps and
    // date folders then do not depend on the host's zone.
    setenv("TZ", "ALMT-5", 1);
    tzset();
    // mkdtemp fills in the six X's in place and creates the folder, returning null on failure.
    char tmpl[] = "/tmp/ordalis-common-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetDataDir(dir_ + "/Nembra");
    clock_.Set(LocalMs(2024, 11, 22, 9, 5, 3, 42));
    // The fixture's clock is installed by address, so TearDown must clear it before clock_ is
    // destroyed.
    SetClock(&clock_);
    TLogSettings quiet;
    quiet.screen = llNone;
    ApplyLogSettings(quiet);
  }
  void TearDown() override {
    // Settings, default file and clock are process-wide; resetting them keeps one test's state out
    // of the next.
    ApplyLogSettings(TLogSettings{});
    SetDefaultLogFile("");
    SetClock(nullptr);
    FlushLog();  // the writer may still be making this folder's files
    fs::remove_all(dir_);
  }
  std::string dir_;
  TManualClock clock_;
};

TEST_F(CommonLog, LevelsTable) {
  struct Case {
    TLogLevel level;
    bool general, info, error;
  };
  const Case cases[] = {
      {llNone, false, false, false}, {llErrors, true, false, true}, {llAll, true, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(LogLevelAllows(c.level, ltGeneral), c.general) << int(c.level);
    EXPECT_EQ(LogLevelAllows(c.level, ltInfo), c.info) << int(c.level);
    EXPECT_EQ(LogLevelAllows(c.level, ltError), c.error) << int(c.level);
  }
}

TEST_F(CommonLog, FileLinesWithTimestampCrLfAndLiteralPercent) {
  // Asking for the name already makes the date folder, as the next check shows before any write.
  const std::string file = GetLogFileName("Ordalis");
  EXPECT_EQ(file, dir_ + "/Nembra/LOGS/2024-11-22/2024-11-22_Ordalis.log");
  EXPECT_TRUE(fs::is_directory(dir_ + "/Nembra/LOGS/2024-11-22"));
  WriteLog(file, "Service started:", ltGeneral);
  // With no arguments the text stays literal: "%s" is kept and a lone '%' too.
  WriteLog(file, "100% done %s", {}, ltInfo);
  // "%d" takes the integer and "%s" the string, in order; "%%" becomes one '%'.
  WriteLog(file, "[%d] %s: 50%%", {std::int64_t{1732248303042}, std::string("Ping")}, ltInfo);
  // The embedded newline is written unchanged; only the line's end becomes CRLF.
  WriteLog(file, "first\nsecond", ltError);
  EXPECT_EQ(ReadFile(file),
            "[2024-11-22 09:05:03.042]: Service started:\r\n"
            "[2024-11-22 09:05:03.042]: 100% done %s\r\n"
            "[2024-11-22 09:05:03.042]: [1732248303042] Ping: 50%\r\n"
            "[2024-11-22 09:05:03.042]: first\nsecond\r\n");
}

// Placeholders take the arguments in order; "%%" is a percent sign; anything else after a
// percent sign, a placeholder without an argument left and an argument's own text stay as
// they are.
TEST(CommonFormatText, PlaceholdersAndLiteralPercentSigns) {
  struct Case {
    const char* format;
    TLogArgs args;
    const char* text;
  };
  // Worked cases: "%%%d" with 7 gives '%' from "%%", then "%d" takes 7, so "%7". "%x%d" keeps "%x"
  // and gives 3 to "%d". "%%%" gives '%' plus the trailing lone '%', so "%%".
  const Case cases[] = {
      {"a%sb%dc", {std::string("X"), std::int64_t{5}}, "aXb5c"},
      {"%d%d", {std::int64_t{-1}, std::int64_t{2}}, "-12"},
      {"%%d", {std::int64_t{1}}, "%d"},
      {"%%%d", {std::int64_t{7}}, "%7"},
      {"%x%d", {std::int64_t{3}}, "%x3"},
      {"%s %s", {std::string("one")}, "one %s"},
      {"50%", {std::int64_t{1}}, "50%"},
      {"%%%", {std::int64_t{1}}, "%%"},
      {"%s", {std::string("100%d")}, "100%d"},
      {"", {std::int64_t{1}}, ""},
  };
  // The format is streamed into the failure message so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(FormatText(c.format, c.args), c.text) << c.format;
}

TEST_F(CommonLog, SinkLevelsDecideWhatIsWritten) {
  // Default levels: info stays off the screen but reaches the file.
  ApplyLogSettings(TLogSettings{});
  SetDefaultLogFile(GetLogFileName("Ordalis"));
  // Capture must begin before the writes. The screen line ends in a plain '\n', unlike the file's
  // CRLF.
  testing::internal::CaptureStdout();
  WriteLog("routine", ltInfo);
  WriteLog("started", ltGeneral);
  FlushLog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[2024-11-22 09:05:03.042]: started\n");
  EXPECT_EQ(ReadFile(DefaultLogFile()),
            "[2024-11-22 09:05:03.042]: routine\r\n[2024-11-22 09:05:03.042]: started\r\n");

  // Files at llErrors: a register's info-only file is never created.
  TLogSettings s;
  s.screen = llNone;
  s.file = llErrors;
  ApplyLogSettings(s);
  const std::string kkm = GetLogFileName("kkm_123");
  WriteLog(kkm, "exchange", ltInfo);
  FlushLog();
  // fs::exists does not flush, so FlushLog above keeps a pending write from creating the file
  // after this check.
  EXPECT_FALSE(fs::exists(kkm));
  const std::string proc = GetLogFileName("Ordalis2");
  WriteLog(proc, "general", ltGeneral);
  WriteLog(proc, "failure", ltError);
  EXPECT_EQ(ReadFile(proc),
            "[2024-11-22 09:05:03.042]: general\r\n[2024-11-22 09:05:03.042]: failure\r\n");
}

TEST_F(CommonLog, MidnightRollsRegisterFilesButNotTheStartFiles) {
  // 100 ms before midnight; Advance(200) reaches 00:00:00.100 of the next day, so the second name
  // falls in the next date folder.
  clock_.Set(LocalMs(2024, 11, 22, 23, 59, 59, 900));
  const std::string before = GetLogFileName("kkm_123");
  WriteLog(before, "late", ltInfo);
  clock_.Advance(200);
  const std::string after = GetLogFileName("kkm_123");
  WriteLog(after, "early", ltInfo);
  EXPECT_EQ(before, dir_ + "/Nembra/LOGS/2024-11-22/2024-11-22_kkm_123.log");
  EXPECT_EQ(after, dir_ + "/Nembra/LOGS/2024-11-23/2024-11-23_kkm_123.log");
  EXPECT_EQ(ReadFile(before), "[2024-11-22 23:59:59.900]: late\r\n");
  EXPECT_EQ(ReadFile(after), "[2024-11-23 00:00:00.100]: early\r\n");
  // The storage log keeps the date on which the process started, whatever the clock says.
  const std::string db = DataBaseLogFileName();
  // substr(10) drops the ten-character date prefix of the file name.
  EXPECT_EQ(fs::path(db).filename().string().substr(10), "_DataBase.log");
  // Repeated calls return the same name.
  EXPECT_EQ(db, DataBaseLogFileName());
  EXPECT_NE(db.find("/LOGS/"), std::string::npos);
  EXPECT_EQ(db.find("2024-11-23"), std::string::npos);
}

// Callers do not wait for the disk, yet nothing is lost and each caller's lines keep their
// order within a file; a file or folder taken away while it is in use is made again.
TEST_F(CommonLog, ConcurrentCallersKeepTheirOrderInOneFile) {
  const std::string shared = GetLogFileName("Ordalis");
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread interleaves 400 lines to the shared file with 400 to its own file.
    threads.emplace_back([&, t] {
      const std::string own = GetLogFileName("kkm_" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        WriteLog(shared, "t" + std::to_string(t) + " " + std::to_string(i), ltInfo);
        WriteLog(own, std::to_string(i), ltInfo);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(ReadFile(shared));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    // getline splits on '\n' only, so the '\r' left on each line is matched by the pattern; both
    // numbers must parse.
    ASSERT_EQ(std::sscanf(line.c_str(), "[2024-11-22 09:05:03.042]: t%d %d\r", &t, &i), 2) << line;
    // The line's index must equal that thread's next expected one, so a lost, doubled or reordered
    // line fails here.
    ASSERT_EQ(i, next[t]++) << "thread " << t;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::string expected;
  for (int i = 0; i < kLines; ++i)
    expected += "[2024-11-22 09:05:03.042]: " + std::to_string(i) + "\r\n";
  // One thread's own file holds exactly its lines, in order, and nothing else.
  EXPECT_EQ(ReadFile(GetLogFileName("kkm_3")), expected);

  // The file is removed while the writer may still hold it; the next write must create it anew
  // with only the new line.
  fs::remove(shared);
  WriteLog(shared, "again", ltInfo);
  EXPECT_EQ(ReadFile(shared), "[2024-11-22 09:05:03.042]: again\r\n");
  // The name is given out once per folder; a date folder removed meanwhile is made again.
  fs::remove_all(fs::path(shared).parent_path());
  EXPECT_EQ(GetLogFileName("Ordalis"), shared);
  // The write itself remakes the removed date folder.
  WriteLog(shared, "once more", ltInfo);
  EXPECT_EQ(ReadFile(shared), "[2024-11-22 09:05:03.042]: once more\r\n");
}

TEST_F(CommonLog, LogNamesStayInsideTheDataFolder) {
  for (const char* name : {"../x", "a/b", "", "kkm 1", "..", "x.log"}) {
    // The date is passed explicitly, so only the name is under test: separators, dots, spaces, an
    // empty name and an extension are refused.
    EXPECT_THROW(GetLogFileName(name, "2024-11-22"), EOrdalisError) << name;
  }
  for (const char* date :
       {"../../../x", "2024/11/22", "2024-11-2", "abcd-ef-gh", "2024-11-22/.."}) {
    try {
      GetLogFileName("Ordalis", date);
      ADD_FAILURE() << date;
    } catch (const EOrdalisError& e) {
      // Every refused date raises error code 2.
      EXPECT_EQ(e.Code(), 2);
    }
  }
  // No refused input made anything above the data folder.
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
}

TEST_F(CommonLog, UnwritableDataFolderReportsOnScreenAndCarriesOn) {
  // A plain file where the data folder should be: no folder can be made below it.
  { std::ofstream(dir_ + "/blocker") << "x"; }
  SetDataDir(dir_ + "/blocker/Nembra");
  TLogSettings s;  // screen at llErrors
  ApplyLogSettings(s);
  // A name is still given out; the failure only shows on writing.
  const std::string file = GetLogFileName("Ordalis");
  testing::internal::CaptureStdout();
  WriteLog(file, "lost", ltInfo);
  WriteLog(file, "also lost", ltInfo);
  FlushLog();
  // Each failed write reports once on the screen, and the second write tries again rather than
  // giving up, giving two reports.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[2024-11-22 09:05:03.042]: WriteLogToFile exception [system_error][" + file +
                "]: cannot open the file: Not a directory\n"
                "[2024-11-22 09:05:03.042]: WriteLogToFile exception [system_error][" +
                file + "]: cannot open the file: Not a directory\n");
}

// Graylog needs a socket on 127.0.0.1: run inside a private network namespace
// (scripts/test.sh does).
class CommonLogGraylog : public CommonLog {
 protected:
  void SetUp() override {
    CommonLog::SetUp();
    // A UDP socket on loopback stands in for the Graylog server.
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, read back below with getsockname.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      GTEST_SKIP() << "no loopback interface";
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A 300 ms receive timeout makes Receive return empty instead of blocking.
    timeval tv{0, 300000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    // fd_ stays -1 when the socket could not be made.
    if (fd_ >= 0) close(fd_);
    CommonLog::TearDown();
  }
  // One datagram, or "" when none came within 300 ms.
  std::string Receive() {
    // 65536 bytes hold any UDP datagram.
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(CommonLogGraylog, OneGelfDatagramPerEntry) {
  TLogSettings s;
  s.screen = llNone;
  s.file = llNone;
  s.graylog = llErrors;
  s.graylog_host = "127.0.0.1";
  s.graylog_port = port_;
  s.graylog_stream_name = "ordalis-test";
  ApplyLogSettings(s);
  WriteLog("", "failed\r\nat step 2", ltError);
  const std::string packet = Receive();
  ASSERT_FALSE(packet.empty());
  TJson j = TJson::parse(packet);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The key order is checked, not just the key set.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "host", "short_message", "full_message",
                                            "level", "facility"}));
  EXPECT_EQ(j["version"], "1.1");
  EXPECT_EQ(j["host"], LocalAddress().empty() ? InstanceGUID() : LocalAddress());
  // short_message keeps only the first line; full_message keeps the whole text with its CRLF.
  EXPECT_EQ(j["short_message"], "[2024-11-22 09:05:03.042]: failed");
  EXPECT_EQ(j["full_message"], "[2024-11-22 09:05:03.042]: failed\r\nat step 2");
  // Levels follow syslog severities: 3 for an error, 6 for a general entry below.
  EXPECT_EQ(j["level"], 3);
  EXPECT_EQ(j["facility"], "ordalis-test");

  // If the info entry were sent, the next Receive would return it instead of the general one.
  WriteLog("", "routine", ltInfo);  // held back by llErrors
  WriteLog("", "general", ltGeneral);
  TJson general = TJson::parse(Receive());
  EXPECT_EQ(general["level"], 6);
  EXPECT_EQ(general["short_message"], "[2024-11-22 09:05:03.042]: general");

  // No port or no host: nothing is sent whatever the level says.
  s.graylog = llAll;
  s.graylog_port = 0;
  ApplyLogSettings(s);
  WriteLog("", "x", ltError);
  s.graylog_port = port_;
  s.graylog_host = "";
  ApplyLogSettings(s);
  WriteLog("", "y", ltError);
  EXPECT_EQ(Receive(), "");
}

TEST_F(CommonLog, IdentityValues) {
  const std::string guid = InstanceGUID();
  // 32 upper-case hex characters, the same on each call.
  ASSERT_EQ(guid.size(), 32u);
  EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(InstanceGUID(), guid);
  // LocalAddress is the first of LocalAddresses when there are any, and each parses as IPv4.
  if (!LocalAddresses().empty()) {
    EXPECT_EQ(LocalAddress(), LocalAddresses().front());
  }
  for (const std::string& a : LocalAddresses()) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
  }
  EXPECT_EQ(GetPlatformNames(), std::vector<std::string>{"LINUX"});
}

}  // namespace
}  // namespace ordalis
