// The X and Z report picture.
#include "uGraphics_ZXReport.h"

#include <array>
#include <string>

#include "uGraphicsText.h"

namespace ordalis {

using namespace render;
namespace pr = proto::report;

namespace {

// Operation codes 0 to 3 map to bilingual labels; other codes give an empty label.
std::string OperationLabel(int operation) {
  switch (operation) {
    case 0: return "Сатып алу / Покупка";
    case 1: return "Сатып алуды қайтару / Возврат покупки";
    case 2: return "Сатылым / Продажа";
    case 3: return "Сатуды қайтару / Возврат продажи";
    default: return "";
  }
}

// Codes 0 to 4 match the payment columns of DrawPayments; other codes give an empty label.
std::string PaymentLabel(int payment) {
  switch (payment) {
    case 0: return "Қолма-қол ақшамен / Наличными";
    case 1: return "Картамен / Картой";
    case 2: return "CREDIT";
    case 3: return "TARE";
    case 4: return "Мобильді / Мобильный";
    default: return "";
  }
}

// Appends the count in brackets: a label with count 3 becomes the label followed by [3].
std::string Counted(const std::string& label, std::uint32_t count) {
  return label + " [" + std::to_string(count) + "]";
}

// Holds the frame, a running y that starts at 10, and three row shapes whose field settings
// persist from one block to the next.
class TReportPainter {
 public:
  explicit TReportPainter(std::uint32_t width) : frame_(width) {
    InitSeparatorRow(separator_, frame_);
    InitCentredRow(heading_, frame_);
    InitPairRow(pair_, frame_);
  }

  TImageFrame frame_;
  int y = 10;
  TDrawableRow separator_, heading_, pair_;

  TDrawableField& Heading() { return heading_.Fields[0]; }
  TDrawableField& Left() { return pair_.Fields[0]; }
  TDrawableField& Right() { return pair_.Fields[1]; }
  void SetLeftBold(bool bold) { Left().TextSettings.Font.Style = bold ? fsBold : 0; }
  void SetRightBold(bool bold) { Right().TextSettings.Font.Style = bold ? fsBold : 0; }

  void HeadingRow(const std::string& text, int extra) {
    Heading().Text = text;
    y += frame_.DrawRow(heading_, kInset, y) + extra;
  }
  void PairRow(const std::string& left, const std::string& right, int extra) {
    Left().Text = left;
    Right().Text = right;
    y += frame_.DrawRow(pair_, kInset, y) + extra;
  }
  void Separator(int extra) { y += frame_.DrawRow(separator_, kInset, y) + extra; }

