// The local OFD's memory of request numbers (repeats and conflicts, its journal) and the
// fault modes that break, slow down, drop or bend an answer, spoken to over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ofd_sim_test_util.h"
#include "uOfdSimMemory.h"

namespace ordalis {
namespace {

namespace pm = proto::message;
using namespace simtest;
using namespace std::chrono_literals;

// The request as the register sends it again from its offline queue: the offline period
// that began at `begin` in its service part.
pm::TRequest WithOfflinePeriod(pm::TRequest r, TDateTime begin) {
  // Takes the request by value, so the caller's copy stays unchanged; the period is one hour long.
  auto& period = r.service.offline_period;
  period.begin_time.FromDateTime(begin);
  period.end_time.FromDateTime(begin.AddHours(1));
  period.SetFieldHasValue(1, true);
  period.SetFieldHasValue(2, true);
  // Presence is flagged on each enclosing message as well: the period, the service part and the
  // request.
  r.service.SetFieldHasValue(4, true);
  r.SetFieldHasValue(6, true);
  return r;
}

pm::TRequest XReport() {
  pm::TRequest r = Command(pm::COMMAND_REPORT);
  r.report.set_report(proto::report::REPORT_X);
  r.report.date_time.FromDateTime(TDateTime::FromParts(2026, 12, 13, 11, 0, 0));
  r.report.SetFieldHasValue(2, true);
  r.SetFieldHasValue(4, true);
  return r;
}

TEST(OfdSimMemory, KeepsTheLast4096Documents) {
  ofdsim::TDocumentMemory memory;
  // Puts 4097 numbers into a memory of 4096: number 1, the oldest, is pushed out while 2 and 4097
  // remain.
  for (int n = 1; n <= 4097; ++n)
    memory.Remember(static_cast<std::uint16_t>(n), {"d" + std::to_string(n), "a"});
  EXPECT_EQ(memory.Find(1), nullptr);
  ASSERT_NE(memory.Find(2), nullptr);
  EXPECT_EQ(memory.Find(2)->digest, "d2");
  ASSERT_NE(memory.Find(4097), nullptr);
}

TEST_F(OfdSimExchange, RequestNumbersAreRememberedWithTheirAnswers) {
  const std::string first = Send(Sale(100, 0), kToken, kKkm, 5);
  ASSERT_EQ(Decode(first).response.result.result_code, 0u);

  // The same document again as a re-send carries it (an offline period, the check link in
  // printed_ticket): the same answer to the byte, and nothing moves.
  pm::TRequest again = WithOfflinePeriod(Sale(100, 0), TDateTime::FromParts(2026, 12, 13, 10, 0));
  // The resend differs in its service part and printed_ticket, yet counts as the same document, so
  // these parts do not enter what identifies it.
  again.ticket.set_printed_ticket("http://127.0.0.1/?&i=1001");
  EXPECT_EQ(Hex(Send(again, kToken, kKkm, 5)), Hex(first));

  // Another document under that number is refused and changes nothing either.
  const TAnswer conflict = Decode(Send(Sale(200, 0), kToken, kKkm, 5));
  EXPECT_EQ(conflict.response.command, pm::COMMAND_TICKET);
  EXPECT_EQ(conflict.response.result.result_code, kOfdSimConflictCode);
  EXPECT_EQ(conflict.response.result.result_text, "request number 5 belongs to another document");
  EXPECT_FALSE(conflict.response.GetFieldHasValue(3));

  // Requests that are no documents are never remembered.
  EXPECT_EQ(Decode(Send(Command(pm::COMMAND_INFO), kToken, kKkm, 5)).response.result.result_code,
            0u);

  const TOfdSimRegisterState state = *sim_->GetRegister(kKkm);
  EXPECT_EQ(state.documents, 1u);
  // 1500 configured plus the one sale of 100; the repeat and the conflict added nothing.
  EXPECT_EQ(state.data.cash_sum, TCurrency::FromUnits(1600));
  EXPECT_EQ(sim_->RepeatCount(kKkm), 1u);
  EXPECT_EQ(sim_->ConflictCount(kKkm), 1u);
  const std::vector<TOfdSimDocument> docs = sim_->Documents(kKkm);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].req_num, 5);
  EXPECT_EQ(docs[0].command, pm::COMMAND_TICKET);
  // The configured closed shift is 41, so the receipt opened shift 42.
  EXPECT_EQ(docs[0].shift_number, 42u);
  EXPECT_EQ(docs[0].document_number, std::optional<std::uint64_t>(1));
  EXPECT_EQ(docs[0].fiscal_number, "700000001");
  // The digest is 64 lowercase hex characters.
  EXPECT_EQ(docs[0].digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(docs[0].digest.size(), 64u);
}

TEST_F(OfdSimExchange, CommitAndDropKeepsTheDocumentForItsRepeat) {
  TOfdSimFault drop;
  // The simulator commits the document and then closes without answering; times = 1 limits this to
  // the first request.
  drop.breakage = TOfdSimBreak::CommitAndDrop;
  drop.delay_ms = 50;
  drop.times = 1;
  sim_->SetFault(kKkm, drop);
  // An empty string is what Send gives back when the connection closed without an answer.
  EXPECT_EQ(Send(Sale(100, 0), kToken, kKkm, 9), "");
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 1u);

