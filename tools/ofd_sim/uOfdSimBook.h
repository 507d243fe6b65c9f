// Internal: what the simulated OFD keeps per register and how it answers each command.
// Callers hold TOfdSimulator's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uOfdSimMemory.h"
#include "uOfdSimulator.h"

namespace ordalis {

struct TOfdSimulator::TBook {
  explicit TBook(const TOfdSimRegister& reg);

  // Fills the answer of an accepted request and moves the register's state.
  void Apply(const proto::message::TRequest& request, proto::message::TResponse& response,
             const std::string& consumer_address);
  TOfdSimRegisterState State() const;

  TOfdSimRegister data;
  TCurrency revenue;
  TDateTime open_time;
  TDateTime close_time;
  std::array<TCurrency, 4> start_non_nullable_sums{};
  std::uint32_t documents = 0;
  std::uint64_t ticket_seq = 0;
  std::uint32_t last_document_number = 0;

  // Totals since the start, by operation and by placement type.
  std::array<std::uint32_t, 4> tickets_total{};
  std::array<std::uint32_t, 2> placements_total{};

  // Totals of the current shift.
  struct TTicketTally {
    std::uint32_t count = 0;
    std::uint32_t offline_count = 0;
    std::uint32_t lines = 0;
    TCurrency lines_sum;
    TCurrency sum;
    TCurrency discount_sum;
    TCurrency markup_sum;
    TCurrency change_sum;
    std::array<std::uint32_t, 5> payment_count{};
    std::array<TCurrency, 5> payment_sum{};
  };
  struct TPlacementTally {
    std::uint32_t count = 0;
    std::uint32_t offline_count = 0;
    TCurrency sum;
  };
  std::array<TTicketTally, 4> tickets{};
  std::array<TPlacementTally, 2> placements{};

  std::map<int, std::uint32_t> counts;  // decoded requests by command
  std::optional<TOfdSimReceived> last;

  // Committed documents: the remembered ones by request number, and all of them in order.
  ofdsim::TDocumentMemory memory;
  std::vector<TOfdSimDocument> committed;
  std::uint32_t repeats = 0;
  std::uint32_t conflicts = 0;

 private:
  void OpenShift(std::optional<std::uint32_t> number, TDateTime when);
  void CloseShift(std::optional<std::uint32_t> number, TDateTime when);
  void Ticket(const proto::ticket::TTicketRequest& ticket, proto::message::TResponse& response,
              const std::string& consumer_address);
  void MoneyPlacement(const proto::report::TMoneyPlacementRequest& placement);
  // The OFD's own report of the current shift.
  void FillReport(proto::report::TZXReport& report) const;
};

}  // namespace ordalis
