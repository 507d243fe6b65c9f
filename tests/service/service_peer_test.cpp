// Peer packets, the busy list and the settings file, without sockets: datagrams go straight
// into the packet handler.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "service_test_util.h"
#include "uClock.h"
#include "uMainThread.h"
#include "uOrdalis.h"
#include "uPeerCipher.h"

namespace ordalis {
namespace {

constexpr const char* kPeerGuid = "0123456789ABCDEF0123456789ABCDEF";

std::string Packet(int type, const std::string& body, const std::string& sender = kPeerGuid,
                   const std::string& receiver = kPeerGroupId) {
  TUDPPacket p;
  p.command_type = static_cast<TUDPCommandType>(type);
  p.guid_sender = sender;
  p.guid_receiver = receiver;
  p.body = body;
  return ToJson(p);
}

std::string Notify(std::uint32_t ofd_id, int status, const std::string& sender = kPeerGuid,
                   const std::string& receiver = kPeerGroupId) {
  return Packet(
      0, "{\"ofd_id\":" + std::to_string(ofd_id) + ",\"status\":" + std::to_string(status) + "}",
      sender, receiver);
}

using ServicePeer = test::TServiceFixture;

TEST_F(ServicePeer, NotifyPacketsKeepTheBusyList) {
  TOrdalisProcessor p;
  p.UDPRead(Notify(7, 1), "10.0.0.2", 1986);
  p.UDPRead(Notify(7, 1, "FEDCBA9876543210FEDCBA9876543210"), "10.0.0.3", 1986);  // already held
  p.UDPRead(Notify(8, 1, kPeerGuid, "SOMEONE-ELSE"), "10.0.0.2", 1986);           // not our group
  p.UDPRead(Notify(9, 1, InstanceGUID()), "10.0.0.1", 1986);                      // our own echo
  p.UDPRead(Notify(0, 1), "10.0.0.2", 1986);                                      // no register
  p.UDPRead(Notify(10, 7), "10.0.0.2", 1986);                                     // unknown status
  std::vector<TKKMBusyRecord> list = p.BusyListSnapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ofd_id, 7u);
  EXPECT_EQ(list[0].handler_guid, kPeerGuid);
  EXPECT_EQ(list[0].handler_address, "10.0.0.2");
  EXPECT_TRUE(p.isKKMInBusyList(7));
  EXPECT_TRUE(p.CheckBusyList().empty());  // none of them is ours