  // Sent again under its number, the document gets the answer that was dropped.
  const TAnswer a = Decode(Send(Sale(100, 0), kToken, kKkm, 9));
  EXPECT_EQ(a.response.result.result_code, 0u);
  EXPECT_EQ(a.response.ticket.ticket_number, "700000001");
  EXPECT_EQ(sim_->GetRegister(kKkm)->documents, 1u);
  EXPECT_EQ(sim_->RepeatCount(kKkm), 1u);
  ASSERT_EQ(sim_->Documents(kKkm).size(), 1u);
  EXPECT_EQ(sim_->Documents(kKkm)[0].fiscal_number, "700000001");
}

TEST_F(OfdSimExchange, ResentDocumentsCanBeRefusedForGood) {
  TOfdSimFault refuse;
  // No times is set, so the refusal holds for both attempts below.
  refuse.resend_result_code = 11;
  refuse.resend_result_text = "offline documents are not accepted";
  sim_->SetFault(kKkm, refuse);
  const pm::TRequest resend =
      WithOfflinePeriod(Sale(100, 0), TDateTime::FromParts(2026, 12, 13, 9, 0));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TAnswer a = Decode(Send(resend, kToken, kKkm, 3));
    EXPECT_EQ(a.response.result.result_code, 11u);
    EXPECT_EQ(a.response.result.result_text, "offline documents are not accepted");
    EXPECT_FALSE(a.response.GetFieldHasValue(3));
  }
  // Online requests carry the zero date of the offline period and are served.
  const pm::TRequest online = WithOfflinePeriod(Sale(100, 0), TDateTime::FromParts(1970, 1, 1));
  EXPECT_EQ(Decode(Send(online, kToken, kKkm, 4)).response.result.result_code, 0u);
  ASSERT_EQ(sim_->Documents(kKkm).size(), 1u);
  // Only the online request, number 4, was stored; the refused resends left no document.
  EXPECT_EQ(sim_->Documents(kKkm)[0].req_num, 4);
}

// Answers the register must not accept: the document is committed all the same, and the
// new token in their header stays the OFD's own only when the answer is whole.
TEST_F(OfdSimExchange, AnswersWithTheWrongCommandOrWithoutTheirPart) {
  struct TCase {
    const char* name;
    pm::TRequest request;
    // A value of -1 keeps the request's own command in the answer.
    int answer_command;
    bool drop_part;
    int part_field;  // the answer's part of the request's command
  };
  const std::vector<TCase> cases = {
      {"ticket answered as info", Sale(100, 0), pm::COMMAND_INFO, false, 3},
      {"ticket without its ticket part", Sale(100, 0), -1, true, 3},
      {"report without its report part", XReport(), -1, true, 4},
  };
  // Each case pre-increments to a new number, 21, 22 and 23, then resends under that same number.
  std::uint16_t number = 20;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TOfdSimFault fault;
    fault.answer_command = c.answer_command;
    fault.drop_part = c.drop_part;
    // The new token rides in the bent answer; since the register must not accept that answer, the
    // simulator keeps the old token, as the resend with kToken shows.
    fault.new_token = 0x0A0B0C0D;
    fault.times = 1;
    sim_->SetFault(kKkm, fault);
    const std::uint32_t documents = sim_->GetRegister(kKkm)->documents;
    const TAnswer bent = Decode(Send(c.request, kToken, kKkm, ++number));
    EXPECT_EQ(bent.header.token, 0x0A0B0C0Du);
    EXPECT_EQ(bent.response.result.result_code, 0u);
    EXPECT_EQ(bent.response.command, c.answer_command >= 0 ? c.answer_command : c.request.command);
    EXPECT_EQ(bent.response.GetFieldHasValue(c.part_field), !c.drop_part);
    // The bent answer still committed exactly one document.
    EXPECT_EQ(sim_->GetRegister(kKkm)->documents, documents + 1);

    // Sent again with the old token, the document gets its proper answer.
    const TAnswer proper = Decode(Send(c.request, kToken, kKkm, number));
    EXPECT_EQ(proper.header.token, kToken);
    EXPECT_EQ(proper.response.result.result_code, 0u);
    EXPECT_EQ(proper.response.command, c.request.command);
    EXPECT_TRUE(proper.response.GetFieldHasValue(c.part_field));
  }
  // One repeat per case, from the proper resends.
  EXPECT_EQ(sim_->RepeatCount(kKkm), 3u);
}

