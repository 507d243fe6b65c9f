// The receipt picture.
//
// Row shapes are kept for the whole picture and changed block by block: a width, alignment
// or style set for one block stays until a later block sets it again, which the layout of
// the printed receipt relies on (the total's vertical centring carries over to the payment
// rows, for example).
#include "uGraphics_Ticket.h"

#include <string>

#include "lib_Consts.h"
#include "uGraphicsText.h"

namespace ordalis {

using namespace render;
namespace pt = proto::ticket;

namespace {

// Codes 0 to 3 map to bilingual titles. Any other code gives an empty title, which is still drawn
// as a row.
const char* OperationTitle(int operation) {
  switch (operation) {
    case 0: return "Сатып алу / Покупка";
    case 1: return "Сатып алу бойынша қайтарым / Возврат покупки";
    case 2: return "Сатылым / Продажа";
    case 3: return "Сату бойынша қайтарым / Возврат продажи";
    default: return "";
  }
}

// Types 1 to 4 get their own labels; every other type, including 0, is printed as cash on two
// lines.
std::string PaymentLabel(int type) {
  switch (type) {
    case 1: return "Картамен / Картой";
    case 2: return "Кредитом";
    case 3: return "Тарой";
    case 4: return "Мобильді / Мобильный (QR)";
    default: return std::string("Қолма-қол ақшамен") + LB + "Наличными";
  }
}

// A sum counts as present when either its whole or its fractional part is above zero, so zero sums
// hide their rows.
bool Positive(const proto::common::TMoney& m) { return m.bills > 0 || m.coins > 0; }

// The receipt's drawing state: the frame, the running y and the row shapes.
class TTicketPainter {
 public:
  // The triple row is built here as a 10 percent centred number column, a 59 percent text column
  // and a 30 percent right-aligned sum column.
  TTicketPainter(std::uint32_t width) : frame_(width) {
    InitSeparatorRow(separator_, frame_);
    InitCentredRow(centred_, frame_);
    InitPairRow(pair_, frame_);
    TDrawableField& t1 = triple_.AddField();
    t1.Width = frame_.Percent(10);
    t1.TextSettings.HorzAlign = TTextAlign::Center;
    triple_.AddField().Width = frame_.Percent(59);
    TDrawableField& t3 = triple_.AddField();
    t3.Width = frame_.Percent(30);
    t3.TextSettings.HorzAlign = TTextAlign::Trailing;
  }

  TImageFrame frame_;
  int y = 5;
  TDrawableRow separator_, centred_, pair_, triple_;

  // Returns the drawn height without moving y; the wrappers below add it.
  int Draw(TDrawableRow& row) { return frame_.DrawRow(row, kInset, y); }
  TDrawableField& Centred() { return centred_.Fields[0]; }
  TDrawableField& Pair(int i) { return pair_.Fields[i]; }
  TDrawableField& Triple(int i) { return triple_.Fields[i]; }
  void Centred(const std::string& text, int extra = 0) {
    Centred().Text = text;
    y += Draw(centred_) + extra;
  }
  void Pair(const std::string& left, const std::string& right, int extra = 0) {
    Pair(0).Text = left;
    Pair(1).Text = right;
    y += Draw(pair_) + extra;
  }
  void Triple(const std::string& a, const std::string& b, const std::string& c) {
    Triple(0).Text = a;
    Triple(1).Text = b;
    Triple(2).Text = c;
    y += Draw(triple_);
  }
  void Separator(int extra) { y += Draw(separator_) + extra; }
  // Changes widths only; alignments and font settings stay as the previous block left them.
  void PairWidths(int left, int right) {
    Pair(0).Width = frame_.Percent(left);
    Pair(1).Width = frame_.Percent(right);
  }

