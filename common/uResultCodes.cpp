/*
 * Maps numeric result codes to their names and builds the display text of errors. ResultCodeNames
 * is indexed directly by code, so each string's position must match the header constant of the
 * same number. ResultCodeName and EOrdalisError::Text both read the table only after checking the
 * code against kResultCodeCount; they differ only in what they return outside it. ErrorClassName
 * turns a caught exception's runtime type into a bare class name for log lines, using the C++ ABI
 * demangler.
 */
#include "uResultCodes.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ordalis {

// Position is the mapping: inserting or removing one entry shifts every later name onto the wrong
// code, so numbers without a constant keep an empty placeholder. The declared size
// kResultCodeCount makes a list longer than 95 entries fail to compile. Example: index 93 gives
// "idempotency_key_mismatch", which matches rcIdempotencyKeyMismatch.
const char* const ResultCodeNames[kResultCodeCount] = {
    "ok",                                                   // 0
    "unknown_result",                                       // 1
    "invalid_fields",                                       // 2
    "method_not_found",                                     // 3
    "method_execution_exception",                           // 4
    "invalid_access_code",                                  // 5
    "settings_save_error",                                  // 6
    "kkm_save_error",                                       // 7
    "kkm_reginfo_request_error",                            // 8
    "invalid_kkm_vendor_id",                                // 9
    "kkm_delete_error",                                     // 10
    "access_code_incorrect",                                // 11
    "access_code_already_used",                             // 12
    "operator_save_error",                                  // 13
    "operator_update_error",                                // 14
    "invalid_operator_code",                                // 15
    "operator_delete_error",                                // 16
    "invalid_kkm_credentials",                              // 17
    "kkm_in_offline_mode_too_long",                         // 18
    "db_error",                                             // 19
    "connection_error",                                     // 20
    "protobuf_serialization_error",                         // 21
    "save_error",                                           // 22
    "send_error",                                           // 23
    "receive_error",                                        // 24
    "kkm_vendor_id_mismatch",                               // 25
    "kkm_shift_state_is_opened",                            // 26
    "kkm_status_is_ready_to_use",                           // 27
    "protobuf_deserialization_error",                       // 28
    "operation_failed",                                     // 29
    "forced_offline_mode",                                  // 30
    "shift_duration_is_too_long",                           // 31
    "invalid_shift_number",                                 // 32
    "report_not_found",                                     // 33
    "invalid_report_type",                                  // 34
    "kkm_shift_state_is_not_opened",                        // 35
    "invalid_local_date",                                   // 36
    "operation_not_found",                                  // 37
    "kkm_address_is_already_in_use",                        // 38
    "invalid_operator_role",                                // 39
    "kkm_ofd_id_is_already_in_use",                         // 40
    "kkm_vendor_id_is_already_in_use",                      // 41
    "invalid_token",                                        // 42
    "transaction_not_found",                                // 43
    "items_list_undefined",                                 // 44
    "items_list_is_empty",                                  // 45
    "item_commodity_undefined",                             // 46
    "quantity_value_is_negative",                           // 47
    "item_discount_undefined",                              // 48
    "item_markup_undefined",                                // 49
    "unknown_item_type",                                    // 50
    "amounts_undefined",                                    // 51
    "amounts_total_is_negative",                            // 52
    "money_value_is_negative",                              // 53
    "total_sum_is_negative",                                // 54
    "card_sum_is_greater_than_total",                       // 55
    "paid_sum_is_negative",                                 // 56
    "paid_sum_is_less_than_total",                          // 57
    "not_enough_cash",                                      // 58
    "discount_sum_is_greater_than_total",                   // 59
    "taxation_type_is_incorrect",                           // 60
    "invalid_kkm_ofd_id",                                   // 61
    "kkm_is_blocked",                                       // 62
    "discount_sum_is_negative",                             // 63
    "markup_sum_is_negative",                               // 64
    "discount_and_markup_are_mutually_exclusive",           // 65
    "operation_in_progress",                                // 66
    "kkm_has_offline_queue",                                // 67
    "kkm_locked_due_to_values_conflict",                    // 68
    "kkm_is_busy_too_long",                                 // 69
    "kkm_is_not_initialized",                               // 70
    "kkm_access_denied",                                    // 71
    "kkm_invalid_bindings",                                 // 72
    "source_object_deserialization_error",                  // 73
    "",                                                     // 74 (unused)
    "",                                                     // 75 (unused)
    "kkm_shift_is_not_closed",                              // 76
    "same_taxpayer_and_customer",                           // 77
    "invalid_ofd_uid",                                      // 78
    "",                                                     // 79 (unused)
    "",                                                     // 80 (unused)
    "measure_unit_code_is_empty",                           // 81
    "section_code_is_empty",                                // 82
    "invalid_kkm_ofd",                                      // 83
    "invalid_ofd_response",                                 // 84
    "",                                                     // 85 (unused)
    "db_error_duplicates",                                  // 86
    "",                                                     // 87 (unused)
    "items_taxes_and_ticket_taxes_are_mutually_exclusive",  // 88
    "tax_percentage_is_already_present",                    // 89
    "",                                                     // 90 (unused)
    "ofd_list_is_empty",                                    // 91
    "",                                                     // 92
    "idempotency_key_mismatch",                             // 93
    "request_body_too_large",                               // 94
};

std::string ResultCodeName(int code) {
  // The check on both ends matters because the parameter is a signed int, so negative values must
  // not index the array. Example: 57 returns "paid_sum_is_less_than_total"; a placeholder index
  // returns its empty text.
  if (code >= 0 && code < kResultCodeCount) return ResultCodeNames[code];
  // Codes outside 0..94 still get a readable name. An 8-bit TResultCode can reach here with
  // 95..255. Example: 200 gives "unknown_error: 200" and -1 gives "unknown_error: -1".
  return "unknown_error: " + std::to_string(code);
}

std::string EOrdalisError::Text() const {
  // has_message_ was fixed at construction from a non-empty message, so what() is returned only
  // when the thrower supplied text.
  if (has_message_) return what();
  // Same bounds as ResultCodeName, but outside the table this falls through to empty text instead
  // of the "unknown_error" form. Example: EOrdalisError(200).Text() is empty, while
  // ResultCodeName(200) is not.
  if (code_ >= 0 && code_ < kResultCodeCount) return ResultCodeNames[code_];
  return std::string();
}

std::string ErrorClassName(const std::exception& e) {
  // typeid on a reference to a polymorphic type yields the dynamic type, so an EOrdalisError
  // caught as std::exception reports its own mangled name.
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a buffer allocated with malloc, hence std::free as the deleter; the
  // unique_ptr releases it on every path out of the function.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // A status of 0 with a non-null buffer means demangling succeeded; otherwise the raw mangled
  // name is used rather than failing.
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Only the last "::" counts. Example: "ordalis::EOrdalisError" becomes "EOrdalisError"; a name
  // without "::" is returned whole.
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

}  // namespace ordalis
