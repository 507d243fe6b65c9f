// Request bodies that the service and end-to-end suites both send.
#pragma once

#include <cstdint>
#include <string>

#include "uJson.h"

namespace ordalis::test {

// A one-line cash sale of `sum` on register `ofd_id`, paid exactly, by the operator `pin`.
inline TJson CashSaleRequest(const std::string& pin, std::uint32_t ofd_id, double sum) {
  TJson body = TJson::parse(R"({"operation": 2,
    "items": [{"type": 1, "commodity": {"name": "Bread", "section_code": "1",
               "measure_unit_code": "796", "quantity": 1, "price": 0, "sum": 0}}],
    "payments": [{"type": 0, "sum": 0}], "amounts": {"total": 0}})");
  body["pin"] = pin;
  body["kkm_ofd_id"] = ofd_id;
  for (auto* f : {&body["items"][0]["commodity"]["price"], &body["items"][0]["commodity"]["sum"],
                  &body["payments"][0]["sum"], &body["amounts"]["total"]})
    *f = sum;
  return body;
}

}  // namespace ordalis::test