TEST_F(OfdSimExchange, NewTokenInABrokenAnswerIsNotKept) {
  for (TOfdSimBreak b :
       {TOfdSimBreak::OversizedHeader, TOfdSimBreak::ShortHeaderSize, TOfdSimBreak::Garbage}) {
    TOfdSimFault fault;
    fault.breakage = b;
    fault.new_token = 0x0A0B0C0D;
    fault.times = 1;
    sim_->SetFault(kKkm, fault);
    const std::string raw = Send(Sale(100, 0));
    // 18 bytes is the header, enough to read the token even from a broken frame.
    ASSERT_GE(raw.size(), 18u);
    EXPECT_EQ(ofdsim::DecodeFrameHeader(raw).token, 0x0A0B0C0Du);
  }
  // After all three broken answers the register still holds its old token, and the following sale
  // with it succeeds.
  EXPECT_EQ(sim_->GetRegister(kKkm)->data.token, kToken);
  EXPECT_EQ(Decode(Send(Sale(100, 0))).response.result.result_code, 0u);
}

TEST_F(OfdSimExchange, TrickledAnswerArrivesWholeAndSlowly) {
  TOfdSimFault trickle;
  trickle.breakage = TOfdSimBreak::Trickle;
  trickle.trickle_ms = 3;
  sim_->SetFault(kKkm, trickle);
  const auto started = std::chrono::steady_clock::now();
  const std::string raw = Send(Sale(100, 0));
  const auto took = std::chrono::steady_clock::now() - started;
  const TAnswer a = Decode(raw);
  EXPECT_EQ(a.response.ticket.ticket_number, "700000001");
  // Trickle spaces the bytes trickle_ms apart, so n bytes take at least n - 1 gaps: a 200-byte
  // answer needs at least 597 ms.
  EXPECT_GE(took, std::chrono::milliseconds(3) * (raw.size() - 1));
}

TEST(OfdSimJournal, OneLinePerCommitRepeatAndConflict) {
  REQUIRE_PRIVATE_NETWORK();
  // The manual clock fixes the time, so every journal line carries the same time stamp.
  TManualClock clock(TDateTime::FromParts(2026, 12, 13, 10, 30, 0).ToUnixMs());
  SetClock(&clock);
  // Restores the real clock on any exit from the test, including a failed ASSERT.
  struct TRestoreClock {
    ~TRestoreClock() { SetClock(nullptr); }
  } restore;
  const std::string path =
      (std::filesystem::temp_directory_path() / "ofd-sim-journal-test.jsonl").string();
  // Removes a journal left by an earlier run so only this run's lines are read.
  std::filesystem::remove(path);
  TOfdSimOptions options;
  // Port 0 lets the system pick a free port, read back through sim.Port().
  options.port = 0;
  options.registers.push_back(ConfiguredRegister());
  options.journal_file = path;
  TOfdSimulator sim(options);
  sim.Start();
  auto send = [&](const pm::TRequest& r, std::uint16_t n) {
    return Decode(Exchange(sim.Port(), Frame(kKkm, kToken, n, r)));
  };
  // Sends a commit, a repeat, a conflict and an INFO request; only the first three are journaled.
  send(Sale(100, 0), 1);
  send(Sale(100, 0), 1);
  send(Sale(300, 0), 1);
  send(Command(pm::COMMAND_INFO), 2);
  const std::string digest = sim.Documents(kKkm).at(0).digest;
  // The conflicting sale's digest appears as digest on the conflict line, while known_digest holds
  // the stored one.
  const std::string other = ofdsim::DocumentDigest(Sale(300, 0));

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string common =
      R"("ofd_id":7,"req_num":1,"command":1,"shift_number":42,"document_number":1,)";
  const std::string time = R"({"time":"2026-12-13 10:30:00.000",)";
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                time + R"("event":"commit",)" + common +
                    R"("fiscal_number":"700000001","digest":")" + digest + R"(","result_code":0})",
                time + R"("event":"repeat",)" + common +
                    R"("fiscal_number":"700000001","digest":")" + digest + R"(","result_code":0})",
                time + R"("event":"conflict",)" + common + R"("fiscal_number":"","digest":")" +
                    other + R"(","known_digest":")" + digest + R"(","result_code":3})",
            }));
  // Stopped before the file is removed.
  sim.Stop();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ordalis
