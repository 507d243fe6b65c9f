// SQL text helpers shared by the drivers: placeholders, date-time texts, the SQLite password.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "uDBDriver.h"

namespace ordalis {

// Rewrites :pN markers into the driver's style: ":p0 = :p1 or :p0" becomes "$1 = $2 or $1" with
// kDollar or "? = ? or ?" with kQuestion; order gets 0,1,0 and count is 2, one above the highest
// number (0 when none).
std::string ConvertPlaceholders(const std::string& sql, TPlaceholderStyle style,
                                std::vector<int>* order, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int highest = -1;
  const std::size_t n = sql.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = sql[i];
    // Markers inside quotes stay as they are; an unterminated quote copies the rest of the text
    // unchanged.
    if (c == '\'' || c == '"' || c == '`') {
      // Copy a quoted text or identifier whole; a doubled quote stays inside it.
      std::size_t j = i + 1;
      for (; j < n; ++j) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            ++j;
            continue;
          }
          break;
        }
      }
      out.append(sql, i, (j < n ? j + 1 : n) - i);
      i = j;
      continue;
    }
    // The preceding-colon test keeps a cast such as ::p1 as text, and ":p" without a digit is
    // copied unchanged.
    const bool starts_param = c == ':' && i + 2 < n && (sql[i + 1] == 'p' || sql[i + 1] == 'P') &&
                              std::isdigit(static_cast<unsigned char>(sql[i + 2])) &&
                              (i == 0 || sql[i - 1] != ':');
    if (!starts_param) {
      out += c;
      continue;
    }
    std::size_t j = i + 2;
    int num = 0;
    while (j < n && std::isdigit(static_cast<unsigned char>(sql[j])))
      num = num * 10 + (sql[j++] - '0');
    if (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) {
      out.append(sql, i, j - i);  // a longer name such as :p1x is not ours
      i = j - 1;
      continue;
    }
    highest = std::max(highest, num);
    if (order) order->push_back(num);
    switch (style) {
      case TPlaceholderStyle::kNumberedQuestion:
        // Numbered styles are one-based: :p0 becomes ?1 or $1.
        out += '?' + std::to_string(num + 1);
        break;
      case TPlaceholderStyle::kDollar:
        out += '$' + std::to_string(num + 1);
        break;
      case TPlaceholderStyle::kQuestion:
        out += '?';
        break;
    }
    i = j - 1;
  }
  if (count) *count = highest + 1;
  return out;
}

std::string FormatDBDateTime(TDateTime value) { return value.FormatLog(); }

TDateTime ParseDBDateTime(std::string_view text) {
  // Empty text gives a default TDateTime rather than an error.
  if (text.empty()) return TDateTime();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  std::size_t pos = 0;
  // Reads at most `digits` digits and raises on none, so a field may be shorter than its width,
  // such as a one-digit month.
  auto number = [&](std::size_t digits) {
    int v = 0;
    std::size_t k = 0;
    for (; k < digits && pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]));
         ++k, ++pos) {
      v = v * 10 + (text[pos] - '0');
    }
    if (k == 0) throw EDBError("invalid date-time text \"" + std::string(text) + "\"");
    return v;
  };
  auto expect = [&](char a, char b = 0) {
    if (pos >= text.size() || (text[pos] != a && text[pos] != b)) {
      throw EDBError("invalid date-time text \"" + std::string(text) + "\"");
    }
    ++pos;
  };
  y = number(4);
  expect('-');
  mo = number(2);
  expect('-');
  d = number(2);
  // The time part is optional; when present it needs a space or 'T', hours and minutes, with
  // seconds and fraction optional; text after the last field read is never checked.
  if (pos < text.size()) {
    expect(' ', 'T');
    h = number(2);
    expect(':');
    mi = number(2);
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      s = number(2);
    }
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // Fraction digits weigh 100, 10, 1, then 0: ".5" gives 500 ms, ".1234" gives 123.
      int scale = 100;
      while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        ms += (text[pos++] - '0') * scale;
        scale /= 10;
      }
    }
  }
  return TDateTime::FromParts(y, mo, d, h, mi, s, ms);
}

// Only the first word counts, uppercased and cut at 8 letters: "  select 1" is cacheable; a
// statement opening with a comment or WITH is not.
bool IsCacheableStatement(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && word.size() < 8) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  }
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE";
}

std::string SQLitePassword(const std::string& FileName, const std::string& KeyConstant) {
  std::string name = FileName;
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // Drops the first five characters and the ".db": "ORDLS123V1.db" gives "123V1"; a name of 8
  // characters or fewer adds nothing.
  name = name.size() > 8 ? name.substr(5, name.size() - 8) : std::string();
  const std::string text = KeyConstant + name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw EDBError("MD5 digest failed");
  }
  std::string hex;
  char buf[3];
  // Each digest byte becomes two upper-case hex digits, 32 for MD5.
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", digest[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace ordalis
