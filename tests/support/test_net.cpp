/*
 * Reads the namespace's interface list, skipping its two header lines, and returns true only when
 * at least one interface is listed and every listed one is "lo"; an unreadable or empty list gives
 * false.
 */
#include "test_net.h"

#include <fstream>
#include <string>

namespace ordalis::test {

bool InPrivateNetwork() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int lines = 0;
  while (std::getline(dev, line)) {
    if (++lines <= 2) continue;  // two header lines
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
  }
  return lines > 2;
}

}  // namespace ordalis::test
