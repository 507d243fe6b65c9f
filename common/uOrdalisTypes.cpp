/*
 * Builds the two built-in OFD endpoints and the base defaults of the settings record.
 */
#include "uOrdalisTypes.h"

namespace ordalis {

TOfdEndpointSettings DefaultProductionOfd() {
  TOfdEndpointSettings s;
  s.port = 7777;
  s.proxy_port = 7778;
  return s;
}

TOfdEndpointSettings DefaultTestOfd() {
  TOfdEndpointSettings s;
  s.host = "127.0.0.1";
  s.port = 7777;
  s.consumer_address = "http://127.0.0.1";
  return s;
}

// Sets only http_port through db_name_ordalis, clearing the database credentials; the Graylog keys
// and later keys keep their values.
void TOrdalisSettings::SetDefaults() {
  http_port = 8080;
  log_level_to_file = llAll;
  log_level_to_screen = llErrors;
  log_level_to_graylog = llAll;
  db_driver = "SQLite";
  db_host = "127.0.0.1";
  db_port = 0;
  db_username.clear();
  db_password.clear();
  db_name_ordalis = "ORDLS";
}

}  // namespace ordalis
