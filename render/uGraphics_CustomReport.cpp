// The section and cashier report picture. One row whose cells are made directly (no
// margins, no colours) serves the whole picture; its texts and shape change as it goes.
#include "uGraphics_CustomReport.h"

#include <string>

#include "uGraphicsText.h"

namespace ordalis {

using namespace render;
namespace pr = proto::report;

namespace {

// Inset passed to every DrawRow call in this file.
constexpr int kInset = 1;

// Draws a full-width horizontal line at y with a black stroke of width 2. It does not move y, so
// callers add the gap after it themselves.
void DashedRule(TImageFrame& frame, int width, int y) {
  frame.Canvas().SetStroke(claBlack, 2, true);
  frame.Canvas().DrawLine(0, y, width, y);
}

}  // namespace

void DrawSectionReportImage(TBitmap& Image, const pr::TZXReport& Report, std::uint8_t ReportType,
                            std::uint32_t ImageWidth, const proto::service::TRegInfo& RegInfo) {
  TImageFrame frame(ImageWidth);
  // Only the rules use W. A zero ImageWidth is replaced by TImageFrame::kDefaultWidth so the rules
  // are not drawn with zero length.
  const int W = ImageWidth == 0 ? TImageFrame::kDefaultWidth : static_cast<int>(ImageWidth);
  int y = 5;
  TDrawableRow row(0, 0);
  TDrawableField& left = row.AddField(TDrawableField());
  left.Width = frame.Percent(99);
  left.TextSettings.HorzAlign = TTextAlign::Center;
  left.TextSettings.VertAlign = TTextAlign::Center;
  // Sets the one cell's text, draws the row at y, and moves y down by the height DrawRow returns
  // plus extra.
  auto line = [&](const std::string& text, int extra) {
    left.Text = text;
    y += frame.DrawRow(row, kInset, y) + extra;
  };
  line(RegInfo.org.title, 0);
  line("ИИН/БИН: " + RegInfo.org.inn, 0);
  line("Сер. номер ККМ: " + RegInfo.kkm.serial_number, 0);
  line("Рег. номер: " + RegInfo.kkm.fns_kkm_id, 5);
  line(FormatDocumentDateTime(Report.date_time, " "), 0);
  line("Номер смены: " + std::to_string(Report.shift_number), 5);

  DashedRule(frame, W, y);
  y += 5;

  // From here the row has two columns, a 60 percent label and a 40 percent value, both
  // bottom-aligned.
  left.Width = frame.Percent(60);
  left.TextSettings.HorzAlign = TTextAlign::Leading;
  left.TextSettings.VertAlign = TTextAlign::Trailing;
  TDrawableField& right = row.AddField(TDrawableField());
  right.Width = frame.Percent(40);
  right.TextSettings.HorzAlign = TTextAlign::Trailing;
  right.TextSettings.VertAlign = TTextAlign::Trailing;

  // Other report types keep the line above as their title.
  if (ReportType == 2) left.Text = "Отчёт по секциям";
  else if (ReportType == 3) left.Text = "Отчёт по кассирам";
  right.Text.clear();
  y += frame.DrawRow(row, kInset, y) + 5;

  // Any report type other than 3 labels its groups as sections.
  const std::string group = ReportType == 3 ? "Кассир" : "Секция";
  for (const pr::TSection& section : Report.sections) {
    // Each section starts with a header row whose value cell is empty.
    left.Text = group + ": " + section.section_code;
    right.Text.clear();
    y += frame.DrawRow(row, kInset, y);
    for (const pr::TOperation& op : section.operations) {
      const std::string count = std::to_string(op.count);
      switch (op.operation) {
        case 0: left.Text = "Покупок: " + count; break;
        case 1: left.Text = "Возвратов покупок: " + count; break;
        case 2: left.Text = "Продаж: " + count; break;
        case 3: left.Text = "Возвратов продаж: " + count; break;
        default: break;  // an unknown operation keeps the previous label
      }
      right.Text = FormatMoneyTenge(op.sum);
      y += frame.DrawRow(row, kInset, y);
    }
    y += 5;
  }

  DashedRule(frame, W, y);
  y += 5;
  // The final y, below the closing rule and its gap, is handed to Finish together with Image.
  frame.Finish(Image, y);
}

}  // namespace ordalis
