// Default registration data and the configuration file of the simulated OFD.
#include <strings.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "uOfdSimulator.h"
#include "uProtoJson.h"

namespace ordalis {

namespace {

using TJson = nlohmann::ordered_json;

// Keys are matched without regard to case, as everywhere in the system's JSON.
const TJson* Find(const TJson& object, const char* key) {
  // Returns the first key that matches without regard to case, so "Port" also finds port. A null
  // value counts as absent, so the default stays.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (::strcasecmp(it.key().c_str(), key) == 0 && !it.value().is_null()) return &it.value();
  return nullptr;
}

template <class T>
void Read(const TJson& object, const char* key, T& target) {
  // get<T> throws a nlohmann exception on a type mismatch; OfdSimOptionsFromJson turns it into a
  // runtime_error.
  if (const TJson* v = Find(object, key)) target = v->get<T>();
}

void ReadCurrency(const TJson& object, const char* key, TCurrency& target) {
  // Amounts are JSON numbers converted through FromDouble.
  if (const TJson* v = Find(object, key)) target = TCurrency::FromDouble(v->get<double>());
}

TOfdSimRegister RegisterFromJson(const TJson& j) {
  if (!j.is_object()) throw std::runtime_error("a register entry is not an object");
  const TJson* id = Find(j, "ofd_id");
  if (!id) throw std::runtime_error("a register entry has no ofd_id");
  // Defaults come first and the entry's keys override them, so an entry needs only ofd_id.
  TOfdSimRegister reg = DefaultOfdSimRegister(id->get<std::uint32_t>());
  Read(j, "token", reg.token);
  if (const TJson* info = Find(j, "reg_info")) proto::MessageFromJson(reg.reg_info, *info);
  if (const TJson* ads = Find(j, "ticket_ads")) {
    for (const TJson& a : *ads) {
      TOfdSimAd ad;
      Read(a, "type", ad.type);
      Read(a, "version", ad.version);
      Read(a, "text", ad.text);
      reg.ticket_ads.push_back(ad);
    }
  }
  Read(j, "shift_number", reg.shift_number);
  Read(j, "shift_open", reg.shift_open);
  ReadCurrency(j, "cash_sum", reg.cash_sum);
  if (const TJson* sums = Find(j, "non_nullable_sums")) {
    // The array is read by operation index; a shorter array leaves the remaining slots at their
    // defaults.
    if (!sums->is_array() || sums->size() > 4)
      throw std::runtime_error("non_nullable_sums: up to four amounts, by operation type");
    for (std::size_t i = 0; i < sums->size(); ++i)
      reg.non_nullable_sums[i] = TCurrency::FromDouble((*sums)[i].get<double>());
  }
  return reg;
}

}  // namespace

TOfdSimRegister DefaultOfdSimRegister(std::uint32_t ofd_id) {
  TOfdSimRegister reg;
  reg.ofd_id = ofd_id;
  char serial[32];
  // ofd_id 42 gives serial KTC00000000000042 and FNS id 000000000042.
  std::snprintf(serial, sizeof serial, "KTC%014u", ofd_id);
  char fns[32];
  std::snprintf(fns, sizeof fns, "%012u", ofd_id);
  auto& kkm = reg.reg_info.kkm;
  kkm.set_point_of_payment_number("1");
  kkm.set_terminal_number(std::to_string(ofd_id));
  kkm.set_fns_kkm_id(fns);
  kkm.set_serial_number(serial);
  kkm.set_kkm_id(std::to_string(ofd_id));
  auto& pos = reg.reg_info.pos;
  pos.set_title("Ordalis test point of sale");
  pos.set_address("Almaty, Abay avenue 1");
  auto& org = reg.reg_info.org;
  org.set_title("Ordalis test LLP");
  org.set_address("Almaty, Abay avenue 1");
  org.set_inn("123456789012");
  org.set_taxation_type(100);
  org.set_okved("47190");
  for (int field = 1; field <= 3; ++field) reg.reg_info.SetFieldHasValue(field, true);
  return reg;
}

TOfdSimOptions OfdSimOptionsFromJson(const std::string& text) {
  TOfdSimOptions options;
  // Only nlohmann exceptions are wrapped with the configuration prefix; runtime_errors from the
  // checks here pass through unchanged.
  try {
    const TJson j = TJson::parse(text);
    if (!j.is_object()) throw std::runtime_error("the configuration is not a JSON object");
    Read(j, "host", options.host);
    Read(j, "port", options.port);
    Read(j, "consumer_address", options.consumer_address);
    Read(j, "known_registers_only", options.known_registers_only);
    Read(j, "check_tokens", options.check_tokens);
    Read(j, "io_timeout_ms", options.io_timeout_ms);
    Read(j, "journal_file", options.journal_file);
    if (const TJson* regs = Find(j, "registers")) {
      if (!regs->is_array()) throw std::runtime_error("registers is not an array");
      // Registers keep the order of the file; duplicate ofd_ids are not checked here.
      for (const TJson& r : *regs) options.registers.push_back(RegisterFromJson(r));
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("OFD simulator configuration: ") + e.what());
  }
  return options;
}

}  // namespace ordalis