  // A release counts only from the holder: a stranger's status 0 changes nothing, neither
  // for a peer's entry nor for one of ours.
  p.FKKMList_Add(8, InstanceGUID(), LocalAddress());
  p.UDPRead(Notify(7, 0, "FEDCBA9876543210FEDCBA9876543210"), "10.0.0.3", 1986);
  p.UDPRead(Notify(8, 0), "10.0.0.2", 1986);
  EXPECT_TRUE(p.isKKMInBusyList(7));
  EXPECT_EQ(p.CheckBusyList(), std::vector<std::uint32_t>{8});
  p.UDPRead(Notify(7, 0), "10.0.0.2", 1986);
  EXPECT_FALSE(p.isKKMInBusyList(7));
}

// A holder announces what it holds every 5 s; an entry not heard of for 15 s goes, so that a
// lost release or a forged announcement does not block a register for good.
TEST_F(ServicePeer, ASilentHoldersEntryExpires) {
  TManualClock clock(TDateTime::FromParts(2026, 3, 2, 10, 0, 0).ToUnixMs());
  SetClock(&clock);
  TOrdalisProcessor p;
  p.UDPRead(Notify(3, 1), "10.0.0.2", 1986);
  p.FKKMList_Add(4, InstanceGUID(), LocalAddress());
  clock.Advance(10000);
  p.UDPRead(Notify(3, 1), "10.0.0.2", 1986);  // still at it
  clock.Advance(14999);
  EXPECT_FALSE(p.DropSilentPeers());
  EXPECT_FALSE(p.TakeKKM(3, std::chrono::milliseconds(0)));
  clock.Advance(1);
  EXPECT_TRUE(p.TakeKKM(3, std::chrono::milliseconds(0)));  // the silent entry went first
  const std::vector<std::uint32_t> own{4, 3};
  EXPECT_EQ(p.CheckBusyList(), own);  // this instance's own entries never expire
  SetClock(nullptr);
}

TEST_F(ServicePeer, OwnEntriesAreTheOnesCheckBusyListReports) {
  TOrdalisProcessor p;
  p.FKKMList_Add(5, InstanceGUID(), LocalAddress());
  p.FKKMList_Add(6, kPeerGuid, "10.0.0.2");
  p.FKKMList_Add(5, kPeerGuid, "10.0.0.2");
  p.FKKMList_Add(0, InstanceGUID(), LocalAddress());
  EXPECT_EQ(p.CheckBusyList(), std::vector<std::uint32_t>{5});
  EXPECT_EQ(p.BusyListSnapshot().size(), 2u);
  p.FKKMList_Delete(5);
  p.FKKMList_Delete(42);  // absent: nothing
  EXPECT_TRUE(p.CheckBusyList().empty());
  EXPECT_TRUE(p.isKKMInBusyList(6));
}

TEST_F(ServicePeer, TakeKKMWaitsForTheReleaseAndTimesOut) {
  TOrdalisProcessor p;
  p.UDPRead(Notify(3, 1), "10.0.0.2", 1986);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.TakeKKM(3, std::chrono::milliseconds(150)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  auto taken =
      std::async(std::launch::async, [&] { return p.TakeKKM(3, std::chrono::seconds(20)); });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  start = std::chrono::steady_clock::now();
  p.UDPRead(Notify(3, 0), "10.0.0.2", 1986);  // the peer releases it
  EXPECT_TRUE(taken.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(p.CheckBusyList(), std::vector<std::uint32_t>{3});
}

// Threads waiting for a register get it in the order they came; one that gives up at the
// head of the line passes it on to the next.
TEST_F(ServicePeer, WaitersGetARegisterInTheOrderTheyCame) {
  using std::chrono::milliseconds;
  TOrdalisProcessor p;
  ASSERT_TRUE(p.TakeKKM(7, milliseconds(1000)));
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  auto arrive = [&](int n, milliseconds patience) {
    threads.emplace_back([&, n, patience] {
      if (!p.TakeKKM(7, patience)) return;
      {
        std::lock_guard lock(m);
        order.push_back(n);
      }
      p.FKKMList_Delete(7);
    });
    while (p.KKMWaiters(7) < static_cast<int>(threads.size()))
      std::this_thread::sleep_for(milliseconds(1));
  };
  arrive(0, milliseconds(100));  // gives up at the head of the line
  for (int n = 1; n <= 4; ++n) arrive(n, milliseconds(20000));
  while (p.KKMWaiters(7) > 4) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(p.isKKMInBusyList(7)) << "still held: nobody took it past the holder";
  p.FKKMList_Delete(7);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(p.KKMWaiters(7), 0);
  EXPECT_FALSE(p.isKKMInBusyList(7));
}

TEST_F(ServicePeer, TwoThreadsNeverHoldOneRegister) {
  TOrdalisProcessor p;
  std::atomic<int> inside{0}, worst{0};
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(p.TakeKKM(11, std::chrono::seconds(20)));
      int now = ++inside;
      worst = std::max(worst.load(), now);
      --inside;
      p.FKKMList_Delete(11);
    }
  };
  std::thread a(work), b(work), c(work);
  a.join(), b.join(), c.join();
  EXPECT_EQ(worst.load(), 1);
}

// Runs the first start of `p` in the fixture's empty folder as the process does (the test
// thread is the main thread) and hands it `packets` from a peer while it waits.
void FirstStart(TOrdalisProcessor& p, const std::vector<std::string>& packets) {
  BecomeMainThread();
  std::thread peer([&] {
    while (!p.IsAwaitingSettings()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const std::string& packet : packets)
      RunOnMainThread([&] { p.UDPRead(packet, "10.0.0.2", 1986); });
  });
  p.Create();
  peer.join();
  ResignMainThread();
}

TMasterHostResponse PeerSettings() {
  TMasterHostResponse answer;
  answer.Settings.SetDefaults();
  answer.Settings.http_port = 18080;
  answer.Settings.log_level_to_screen = llNone;
  answer.Settings.graylog_stream_name = "from-peer";
  return answer;
}

TEST_F(ServicePeer, SettingsAreTakenFromAPeerOnlyWhileWaitingForThem) {
  TMasterHostResponse answer = PeerSettings();
  TOrdalisProcessor p;
  // Foreign, damaged and own answers change nothing; the first good one is taken.
  FirstStart(p, {Packet(1, ""),  // another instance that waits gets nothing from this one
                 Packet(2, "%%% not base64 %%%"),
                 Packet(2, PeerEncrypt(ToJson(answer), "another password")),
                 Packet(2, PeerEncrypt("{not json", kDefaultPeerPassword)),
                 Packet(2, PeerEncrypt(ToJson(answer), kDefaultPeerPassword), InstanceGUID()),
                 Packet(2, PeerEncrypt(ToJson(answer), kDefaultPeerPassword))});
  EXPECT_TRUE(p.IsSlave());
  EXPECT_EQ(p.Settings().http_port, 18080);
  EXPECT_EQ(p.Settings().graylog_stream_name, "from-peer");
  const std::string file = test::ReadFile("Ordalis.conf");
  EXPECT_EQ(file, ToJson(answer.Settings, true));
  std::string log = OrdalisLog();
  EXPECT_NE(log.find("TOrdalisProcessor.UDPRead exception: [EPeerCipherError] invalid Base64"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TOrdalisProcessor.UDPRead exception: [EJsonDeserializationError]"),
            std::string::npos);
  EXPECT_NE(log.find("]: WARNING! The peer link uses the public default group password"),
            std::string::npos);
  EXPECT_NE(log.find("TOrdalisProcessor.UDPRead: settings request from 10.0.0.2 not answered "
                     "(waiting for settings)"),
            std::string::npos);
  EXPECT_EQ(log.find("DoSendMasterHostResponse"), std::string::npos);

  // Running, it keeps its own settings whatever arrives.
  answer.Settings.db_host = "10.9.9.9";
  p.UDPRead(Packet(2, PeerEncrypt(ToJson(answer), kDefaultPeerPassword)), "10.0.0.3", 1986);
  EXPECT_EQ(p.Settings().db_host, "127.0.0.1");
  EXPECT_EQ(test::ReadFile("Ordalis.conf"), file);
  EXPECT_NE(OrdalisLog().find("TOrdalisProcessor.UDPRead: settings answer from 10.0.0.3 ignored "
                              "(not waiting for one)"),
            std::string::npos);
}

// A deployment that leaves the public password gives it to a new instance before its first
// start, in the environment or in a file beside the settings file.
TEST_F(ServicePeer, AGroupPasswordGivenBeforeTheFirstStart) {
  const TMasterHostResponse answer = PeerSettings();
  struct TCase {
    const char* variable;  // nullptr: the file
    std::string file, password;
  } cases[] = {{"group secret one", "", "group secret one"},
               {nullptr, "  group secret two \r\nignored\n", "group secret two"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.password);
    std::filesystem::remove("Ordalis.conf");
    if (c.variable)
      setenv(kPeerPasswordVariable, c.variable, 1);
    else
      test::WriteFile(kPeerPasswordFileName, c.file);
    {
      TOrdalisProcessor p;
      FirstStart(p, {Packet(2, PeerEncrypt(ToJson(answer), kDefaultPeerPassword)),
                     Packet(2, PeerEncrypt(ToJson(answer), c.password))});
      EXPECT_EQ(p.Settings().http_port, 18080);
      EXPECT_EQ(p.Settings().peer_password, c.password);
    }
    unsetenv(kPeerPasswordVariable);
    std::filesystem::remove(kPeerPasswordFileName);
    TOrdalisSettings stored;
    ASSERT_TRUE(SettingsLoadFromFile(stored, "Ordalis.conf"));
    EXPECT_EQ(stored.peer_password, c.password);
  }
  EXPECT_EQ(OrdalisLog().find("WARNING! The peer link uses the public default group password"),
            std::string::npos);
}

TEST_F(ServicePeer, SettingsFileIsOwnerOnlyAndMissingKeysReadAsZero) {
  TOrdalisSettings s;
  s.SetDefaults();
  s.db_password = "secret";
  ASSERT_TRUE(SettingsSaveToFile(s, "Ordalis.conf"));
  struct stat st {};
  ASSERT_EQ(stat("Ordalis.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  TOrdalisSettings back;
  ASSERT_TRUE(SettingsLoadFromFile(back, "Ordalis.conf"));
  EXPECT_EQ(ToJson(back), ToJson(s));

  test::WriteFile("partial.conf", "\xEF\xBB\xBF{\"HTTP_PORT\": 9090, \"graylog_host\": \"g\"}");
  TOrdalisSettings partial;
  ASSERT_TRUE(SettingsLoadFromFile(partial, "partial.conf"));
  EXPECT_EQ(partial.http_port, 9090);
  EXPECT_EQ(partial.graylog_host, "g");
  EXPECT_EQ(partial.db_driver, "");
  EXPECT_EQ(partial.log_level_to_file, llNone);

  EXPECT_FALSE(SettingsLoadFromFile(partial, "absent.conf"));
  test::WriteFile("broken.conf", "{\"http_port\": \"eighty\"}");
  EXPECT_FALSE(SettingsLoadFromFile(partial, "broken.conf"));
  EXPECT_NE(OrdalisLog().find("TOrdalisSettingsHelper.LoadFromFile exception: "
                              "[EJsonDeserializationError]"),
            std::string::npos);
  EXPECT_FALSE(SettingsSaveToFile(s, "no-such-dir/Ordalis.conf"));
}

TEST_F(ServicePeer, OFDListLookup) {
  TOrdalisProcessor p;
  p.AddOFD(kProductionOfdUid, "Казахтелеком", "", 7777, "KTC", "", {});
  p.AddOFD(kTestOfdUid, "Казахтелеком - test", "127.0.0.1", 7777, "KTC", "http://127.0.0.1", {});
  EXPECT_EQ(p.GetOFDByUID("").uid, kProductionOfdUid);
  TOfdRecord test = p.GetOFDByUID("4c49a0cb1dd4413387f6e6199cbb1b2a");
  EXPECT_EQ(test.name, "Казахтелеком - test");
  EXPECT_EQ(test.host, "MTI3LjAuMC4x");
  try {
    p.GetOFDByUID("0000");
    FAIL() << "no error";
  } catch (const EOrdalisError& e) {
    EXPECT_EQ(e.Code(), rcInvalidOfdUid);
  }
}

}  // namespace
}  // namespace ordalis