  static constexpr int kInset = 1;
};

// Sections are numbered from 1 in input order. The header's left text is bold; each operation row
// below it is normal and preceded by a gap of 5.
void DrawSections(TReportPainter& p, const pr::TZXReport& report) {
  int k = 0;
  for (const pr::TSection& section : report.sections) {
    ++k;
    p.SetLeftBold(true);
    std::string n = std::to_string(k);
    p.PairRow("№" + n + " бөлім / Секция №" + n, section.section_code, 0);
    for (const pr::TOperation& op : section.operations) {
      p.y += 5;
      p.SetLeftBold(false);
      p.PairRow(Counted(OperationLabel(op.operation), op.count), FormatMoneyTenge(op.sum), 10);
    }
    p.Separator(5);
  }
}

void DrawTaxes(TReportPainter& p, const pr::TZXReport& report) {
  p.HeadingRow("ҚҚС бойынша қорытынды / Итог по НДС", 10);
  for (const pr::TTax& tax : report.taxes) {
    // Integer division by 1000 drops any fraction: a percent of 12000 prints as 12, and so does
    // 12500.
    std::string rate = std::to_string(tax.percent / 1000);
    p.HeadingRow("ҚҚС " + rate + "% / НДС " + rate + "%", 10);
    for (const pr::TTaxOperation& op : tax.operations) {
      // Headings here are left-aligned and bold, because DrawShiftReportImage set them that way
      // before the sections.
      p.HeadingRow(OperationLabel(op.operation), 10);
      p.PairRow("ҚҚС бойынша айналым / Оборот по НДС", FormatMoneyTenge(op.turnover), 10);
      p.PairRow("ҚҚС / НДС", FormatMoneyTenge(op.sum), 10);
    }
  }
}

void DrawPayments(TReportPainter& p, const pr::TZXReport& report) {
  p.HeadingRow("Төлемдер түрі бойынша барлығы / Итого по типам платежей", 10);
  struct TCell {
    // Sums are held in hundredths in 128 bits, so adding many large bill counts does not overflow
    // before the total is split back.
    unsigned __int128 hundredths = 0;
    std::uint64_t count = 0;
  };
  std::array<std::array<TCell, 5>, 4> table{};
  for (const pr::TTicketOperation& op : report.ticket_operations) {
    if (op.operation > 3) continue;  // not an operation type: nothing to add it to
    for (const pr::TPayment& pay : op.payments) {
      // Payment codes above 4 have no column and are skipped.
      if (pay.payment > 4) continue;
      TCell& cell = table[op.operation][pay.payment];
      // Two payments of 1500 bills and 50 coins give 300100 hundredths, which print below as 3001
      // bills and 0 coins.
      cell.hundredths += static_cast<unsigned __int128>(pay.sum.bills) * 100 + pay.sum.coins;
      cell.count += pay.count;
    }
  }
  // Rows come out in fixed code order, not input order. An operation whose counts add up to zero
  // is skipped even if its sums are not zero.
  for (int op = 0; op < 4; ++op) {
    std::uint64_t count = 0;
    for (const TCell& cell : table[op]) count += cell.count;
    if (count == 0) continue;
    p.HeadingRow(OperationLabel(op), 10);
    for (int pay = 0; pay < 5; ++pay) {
      const TCell& cell = table[op][pay];
      // A payment type is shown when it has either a count or a sum.
      if (cell.count == 0 && cell.hundredths == 0) continue;
      proto::common::TMoney sum;
      sum.bills = static_cast<std::uint64_t>(cell.hundredths / 100);
      sum.coins = static_cast<std::uint32_t>(cell.hundredths % 100);
      p.PairRow(PaymentLabel(pay) + " [" + std::to_string(cell.count) + "]",
                FormatMoneyTenge(sum), 10);
    }
  }
}

// Draws one row per entry, with no count, after a gap of 15 and the heading; the value column is
// set to normal first.
void DrawSums(TReportPainter& p, const std::string& heading,
              const proto::TProtoBufArray<pr::TNonNullableSum>& sums) {
  p.y += 15;
  p.HeadingRow(heading, 10);
  p.SetRightBold(false);
  for (const pr::TNonNullableSum& s : sums)
    p.PairRow(OperationLabel(s.operation), FormatMoneyTenge(s.sum), 10);
}

}  // namespace

void DrawShiftReportImage(TBitmap& Image, const pr::TZXReport& Report, std::uint8_t ReportType,
                          std::uint32_t ImageWidth, const proto::service::TRegInfo& RegInfo) {
  TReportPainter p(ImageWidth);

  p.HeadingRow(RegInfo.org.title, 0);
  p.HeadingRow(RegInfo.pos.address, 0);
  p.HeadingRow(std::string("ЖСН (БСН) / ИИН (БИН)") + LB + RegInfo.org.inn, 0);
  p.Separator(0);

  // Bold applies to the title row only and is cleared right after it.
  p.Heading().TextSettings.Font.Style = fsBold;
  p.HeadingRow(ReportType == 0   ? "Z-есебі / Z-отчет"
               : ReportType == 1 ? "X-есебі / X-отчет"
                                 : "",
               0);
  p.Heading().TextSettings.Font.Style = 0;
  p.Separator(15);

  // From here every heading row is left-aligned and bold, which the section, VAT and payment
  // blocks rely on.
  p.Heading().TextSettings.HorzAlign = TTextAlign::Leading;
  p.Heading().TextSettings.Font.Style = fsBold;

  DrawSections(p, Report);
  DrawTaxes(p, Report);
  p.y += 15;
  DrawPayments(p, Report);
  DrawSums(p, "Ауысым басындағы қалпына келтірмейтін сома / Необнуляемые суммы на начало смены",
           Report.start_shift_non_nullable_sums);
  DrawSums(p, "Қалпына келтірмейтін сома / Необнуляемые суммы", Report.non_nullable_sums);

  p.y += 15;
  p.HeadingRow("Ауысым қорытындысы / Сменный итог", 10);
  for (const pr::TOperation& op : Report.total_result)
    p.PairRow(Counted(OperationLabel(op.operation), op.count), FormatMoneyTenge(op.sum), 10);

  // Cash and revenue values are bold; revenue passes its sign flag to the formatter.
  p.SetRightBold(true);
  p.PairRow("Кассадағы қолма-қол ақша / Наличные в кассе", FormatMoneyTenge(Report.cash_sum), 10);
  p.PairRow("Кіріс / Выручка", FormatMoneyTenge(Report.revenue.sum, Report.revenue.is_negative),
            10);
  p.Separator(15);

  p.SetRightBold(false);
  // The shift number and the date each break onto a second line through LB.
  p.PairRow(std::string("Ауысым / Смена ") + LB + "№ " + std::to_string(Report.shift_number),
            FormatDocumentDateTime(Report.date_time, LB), 15);
  p.PairRow(std::string("МЗН / ЗНМ") + LB + RegInfo.kkm.serial_number,
            std::string("МТН / РНМ") + LB + RegInfo.kkm.fns_kkm_id, 15);

  // The final y is handed to Finish together with Image.
  p.frame_.Finish(Image, p.y);
}

}  // namespace ordalis
