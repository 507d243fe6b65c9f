// The registration sheet: the stored JSON form of the registration data, block by block.
#include "uGraphics_KKMInfo.h"

#include <string>

#include "uProtoJson.h"

namespace ordalis {

namespace {

// Strings print without JSON quotes and null as empty text; numbers, booleans, arrays and objects
// print as their compact JSON text.
std::string ValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

}  // namespace

void DrawRegInfoImage(TBitmap& Image, std::uint32_t ImageWidth,
                      const proto::service::TRegInfo& RegInfo) {
  constexpr int kInset = 1;
  const nlohmann::ordered_json json = proto::MessageToJson(RegInfo);
  TImageFrame frame(ImageWidth);
  int y = 5;
  TDrawableRow row(0, 0);
  TDrawableField& cell = row.AddField(TDrawableField());
  cell.Width = frame.Percent(99);
  // Blocks come in this fixed order. A block that is missing from the JSON, or is not an object,
  // prints only its heading.
  for (const char* block : {"kkm", "pos", "org"}) {
    cell.Text = block;
    // Upper-cases by letter offset, which holds because the block names are lowercase ASCII
    // letters: kkm becomes KKM.
    for (char& c : cell.Text) c = static_cast<char>(c - 'a' + 'A');
    y += frame.DrawRow(row, kInset, y);
    auto it = json.find(block);
    if (it != json.end() && it->is_object())
      for (const auto& [key, value] : it->items()) {
        cell.Text = key + ": " + ValueText(value);
        y += frame.DrawRow(row, kInset, y);
      }
    y += 15;
  }
  frame.Finish(Image, y);
}

}  // namespace ordalis