  static constexpr int kInset = 2;
};

void DrawItems(TTicketPainter& p, const pt::TTicketRequest& ticket) {
  // Only commodities are numbered, so a commodity, a discount and a commodity print as 1 and 2.
  int n = 0;
  for (const pt::TItem& item : ticket.items) {
    switch (item.type) {
      case pt::ITEM_TYPE_COMMODITY: {
        const pt::TCommodity& c = item.commodity;
        ++n;
        // The unit is a nicety: a failing lookup prints the line without it.
        std::string measure;
        try {
          measure = " " + GetMeasureShortName(c.measure_unit_code);
        } catch (const std::exception&) {
          measure.clear();
        }
        // The number and the name share the pair row at 10 and 89 percent, both left-aligned.
        p.PairWidths(10, 89);
        p.Pair(0).TextSettings.HorzAlign = TTextAlign::Leading;
        p.Pair(1).TextSettings.HorzAlign = TTextAlign::Leading;
        p.Pair(std::to_string(n), c.name);
        // Commodity sums are bold. Markup and discount lines set the style back to normal before
        // they draw.
        p.Triple(2).TextSettings.Font.Style = fsBold;
        // This is the second line of a commodity: an empty number cell, then the quantity with its
        // unit times the price, then the line sum.
        p.Triple("",
                 FormatQuantity(c.quantity) + measure + " x " + FormatMoneyShort(c.price) + " " +
                     kTenge,
                 FormatMoneyTenge(c.sum));
        break;
      }
      case pt::ITEM_TYPE_MARKUP:
        p.Triple(2).TextSettings.Font.Style = 0;
        p.Triple("", item.markup.name, FormatMoneyTenge(item.markup.sum));
        break;
      case pt::ITEM_TYPE_DISCOUNT:
        p.Triple(2).TextSettings.Font.Style = 0;
        p.Triple("", item.discount.name, FormatMoneyTenge(item.discount.sum));
        break;
      default:  // storno lines are not printed
        break;
    }
  }
}

void DrawTotals(TTicketPainter& p, const pt::TTicketRequest& ticket) {
  const pt::TAmounts& a = ticket.amounts;
  // Discount and markup rows appear only for positive sums, in a pair row split 69 and 30 percent.
  if (Positive(a.discount.sum) || Positive(a.markup.sum)) {
    p.PairWidths(69, 30);
    p.Pair(0).TextSettings.HorzAlign = TTextAlign::Leading;
    p.Pair(1).TextSettings.HorzAlign = TTextAlign::Trailing;
    if (Positive(a.discount.sum)) p.Pair("Жеңілдік / Скидка", FormatMoneyTenge(a.discount.sum));
    if (Positive(a.markup.sum)) p.Pair("Үстеме / Наценка", FormatMoneyTenge(a.markup.sum));
  }

  p.PairWidths(50, 49);
  p.Pair(0).TextSettings.VertAlign = TTextAlign::Center;
  TDrawableField& total = p.Pair(1);
  total.TextSettings.HorzAlign = TTextAlign::Trailing;
  total.TextSettings.Font.Style = fsBold;
  // The total is drawn bold at size 24. The sum cell is then set to normal style and size 16 for
  // the rows that follow.
  total.TextSettings.Font.Size = 24;
  p.Pair("Барлығы / Итого", FormatMoneyTenge(a.total));
  total.TextSettings.Font.Style = 0;
  total.TextSettings.Font.Size = 16;
  // Clears the bold style the operation title left on the centred row, so later centred rows print
  // normal.
  p.Centred().TextSettings.Font.Style = 0;
  p.y += 5;

  if (!ticket.taxes.empty()) {
    // VAT rows reuse the triple row as 40, 19 and 40 percent columns for the label, the rate and
    // the sum.
    p.Triple(0).Width = p.frame_.Percent(40);
    p.Triple(0).TextSettings.HorzAlign = TTextAlign::Leading;
    p.Triple(1).Width = p.frame_.Percent(19);
    p.Triple(1).TextSettings.HorzAlign = TTextAlign::Trailing;
    p.Triple(1).TextSettings.VertAlign = TTextAlign::Center;
    p.Triple(2).Width = p.frame_.Percent(40);
    p.Triple(2).TextSettings.HorzAlign = TTextAlign::Trailing;
    p.Triple(2).TextSettings.VertAlign = TTextAlign::Center;
    p.Triple(2).TextSettings.Font.Style = 0;
    std::string label = std::string("Оның ішінде ҚҚС") + LB + "В том числе НДС";
    for (const pt::TTax& tax : ticket.taxes) {
      p.Triple(label, FormatPercent(tax.percent), FormatMoneyTenge(tax.sum));
      // Only the first VAT row carries the label; with two rates, the second row's label cell is
      // empty.
      label.clear();
    }
  }
  p.y += 10;

  p.PairWidths(69, 30);
  p.Pair(0).TextSettings.HorzAlign = TTextAlign::Leading;
  p.Pair(1).TextSettings.HorzAlign = TTextAlign::Trailing;
  p.Pair(1).TextSettings.VertAlign = TTextAlign::Center;
  for (const pt::TPayment& pay : ticket.payments) p.Pair(PaymentLabel(pay.type), FormatMoneyTenge(pay.sum));
  // With no payment entries, a single cash row shows the amount taken.
  if (ticket.payments.empty()) p.Pair("Қолма-қол ақшамен / Наличными", FormatMoneyTenge(a.taken));
  if (Positive(a.change)) p.Pair("Қайтарым / Сдача", FormatMoneyTenge(a.change));
  p.Separator(15);
}

void DrawOperatorBlock(TTicketPainter& p, const pt::TTicketRequest& ticket, const TOfdRecord& ofd) {
  const int width = p.frame_.Width();
  TRectF q;
  // The QR code takes the right 40 percent. For a width of 380, Left is 380*60/100+5 = 233 and
  // Right is 375; the product is computed in 64 bits.
  q.Left = static_cast<int>(static_cast<long long>(width) * 60 / 100) + 5;
  // The top is fixed before the operator texts are drawn and the bottom after the separator, so
  // the code spans that text block's height.
  q.Top = p.y + 5;
  q.Right = width - 5;
  p.y += 15;
  // Narrowing the centred row to q.Left keeps the texts clear of the code. This width stays until
  // DrawTicketImage widens the row again before the ads.
  p.Centred().Width = static_cast<int>(q.Left);
  p.Centred().TextSettings.HorzAlign = TTextAlign::Leading;
  p.Centred(std::string("ФДО / ОФД") + LB + ofd.name, 15);
  p.Centred(std::string("Чекті тексеру") + LB + "Проверка чека" + LB + ofd.consumerAddress);
  p.Separator(0);
  q.Bottom = p.y - 5;
  DrawQRCode(p.frame_.Canvas(), ticket.printed_ticket, q);
}

}  // namespace

void DrawTicketImage(TBitmap& Image, const proto::message::TRequest& Request, bool IsCopy,
                     std::uint32_t ImageWidth, const proto::service::TRegInfo& RegInfo,
                     const TVATCertificate& VATCertificate,
                     const std::vector<TSimpleTicketAD>& Ads, const TOfdRecord& OFD) {
  const pt::TTicketRequest& ticket = Request.ticket;
  TTicketPainter p(ImageWidth);

  p.Centred(RegInfo.org.title);
  p.Centred(RegInfo.pos.address);
  p.Centred(std::string("ЖСН (БСН) / ИИН (БИН)") + LB + RegInfo.org.inn);
  p.Separator(15);
  if (IsCopy) p.Centred("*** КОПИЯ ДОКУМЕНТА ***");
  p.Centred().TextSettings.Font.Style = fsBold;
  p.Centred(OperationTitle(ticket.operation), 5);

  DrawItems(p, ticket);
  p.Separator(15);
  DrawTotals(p, ticket);

  if (!ticket.extension_options.customer_iin_or_bin.empty()) {
    p.Centred(std::string("Сатып алушының ЖСН (БСН)") + LB + "ИИН (БИН) покупателя" + LB +
              ticket.extension_options.customer_iin_or_bin);
    p.Separator(0);
  }
  // Must come after the totals and the customer block, since it places the QR code relative to the
  // current y.
  DrawOperatorBlock(p, ticket, OFD);

  p.y += 15;
  p.PairWidths(54, 45);
  p.Pair(0).TextSettings.HorzAlign = TTextAlign::Leading;
  p.Pair(1).TextSettings.HorzAlign = TTextAlign::Leading;
  const auto& kkm = Request.service.reg_info.kkm;
  p.Pair("Ауысым / Смена № " + std::to_string(ticket.fr_shift_number),
         std::string("Оператор") + LB + ticket.operator_.name, 5);
  p.Pair("Документ № " + std::to_string(ticket.shift_document_number),
         FormatDocumentDateTime(ticket.date_time, ", "), 5);
  p.Pair(std::string("МЗН / ЗНМ ") + LB + kkm.serial_number,
         std::string("МТН / РНМ ") + LB + kkm.fns_kkm_id);

  // When an offline number is given, the fiscal sign is that number with an autonomous marker on
  // the next line, e.g. 17. Otherwise it is the older printed document number.
  const std::string sign = ticket.offline_ticket_number != 0
                               ? std::to_string(ticket.offline_ticket_number) + LB + "автономный"
                               : ticket.printed_document_number_old;
  p.y += 5;
  std::string vat;
  // Printed only when the certificate is flagged printable and both series and number are
  // non-empty; otherwise the right cell stays empty.
  if (VATCertificate.is_printable && !VATCertificate.series.empty() &&
      !VATCertificate.number.empty())
    vat = std::string("ҚҚС сериясы") + LB + "НДС серия " + LB + VATCertificate.series + LB +
          " № " + VATCertificate.number;
  p.Pair("ФБ / ФП " + sign, vat);
  p.Separator(15);

  // Restores the full width that the operator block narrowed; the leading alignment set there
  // stays.
  p.Centred().Width = p.frame_.Percent(99);
  p.Centred().TextSettings.HorzAlign = TTextAlign::Leading;
  for (const TSimpleTicketAD& ad : Ads) {
    // Each ad gets the fiscal sign in place of its ticket number placeholder, and a separator is
    // drawn after it.
    p.Centred(ReplaceAll(ad.Text, "${ticket_number}", sign));
    p.Separator(0);
  }
  p.frame_.Finish(Image, p.y);
}

}  // namespace ordalis
