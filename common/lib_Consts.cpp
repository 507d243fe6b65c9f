// The measure unit catalogue and its lookups.
#include "lib_Consts.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace ordalis {

// Each of the 33 codes appears once, so every one of them resolves. An added entry that repeats a
// code would make lookups for that code return empty. Codes are compared as text, so "006" is
// found but "6" is not.
const char* const MeasureUnitsJson = R"json([
    {"name_ru":"Штука","name_kz":"Дана","short_name_kz":"дана","short_name_ru":"шт","code":"796"},
    {"name_ru":"Килограмм","name_kz":"Килограмм","short_name_kz":"кг","short_name_ru":"кг","code":"116"},
    {"name_ru":"Услуга","name_kz":"Қызмет","short_name_kz":"қзм","short_name_ru":"усл","code":"5114"},
    {"name_ru":"Метр","name_kz":"Метр","short_name_kz":"м","short_name_ru":"м","code":"006"},
    {"name_ru":"Литр","name_kz":"Литр","short_name_kz":"л","short_name_ru":"л","code":"112"},
    {"name_ru":"Погонный метр","name_kz":"Өткел қума метр","short_name_kz":"өқм","short_name_ru":"пог.м","code":"021"},
    {"name_ru":"Тонна","name_kz":"Тонна","short_name_kz":"т","short_name_ru":"т","code":"168"},
    {"name_ru":"Час","name_kz":"Сағат","short_name_kz":"сағ","short_name_ru":"ч","code":"356"},
    {"name_ru":"Сутки","name_kz":"Тәулік","short_name_kz":"тлк","short_name_ru":"с","code":"359"},
    {"name_ru":"Неделя","name_kz":"Апта","short_name_kz":"апт","short_name_ru":"нед","code":"360"},
    {"name_ru":"Месяц","name_kz":"Ай","short_name_kz":"ай","short_name_ru":"мес","code":"362"},
    {"name_ru":"Миллиметр","name_kz":"Миллиметр","short_name_kz":"мм","short_name_ru":"мм","code":"003"},
    {"name_ru":"Сантиметр","name_kz":"Сантиметр","short_name_kz":"см","short_name_ru":"см","code":"004"},
    {"name_ru":"Дециметр","name_kz":"Дециметр","short_name_kz":"дм","short_name_ru":"дм","code":"005"},
    {"name_ru":"Единица","name_kz":"Бірлік","short_name_kz":"брл","short_name_ru":"ед","code":"642"},
    {"name_ru":"Километр","name_kz":"Километр","short_name_kz":"км","short_name_ru":"км","code":"008"},
    {"name_ru":"Гектограмм","name_kz":"Гектограмм","short_name_kz":"гг","short_name_ru":"гг","code":"160"},
    {"name_ru":"Миллиграмм","name_kz":"Миллиграмм","short_name_kz":"мг","short_name_ru":"мг","code":"161"},
    {"name_ru":"Метрический карат","name_kz":"Метрлік карат","short_name_kz":"мкар","short_name_ru":"кар","code":"162"},
    {"name_ru":"Грамм","name_kz":"Грамм","short_name_kz":"г","short_name_ru":"г","code":"163"},
    {"name_ru":"Микрограмм","name_kz":"Микрограмм","short_name_kz":"мкг","short_name_ru":"мкг","code":"164"},
    {"name_ru":"Кубический миллиметр","name_kz":"Куб миллиметр","short_name_kz":"мм³","short_name_ru":"мм³","code":"110"},
    {"name_ru":"Миллилитр","name_kz":"Миллилитр","short_name_kz":"мл","short_name_ru":"мл","code":"111"},
    {"name_ru":"Квадратный метр","name_kz":"Шаршы метр","short_name_kz":"м²","short_name_ru":"м²","code":"055"},
    {"name_ru":"Гектар","name_kz":"Гектар","short_name_kz":"га","short_name_ru":"га","code":"059"},
    {"name_ru":"Квадратный километр","name_kz":"Шаршы километр","short_name_kz":"км²","short_name_ru":"км²","code":"061"},
    {"name_ru":"Лист","name_kz":"Парақ","short_name_kz":"прқ","short_name_ru":"лист","code":"625"},
    {"name_ru":"Пачка","name_kz":"Бума","short_name_kz":"бм","short_name_ru":"пач","code":"728"},
    {"name_ru":"Рулон","name_kz":"Орам","short_name_kz":"орам","short_name_ru":"рул","code":"736"},
    {"name_ru":"Упаковка","name_kz":"Орама","short_name_kz":"орм","short_name_ru":"упак","code":"778"},
    {"name_ru":"Бутылка","name_kz":"Бөтелке","short_name_kz":"бөт","short_name_ru":"бут","code":"868"},
    {"name_ru":"Работа","name_kz":"Жұмыс","short_name_kz":"жұм","short_name_ru":"раб","code":"931"},
    {"name_ru":"Метр кубический","name_kz":"Куб метр","short_name_kz":"м³","short_name_ru":"м³","code":"113"}
])json";

namespace {

// The catalogue text never changes, so it is parsed once; every lookup then selects the
// entries whose code matches and answers only for exactly one.
const nlohmann::ordered_json& Catalogue() {
  // A function-local static is built on the first call only, and concurrent first calls wait for
  // that one initialisation, so the text is parsed once per process.
  static const nlohmann::ordered_json units = nlohmann::ordered_json::parse(MeasureUnitsJson);
  return units;
}

// Lower case for ASCII and the Cyrillic block (Russian and Kazakh letters); other text is
// compared as it is.
std::u32string LowerCase(const std::string& s) {
  // The result holds code points, so two texts compare equal only when every decoded character
  // matches after lowering.
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int n = 1;
    // Two- and three-byte UTF-8 sequences are decoded into one code point. Any other byte, or a
    // sequence cut off by the end of the text, is taken alone as its own value. For example, bytes
    // D0 A8 give (0x10 << 6) | 0x28 = U+0428.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    }
    // ASCII letters and the capitals U+0410 to U+042F lie 0x20 below their small forms, so U+0428
    // becomes U+0448. U+0400 to U+040F lie 0x50 below theirs, so U+0401 becomes U+0451.
    if (cp >= 'A' && cp <= 'Z') cp += 0x20;
    else if (cp >= 0x0410 && cp <= 0x042F) cp += 0x20;
    else if (cp >= 0x0400 && cp <= 0x040F) cp += 0x50;
    else if (cp >= 0x0460 && cp <= 0x04BF && cp % 2 == 0 && !(cp >= 0x0482 && cp <= 0x0489))
      cp += 1;
    else if (cp >= 0x04D0 && cp <= 0x04FF && cp % 2 == 0) cp += 1;
    // The extended Cyrillic capitals come in even/odd pairs and have moved to the odd small form
    // here, as U+049A to U+049B or U+04D8 to U+04D9. U+0482 to U+0489 are left as they are.
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

// Scans the whole catalogue instead of stopping at the first match, so a repeated code is
// detected.
std::string GetMeasureNameByCode(const std::string& Code, const std::string& Key) {
  const nlohmann::ordered_json* found = nullptr;
  for (const auto& unit : Catalogue()) {
    if (unit.value("code", std::string()) != Code) continue;
    // A second entry with the same code makes the answer ambiguous, so the result is empty rather
    // than either entry's value.
    if (found) return std::string();
    found = &unit;
  }
  if (!found) return std::string();
  // A missing key, or one whose value is not a string, gives an empty text, as does a code with no
  // entry.
  auto it = found->find(Key);
  return it != found->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string GetMeasureShortName(const std::string& Code) {
  std::string ru = GetMeasureNameByCode(Code, "short_name_ru");
  std::string kz = GetMeasureNameByCode(Code, "short_name_kz");
  // Code 796 gives шт and дана, which differ, so the result is дана/шт. Code 116 gives кг twice
  // and returns кг. An unknown code gives two empty texts, which compare equal, so the empty
  // Russian name is returned.
  if (LowerCase(ru) != LowerCase(kz)) return kz + "/" + ru;
  return ru;
}

}  // namespace ordalis
